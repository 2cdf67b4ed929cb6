/*
 * Answers the console, error and network log verbs from the lists in the connection's live state.
 * page_log_text does the work under the live state's lock and writes JSON text;
 * answer_page_log_verb parses that text for callers that need a value.
 */
#include "browser_host/page_logs.h"

#include <mutex>

#include "browser_host/cdp.h"

namespace qm::browser {

namespace {

// An entry without a level is not an error.
bool is_error_entry(const Json& entry) {
  const Json* level = json_member(entry, "level");
  return level && *level == "error";
}

// {"<name>":[...]} written straight from the log (under its lock), with no
// copy of the entries; `keep` picks them.
template <typename Keep>
std::string list_text(const char* name, const std::deque<Json>& log, Keep keep) {
  // `name` is written without escaping, so it must be a plain literal.
  std::string text = "{\"";
  text += name;
  text += "\":[";
  bool first = true;
  for (const Json& entry : log) {
    if (!keep(entry)) continue;
    // The comma depends on entries written, not on entries seen, so skipped ones leave no gap.
    if (!first) text += ',';
    first = false;
    append_json_to(entry, text);
  }
  text += "]}";
  return text;
}

bool every_entry(const Json&) { return true; }

}  // namespace

// A name added here needs its own branch in page_log_text, whose last line answers whatever is
// left as the network log.
bool is_page_log_verb(const std::string& method) {
  return method == "browser.console.list" || method == "browser.console.errors" ||
         method == "browser.console.clear" || method == "browser.errors.list" || method == "browser.network.requests";
}

std::optional<std::variant<BrowserResultText, std::string>> page_log_text(BrowserPage& page,
                                                                          const std::string& method) {
  if (!is_page_log_verb(method)) return std::nullopt;
  // The live state hangs off the connection, so both links are tested before it is used.
  if (!page.browser || !page.browser->connection || !page.browser->connection->live_state) {
    return std::string(kBrowserStoppedText);
  }
  LivePageState& live = *page.browser->connection->live_state;
  std::lock_guard<std::mutex> lock(live.lock);
  if (method == "browser.console.list") return BrowserResultText{list_text("messages", live.console_log, every_entry)};
  if (method == "browser.console.errors") {
    return BrowserResultText{list_text("messages", live.console_log, is_error_entry)};
  }
  if (method == "browser.console.clear") {
    // Empties the one list behind both console verbs; the error and network logs stay.
    live.console_log.clear();
    return BrowserResultText{"{\"ok\":true}"};
  }
  if (method == "browser.errors.list") return BrowserResultText{list_text("errors", live.error_log, every_entry)};
  return BrowserResultText{list_text("requests", live.network_log, every_entry)};
}

std::optional<PageResult> answer_page_log_verb(BrowserPage& page, const std::string& method) {
  auto answer = page_log_text(page, method);
  if (!answer) return std::nullopt;
  if (auto* failed = std::get_if<std::string>(&*answer)) return PageResult(std::move(*failed));
  return parse_browser_json(std::get<BrowserResultText>(*answer).text);
}

}  // namespace qm::browser
