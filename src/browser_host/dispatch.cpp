/*
 * Turns one method name and its params into a result or a failure text.
 * handle_browser_host_request sends text verbs and log verbs straight to the resolved page, which
 * answers in ready-written JSON text; the rest go to answer_host_request, which tries the
 * host-wide verbs before it looks up a page. The page map, the registry, the current pages and the
 * operations in BrowserHostState each have their own lock, and the blocks here do not nest one of
 * these locks inside another. Verbs that change the registry write it out as their last step.
 */
#include "browser_host/dispatch.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "browser_host/cdp.h"
#include "browser_host/host_service.h"
#include "browser_host/lookup.h"
#include "browser_host/page_control.h"
#include "browser_host/page_logs.h"
#include "browser_host/page_attach.h"
#include "browser_host/page_verbs.h"
#include "browser_host/session_open.h"
#include "browser_host/sessions.h"
#include "browser_host/viewer/endpoint.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;
using Outcome = std::variant<Json, std::string>;

// Checks the shape only: 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case
// elsewhere. forget_browser_session relies on this before it builds a path, since an accepted text
// holds no slash or dot and so names one folder directly under "sessions". The cast is needed
// because isxdigit is undefined for negative char values.
bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool one_of(const std::string& method, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (method == name) return true;
  }
  return false;
}

// Copies the shared pointers so that callers can walk the pages without holding the lock. A page
// erased from the map meanwhile stays alive until the copy goes.
std::vector<std::shared_ptr<BrowserPage>> pages_snapshot(BrowserHostState& state) {
  std::lock_guard<std::mutex> lock(state.pages_lock);
  std::vector<std::shared_ptr<BrowserPage>> out;
  for (const auto& [id, page] : state.pages) out.push_back(page);
  return out;
}

Outcome host_status(BrowserHostState& state) {
  Json status = Json::object();
  status["protocol_version"] = kBrowserHostProtocolVersion;
  status["pid"] = static_cast<uint64_t>(::getpid());
  status["capabilities"] = browser_capabilities_json();
  std::lock_guard<std::mutex> lock(state.pages_lock);
  status["sessions"] = state.pages.size();
  return status;
}

Outcome list_browsers(BrowserHostState& state, const Json& params) {
  std::optional<std::string> current;
  auto chosen = resolve_browser_page(state, params);
  // A failed lookup is no error for a listing: current stays empty and the rows are still built.
  if (auto* page = std::get_if<std::shared_ptr<BrowserPage>>(&chosen)) current = (*page)->browser_id;
  const auto pages = pages_snapshot(state);
  Json tabs = Json::array();
  for (Json& row : browser_tab_rows(pages, params, current)) tabs.push_back(std::move(row));
  BrowserRegistry records;
  {
    std::lock_guard<std::mutex> lock(state.registry_lock);
    // The refresh below works on this copy, so listing leaves the stored registry unchanged and
    // reads the pages without the registry lock.
    records = state.registry;
  }
  for (const auto& page : pages) {
    auto it = records.find(page->browser_id);
    // Open pages replace their stored record, so the archive filter judges their present state. A
    // page without a record gets none here.
    if (it != records.end()) it->second = browser_record_from_page(*page);
  }
  Json archived = Json::array();
  for (const auto& record : archived_browser_records(records, params)) archived.push_back(browser_record_json(record));
  Json out = Json::object();
  out["tabs"] = tabs;
  // The same rows go out under both names, which is why tabs is copied rather than moved.
  out["sessions"] = tabs;
  out["archived_sessions"] = std::move(archived);
  out["capabilities"] = browser_capabilities_json();
  return out;
}

// Removes a stopped session in a fixed order: the page, the profile folder, the registry record,
// then the stored operations. A folder that cannot be removed ends the call before the record is
// erased, so the registry still lists a session whose files remain.
Outcome forget_browser_session(BrowserHostState& state, const Json& params) {
  auto found = resolve_browser_session(state, params);
  if (auto* error = std::get_if<std::string>(&found)) return *error;
  const BrowserSessionRecord record = std::get<BrowserSessionRecord>(found);
  // The guard stays in a local until the function returns, so it spans all the steps below.
  auto guard = begin_browser_lifecycle(state, record.browser_id);
  if (auto* error = std::get_if<std::string>(&guard)) return *error;
  {
    std::lock_guard<std::mutex> lock(state.pages_lock);
    auto it = state.pages.find(record.browser_id);
    if (it != state.pages.end()) {
      // Only a running page blocks the request; a stopped one still in the map is dropped with the
      // session.
      if (page_is_running(*it->second)) return std::string("Close the browser session before forgetting its profile");
      state.pages.erase(it);
    }
  }
  if (!is_uuid_text(record.session_id)) return std::string("Invalid stored browser session identifier");
  // remove_all removes links inside the folder, never what they point at.
  const std::filesystem::path folder = std::filesystem::path(state.home) / "sessions" / record.session_id;
  std::error_code e;
  // symlink_status looks at the entry itself, so a dangling link counts as present and is removed.
  // A folder that does not exist is simply skipped. If the status cannot be read, the type is not
  // not_found, so remove_all runs and sets the error that is reported.
  if (std::filesystem::symlink_status(folder, e).type() != std::filesystem::file_type::not_found) {
    std::filesystem::remove_all(folder, e);
    if (e) return "Cannot remove browser profile: " + e.message();
  }
  {
    std::lock_guard<std::mutex> lock(state.registry_lock);
    state.registry.erase(record.browser_id);
  }
  {
    std::lock_guard<std::mutex> lock(state.operations_lock);
    // Drops operations whose "result" names this browser and keeps those without a result. erase
    // returns the next iterator, so the loop must not advance again after it.
    for (auto it = state.operations.begin(); it != state.operations.end();) {
      const Json* result = it->second.is_object() ? json_member(it->second, "result") : nullptr;
      const bool names_it = result && string_param(*result, "browser_id") == record.browser_id;
      it = names_it ? state.operations.erase(it) : std::next(it);
    }
  }
  if (auto failed = persist_browser_registry(state)) return *failed;
  return Json{{"ok", true}, {"browser_id", record.browser_id}, {"session_id", record.session_id}, {"forgotten", true}};
}

// No process is probed: "chromium_running" says only whether the page map has an entry.
Outcome engine_info(BrowserHostState& state) {
  bool any_page = false;
  {
    std::lock_guard<std::mutex> lock(state.pages_lock);
    any_page = !state.pages.empty();
  }
  return Json{{"default_engine", "chromium"},
              {"engines", Json::array({"chromium"})},
              {"chromium_available", true},
              {"chromium_running", any_page}};
}

Outcome profile_list(BrowserHostState& state, const Json& params) {
  Json rows = Json::array();
  {
    std::lock_guard<std::mutex> lock(state.registry_lock);
    for (Json& row : browser_profile_rows(state.registry, params)) rows.push_back(std::move(row));
  }
  return Json{{"profiles", std::move(rows)}, {"agent_profile_mode", "session"}};
}

// Shuts the browser down first, then drops the page, marks its record and clears it as a current
// page. A busy or refused close returns before any of these have changed.
Outcome close_browser_page(BrowserHostState& state, const std::shared_ptr<BrowserPage>& page, const Json& params) {
  auto guard = begin_browser_lifecycle(state, page->browser_id);
  if (auto* error = std::get_if<std::string>(&guard)) return *error;
  {
    std::unique_lock<std::timed_mutex> acting(page->action_lock, std::defer_lock);
    // Waits up to five seconds for an action in progress, then gives up with the busy text. The
    // lock is released before the maps are touched.
    if (!acting.try_lock_for(5s)) return std::string(kBrowserBusyText);
    // While a viewer holds the page, nobody else may close it.
    if (auto refused = check_browser_control(*page, params)) return *refused;
    // A page without a browser skips the shutdown but still gets the bookkeeping below.
    if (page->browser) close_chromium(*page->browser);
  }
  {
    std::lock_guard<std::mutex> lock(state.pages_lock);
    auto it = state.pages.find(page->browser_id);
    // The pointer is compared as well as the id, so a different page object stored under the same
    // id is left in place.
    if (it != state.pages.end() && it->second == page) state.pages.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(state.registry_lock);
    auto it = state.registry.find(page->browser_id);
    if (it != state.registry.end()) {
      it->second = browser_record_from_page(*page);
      // Must follow the assignment above, which replaces the whole record, state included.
      it->second.state = "stopped";
    }
  }
  {
    std::lock_guard<std::mutex> lock(state.current_pages_lock);
    // Several owners can have this page as their current one, so the whole map is searched by
    // value.
    for (auto it = state.current_pages.begin(); it != state.current_pages.end();) {
      it = it->second == page->browser_id ? state.current_pages.erase(it) : std::next(it);
    }
  }
  if (auto failed = persist_browser_registry(state)) return *failed;
  return Json{{"ok", true}, {"browser_id", page->browser_id}};
}

// Sends nothing to the browser; it only makes this page the current one for the owner key derived
// from params, replacing that owner's earlier choice.
Outcome focus_browser_page(BrowserHostState& state, const std::shared_ptr<BrowserPage>& page, const Json& params) {
  {
    std::lock_guard<std::mutex> lock(state.current_pages_lock);
    state.current_pages[browser_owner_key(params)] = page->browser_id;
  }
  return Json{{"ok", true}, {"browser_id", page->browser_id}, {"remote", true}};
}

// Verbs after which answer_host_request writes the registry out, provided they succeeded.
bool persists_after(const std::string& method) {
  return one_of(method, {"browser.navigate", "browser.reload", "browser.back", "browser.forward", "browser.state.load"});
}

// The order matters: verbs above the page lookup work with no page open, while a verb placed below
// it fails whenever no page can be resolved.
std::variant<Json, std::string> answer_host_request(BrowserHostState& state, const std::string& method,
                                                    const Json& params) {
  if (one_of(method, {"browser.hostStatus", "browser.health"})) return host_status(state);
  if (method == "browser.capabilities") return browser_capabilities_json();
  if (one_of(method, {"browser.list", "browser.tab.list", "browser.session.list"})) return list_browsers(state, params);
  if (method == "browser.open") return open_browser_session(state, params, false, true);
  if (one_of(method, {"browser.open_split", "browser.tab.new", "browser.session.start"})) {
    return open_browser_session(state, params, false, false);
  }
  if (method == "browser.session.restore") return open_browser_session(state, params, true, false);
  if (method == "browser.session.forget") return forget_browser_session(state, params);
  if (method == "browser.viewer.endpoint") return open_browser_viewer_endpoint(state, params);
  if (method == "browser.engine.get") return engine_info(state);
  if (method == "browser.profile.list") return profile_list(state, params);

  // An unknown method also gets this far, so without a page its answer is the lookup failure.
  auto found = resolve_browser_page(state, params);
  if (auto* error = std::get_if<std::string>(&found)) return *error;
  const auto page = std::get<std::shared_ptr<BrowserPage>>(found);
  if (one_of(method, {"browser.close", "browser.tab.close", "browser.session.stop", "browser.session.close"})) {
    return close_browser_page(state, page, params);
  }
  if (one_of(method, {"browser.focus_tab", "browser.tab.switch"})) return focus_browser_page(state, page, params);
  auto outcome = handle_browser_page_request(*page, method, params);
  if (std::holds_alternative<Json>(outcome) && persists_after(method)) {
    // The page has already acted by now; a failed write still replaces its result with the failure
    // text.
    if (auto failed = persist_browser_registry(state)) return *failed;
  }
  return outcome;
}

}  // namespace

BrowserHostAnswer handle_browser_host_request(BrowserHostState& state, const std::string& method,
                                              const Json& raw_params) {
  // Params that are not an object become an empty one, so the handlers below can count on an
  // object.
  const Json params = raw_params.is_object() ? raw_params : Json::object();
  if (is_page_text_verb(method)) {
    // No host verb has these names: the page's answer, written as text.
    auto found = resolve_browser_page(state, params);
    if (auto* error = std::get_if<std::string>(&found)) return *error;
    // The answer is dereferenced unchecked, so is_page_text_verb may accept only names that
    // answer_page_text_request handles. The log path below depends on is_page_log_verb in the same
    // way.
    auto answer = answer_page_text_request(*std::get<std::shared_ptr<BrowserPage>>(found), method, params);
    if (auto* text = std::get_if<BrowserResultText>(&*answer)) return std::move(*text);
    return std::get<std::string>(std::move(*answer));
  }
  if (!is_page_log_verb(method)) {
    auto outcome = answer_host_request(state, method, params);
    if (auto* result = std::get_if<Json>(&outcome)) return std::move(*result);
    return std::get<std::string>(std::move(outcome));
  }
  // The logs are written as text straight from the page's live state.
  auto found = resolve_browser_page(state, params);
  if (auto* error = std::get_if<std::string>(&found)) return *error;
  auto logs = answer_page_log_request(*std::get<std::shared_ptr<BrowserPage>>(found), method, params);
  if (auto* text = std::get_if<BrowserResultText>(&*logs)) return std::move(*text);
  return std::get<std::string>(std::move(*logs));
}

}  // namespace qm::browser
