/*
 * Takes a page request from its entry to a DevTools command and back. Viewer requests are checked
 * first; dialogs, logs and viewers' input are answered without the action lock, and the other page
 * verbs run under it through control check, automation context and routing by family. The lower
 * half holds the helpers the verb families share for commands, evaluation and navigation.
 * page_lock guards what callers keep on the page, the live state's lock guards what Chromium
 * reported, and the two are not held together here.
 */
#include "browser_host/page_verbs.h"

#include <chrono>
#include <mutex>

#include "browser_host/cdp.h"
#include "browser_host/cookies_storage.h"
#include "browser_host/element_verbs.h"
#include "browser_host/lookup.h"
#include "browser_host/navigation_verbs.h"
#include "browser_host/page_control.h"
#include "browser_host/page_input.h"
#include "browser_host/page_logs.h"
#include "browser_host/page_scripts.h"
#include "browser_host/snapshots.h"
#include "browser_host/state_files.h"
#include "browser_host/viewer/page_viewers.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;

bool one_of(const std::string& method, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (method == name) return true;
  }
  return false;
}

PageResult not_supported(const std::string& method) {
  return "not_supported: Remote browsers do not support " + method + " yet";
}

// Read-only verbs work whoever holds control of the page.
bool is_read_only(const std::string& method) {
  // Such a verb skips the control check and is not recorded as activity, but it still takes the
  // action lock on the common path.
  return method.starts_with("browser.get.") || method.starts_with("browser.is.") ||
         method.starts_with("browser.find.") ||
         one_of(method, {"browser.snapshot", "browser.screenshot", "browser.inspect", "browser.wait",
                         "browser.cookies.get", "browser.storage.get", "browser.is_webview_focused",
                         "browser.download.wait"});
}

bool is_viewer_request(const Json& params) { return string_param(params, "viewer_id").has_value(); }

// The viewer pre-check: a viewer's request must come from a viewer still
// attached to this page, made for this page's browser runtime.
std::optional<std::string> check_viewer(BrowserPage& page, const std::string& method, const Json& params) {
  // An attaching viewer is not in the page's list yet, so the check would refuse it.
  if (method == "browser.viewer.attach" || !is_viewer_request(params)) return std::nullopt;
  // The runtime is compared only if the request names one, and before the touch, so that a request
  // for another runtime does not renew a viewer here.
  if (auto generation = string_param(params, "runtime_generation"); generation && *generation != page.runtime_generation) {
    return std::string("Browser viewer expired after runtime replacement; reconnect");
  }
  std::string error;
  if (!touch_browser_viewer(page, params, error)) return error;
  return std::nullopt;
}

// Picks the caller's automation context, expires what belonged to an earlier
// document, and gives the params with an "@e" selector replaced by the
// selector it stands for.
std::variant<Json, std::string> enter_automation_context(BrowserPage& page, const Json& params) {
  const std::string key = is_viewer_request(params) ? viewer_context_key(*string_param(params, "viewer_id"))
                                                    : browser_owner_key(params);
  {
    std::lock_guard<std::mutex> lock(page.page_lock);
    // At the limit only new callers are refused; a caller that already has a context goes on using
    // it.
    if (page.automation_contexts.size() >= kMaxAutomationContexts && !page.automation_contexts.contains(key)) {
      return std::string("This page has too many automation contexts; open a new session");
    }
    // Later steps find the caller's context through this key. The action lock held by the caller
    // keeps another verb on the action path from switching it midway.
    page.current_context = key;
  }
  // Read between the two locked blocks, because it takes the live state's lock.
  const uint64_t generation = live_page_generation(page);
  Json request = params;
  std::lock_guard<std::mutex> lock(page.page_lock);
  AutomationContext& context = current_automation_context(page);
  // References and the frame belong to one document. If the context was filled at generation 4 and
  // the page is now at 5, "@e7" is forgotten and answered as stale below.
  if (context.generation != generation) {
    context.refs.clear();
    context.selected_frame.reset();
    context.generation = generation;
  }
  auto selector = string_param(request, "selector");
  if (selector && selector->starts_with("@e")) {
    auto ref = context.refs.find(*selector);
    auto target = ref == context.refs.end() ? std::nullopt : string_param(ref->second, "selector");
    if (!target) return std::string("Stale element reference; take a new snapshot");
    // Only the copy is changed; the verbs see an ordinary selector and need not know about
    // references.
    request["selector"] = *target;
  }
  return request;
}

// Each family answers nullopt for a name it does not know, so the first one that answers wins.
PageResult route_page_verb(BrowserPage& page, const std::string& method, const Json& params) {
  if (auto outcome = route_navigation_verb(page, method, params)) return std::move(*outcome);
  if (auto outcome = route_input_verb(page, method, params)) return std::move(*outcome);
  if (auto outcome = route_element_verb(page, method, params)) return std::move(*outcome);
  if (auto outcome = route_cookie_storage_verb(page, method, params)) return std::move(*outcome);
  if (auto outcome = route_state_file_verb(page, method, params)) return std::move(*outcome);
  return not_supported(method);
}

void record_activity(BrowserPage& page, const std::string& method, const Json& params) {
  const Json* viewer = json_member(params, "viewer_id");
  // A viewer_id of null counts as absent, so such a request is recorded as the agent's.
  if ((viewer && !viewer->is_null()) || one_of(method, {"browser.done", "browser.task"})) return;
  auto member = [&](const char* name) {
    const Json* value = json_member(params, name);
    return value ? *value : Json(nullptr);
  };
  Json activity = Json::object();
  activity["agent"] = member("agent");
  activity["intent"] = member("intent");
  activity["method"] = method;
  // The value is built before the lock is taken, which keeps page_lock short.
  std::lock_guard<std::mutex> lock(page.page_lock);
  page.activity = std::move(activity);
}

// The path of every acting verb; the action lock is held throughout.
// `route` answers with a PageResult or, for a verb that writes its answer
// itself, with its text or a failure.
template <typename Outcome, typename Route>
Outcome run_page_action_with(BrowserPage& page, const std::string& method, const Json& params, Route route) {
  // Waiting is bounded, so a caller behind a long action gets the busy text after 5 s instead of
  // hanging.
  std::unique_lock<std::timed_mutex> acting(page.action_lock, std::defer_lock);
  if (!acting.try_lock_for(5s)) return std::string(kBrowserBusyText);
  const bool read_only = is_read_only(method);
  if (!read_only) {
    // Runs before the context is entered: a refused caller must not become current_context.
    if (auto refused = check_browser_control(page, params)) return *refused;
  }
  // These requests may name the document they were made for, and are refused when the page has
  // moved on.
  if (method == "browser.input" || method == "browser.inspect") {
    if (auto refused = check_input_generation(page, params)) return *refused;
  }
  auto entered = enter_automation_context(page, params);
  if (auto* refused = std::get_if<std::string>(&entered)) return *refused;
  const Json& request = std::get<Json>(entered);
  Outcome outcome = route(page, method, request);
  // Failed verbs leave the last activity in place. The caller's own params are recorded, not the
  // request with its selector replaced.
  if (!read_only && !std::holds_alternative<std::string>(outcome)) record_activity(page, method, params);
  return outcome;
}

PageResult run_page_action(BrowserPage& page, const std::string& method, const Json& params) {
  return run_page_action_with<PageResult>(page, method, params, route_page_verb);
}

}  // namespace

// Sends to the page's own session, while commands to the browser go through send_cdp_command
// without a session id. The caller must not hold page_lock.
PageResult send_page_command(BrowserPage& page, const std::string& method, const Json& params) {
  if (!page.browser) return std::string(kBrowserStoppedText);
  return send_cdp_command(*page.browser, page.cdp_session_id, method, params, 30);
}

// Answers 0 when there is no live state to ask.
uint64_t live_page_generation(BrowserPage& page) {
  if (!page.browser || !page.browser->connection || !page.browser->connection->live_state) return 0;
  LivePageState& live = *page.browser->connection->live_state;
  std::lock_guard<std::mutex> lock(live.lock);
  return live.generation;
}

// The check applies only if `generation` is an unsigned number; without one the input goes ahead.
// A request made at 7 is refused once the page is at 8.
std::optional<std::string> check_input_generation(BrowserPage& page, const Json& params) {
  const Json* wanted = json_member(params, "generation");
  if (!wanted || !wanted->is_number_unsigned()) return std::nullopt;
  if (wanted->get<uint64_t>() == live_page_generation(page)) return std::nullopt;
  return std::string("browser_generation_changed: refresh the page before sending input");
}

// The caller must hold page_lock, also while it uses the reference, since pruning can erase the
// entry. A missing context is created empty.
AutomationContext& current_automation_context(BrowserPage& page) {
  return page.automation_contexts[page.current_context];
}

// The contexts stay, so callers keep their place under the limit; only what pointed into the old
// document goes.
void reset_automation_contexts(BrowserPage& page) {
  std::lock_guard<std::mutex> lock(page.page_lock);
  for (auto& [key, context] : page.automation_contexts) {
    context.refs.clear();
    context.selected_frame.reset();
  }
}

// An empty string is accepted; a missing member, another type or params that are no object set
// `error`.
std::optional<std::string> require_string_param(const Json& params, const std::string& name, std::string& error) {
  const Json* value = params.is_object() ? json_member(params, name) : nullptr;
  if (value && value->is_string()) return value->get<std::string>();
  error = name + " is required";
  return std::nullopt;
}

Json evaluation_params(BrowserPage& page, const std::string& expression, bool in_selected_frame) {
  std::string script = expression;
  if (in_selected_frame) {
    std::optional<std::string> frame;
    {
      std::lock_guard<std::mutex> lock(page.page_lock);
      // Looked up with find, so that evaluating a script does not create a context as
      // current_automation_context would.
      auto it = page.automation_contexts.find(page.current_context);
      if (it != page.automation_contexts.end()) frame = it->second.selected_frame;
    }
    // The expression travels as a JSON string argument to the frame script, so quotes in it cannot
    // break the call.
    if (frame) script = page_script_call(embedded_browser_selected_frame_eval_script(), {*frame, expression});
  }
  // awaitPromise waits for a promise's outcome, and returnByValue makes Chromium send the value
  // itself instead of a handle to an object.
  return Json{{"expression", std::move(script)},
              {"awaitPromise", true},
              {"returnByValue", true},
              {"userGesture", true},
              {"timeout", 25000}};
}

// Unwraps a Runtime.evaluate reply: a failed command gives its error, a thrown exception its
// description, and otherwise the script's value.
PageResult evaluation_value(PageResult reply) {
  if (auto* error = std::get_if<std::string>(&reply)) return std::move(*error);
  Json& result = std::get<Json>(reply);
  // A script that threw still gets a successful reply, so this has to be tested before the value.
  // The description is preferred because it names the error, where `text` is often just
  // "Uncaught".
  if (const Json* details = json_member(result, "exceptionDetails")) {
    const Json* exception = json_member(*details, "exception");
    if (const Json* description = exception ? json_member(*exception, "description") : nullptr;
        description && description->is_string()) {
      return description->get<std::string>();
    }
    if (const Json* text = json_member(*details, "text"); text && text->is_string()) return text->get<std::string>();
    return std::string("JavaScript evaluation failed");
  }
  // The value is moved out: a snapshot's text is large.
  auto member = [](Json& object, const char* key) -> Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  Json* value = member(result, "result");
  Json* inner = value ? member(*value, "value") : nullptr;
  // Of {"result":{"type":"string","value":"Home"}} this gives "Home". A script that yields
  // undefined has no `value` member and gives null.
  return inner ? std::move(*inner) : Json(nullptr);
}

PageResult evaluate_in_page(BrowserPage& page, const std::string& expression, bool in_selected_frame) {
  return evaluation_value(send_page_command(page, "Runtime.evaluate", evaluation_params(page, expression, in_selected_frame)));
}

PageResult navigate_browser_page(BrowserPage& page, const std::string& requested) {
  const std::string url = requested.find(':') == std::string::npos ? "https://" + requested : requested;
  // Done before the command, so references are gone even if the navigation then fails.
  reset_automation_contexts(page);
  auto reply = send_page_command(page, "Page.navigate", Json{{"url", url}});
  if (auto* error = std::get_if<std::string>(&reply)) return *error;
  const Json& result = std::get<Json>(reply);
  const Json* failed = json_member(result, "errorText");
  // Chromium reports an unreachable page inside a successful reply, so errorText is a second
  // failure to test.
  if (failed && failed->is_string()) return "Navigation failed: " + failed->get<std::string>();
  {
    LivePageState& live = *page.browser->connection->live_state;
    std::lock_guard<std::mutex> lock(live.lock);
    live.url = url;
  }
  return Json{{"ok", true}, {"url", url}, {"browser_id", page.browser_id}};
}

// The order of the steps decides which verbs wait: what is answered above the last line does not
// take the action lock here.
PageResult handle_browser_page_request(BrowserPage& page, const std::string& method, const Json& params) {
  if (auto refused = check_viewer(page, method, params)) return *refused;
  if (auto outcome = route_viewer_verb(page, method, params)) return std::move(*outcome);
  // An open dialog blocks the page's scripts, so a verb holding the action lock may be waiting for
  // this very answer. Waiting for the lock here would stall both.
  if (one_of(method, {"browser.dialog.accept", "browser.dialog.dismiss"})) {
    if (auto refused = check_browser_control(page, params)) return *refused;
    return answer_browser_dialog(page, method, params);
  }
  if (auto logs = answer_page_log_verb(page, method)) return std::move(*logs);
  if (method == "browser.engine.use") {
    const auto engine = string_param(params, "engine");
    if (engine && (*engine == "chromium" || *engine == "default")) {
      return Json{{"ok", true}, {"browser_id", page.browser_id}, {"requested_engine", "chromium"}};
    }
  }
  // A viewer's input goes straight to Chromium so that it does not queue behind a running verb.
  // The control and generation checks of the action path are therefore repeated here; the
  // automation context is not needed, as the event carries no selector to resolve.
  if (method == "browser.input" && is_viewer_request(params)) {
    if (auto refused = check_browser_control(page, params)) return *refused;
    if (auto refused = check_input_generation(page, params)) return *refused;
    return dispatch_browser_input_event(page, params);
  }
  return run_page_action(page, method, params);
}

// Gives the log as text, without the parse that answer_page_log_verb adds. The viewer check stays,
// since this path does not pass through handle_browser_page_request.
std::optional<std::variant<BrowserResultText, std::string>> answer_page_log_request(BrowserPage& page,
                                                                                    const std::string& method,
                                                                                    const Json& params) {
  if (!is_page_log_verb(method)) return std::nullopt;
  if (auto refused = check_viewer(page, method, params)) return *refused;
  return page_log_text(page, method);
}

// A name added here also needs its own case in the route below, which treats anything but a
// snapshot as the cookie list.
bool is_page_text_verb(const std::string& method) {
  return method == "browser.cookies.get" || method == "browser.snapshot";
}

std::optional<std::variant<BrowserResultText, std::string>> answer_page_text_request(BrowserPage& page,
                                                                                     const std::string& method,
                                                                                     const Json& params) {
  if (!is_page_text_verb(method)) return std::nullopt;
  // The steps of handle_browser_page_request that apply to these names.
  if (auto refused = check_viewer(page, method, params)) return *refused;
  // The same action path as for values, with lock, context and reference handling; only the route
  // differs, giving text that need not be built as a JSON value first.
  return run_page_action_with<std::variant<BrowserResultText, std::string>>(
      page, method, params, [](BrowserPage& acting, const std::string& name, const Json& request) {
        return name == "browser.snapshot" ? snapshot_browser_page_text(acting, request) : cookie_list_text(acting, request);
      });
}

}  // namespace qm::browser
