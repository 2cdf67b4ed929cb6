#include "browser_host/page_logs.h"

#include <mutex>

#include "browser_host/cdp.h"

namespace qm::browser {

namespace {

Json array_of(const std::deque<Json>& log) { return Json(std::vector<Json>(log.begin(), log.end())); }

}  // namespace

std::optional<PageResult> answer_page_log_verb(BrowserPage& page, const std::string& method) {
  if (method != "browser.console.list" && method != "browser.console.errors" && method != "browser.console.clear" &&
      method != "browser.errors.list" && method != "browser.network.requests") {
    return std::nullopt;
  }
  if (!page.browser || !page.browser->connection || !page.browser->connection->live_state) {
    return PageResult(std::string(kBrowserStoppedText));
  }
  LivePageState& live = *page.browser->connection->live_state;
  std::lock_guard<std::mutex> lock(live.lock);
  if (method == "browser.console.list") return PageResult(Json{{"messages", array_of(live.console_log)}});
  if (method == "browser.console.errors") {
    Json errors = Json::array();
    for (const Json& entry : live.console_log) {
      const Json* level = json_member(entry, "level");
      if (level && *level == "error") errors.push_back(entry);
    }
    return PageResult(Json{{"messages", std::move(errors)}});
  }
  if (method == "browser.console.clear") {
    live.console_log.clear();
    return PageResult(Json{{"ok", true}});
  }
  if (method == "browser.errors.list") return PageResult(Json{{"errors", array_of(live.error_log)}});
  return PageResult(Json{{"requests", array_of(live.network_log)}});
}

}  // namespace qm::browser
