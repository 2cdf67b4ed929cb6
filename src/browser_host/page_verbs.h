// Methods that act on one page of a browser session, and the steps the verb
// families share.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "browser_host/frames.h"
#include "browser_host/page.h"

namespace qm::browser {

using PageResult = std::variant<Json, std::string>;

inline constexpr const char* kBrowserBusyText = "Browser is busy; retry after the current action completes";
inline constexpr size_t kMaxAutomationContexts = 256;

// Serves one page method: the viewer pre-check, then the routing by name;
// acting verbs go through the common path (the action lock, the control and
// generation checks, the caller's automation context, element references and
// the activity record). Names it does not serve are refused with
// "not_supported: Remote browsers do not support {} yet".
PageResult handle_browser_page_request(BrowserPage& page, const std::string& method, const Json& params);

// handle_browser_page_request for the log verbs, with the answer as its JSON
// text; nullopt for any other name.
std::optional<std::variant<BrowserResultText, std::string>> answer_page_log_request(BrowserPage& page,
                                                                                    const std::string& method,
                                                                                    const Json& params);

// The page verbs answer_page_text_request serves.
bool is_page_text_verb(const std::string& method);

// handle_browser_page_request for the verbs that write their answer as JSON
// text themselves (browser.cookies.get, browser.snapshot), the same answer
// as that text;
// nullopt for any other name.
std::optional<std::variant<BrowserResultText, std::string>> answer_page_text_request(BrowserPage& page,
                                                                                     const std::string& method,
                                                                                     const Json& params);

// A DevTools command in the page's target session, 30 s for the reply.
PageResult send_page_command(BrowserPage& page, const std::string& method, const Json& params);

// Runs `expression` in the page (in the caller's selected frame when
// `in_selected_frame`), awaiting a promise: the value, null for undefined,
// or the exception's description as the failure.
PageResult evaluate_in_page(BrowserPage& page, const std::string& expression, bool in_selected_frame);

// evaluate_in_page in two halves, for a caller that reads the reply itself:
// the params of its Runtime.evaluate, and the value of the command's result
// (or its failure).
Json evaluation_params(BrowserPage& page, const std::string& expression, bool in_selected_frame);
PageResult evaluation_value(PageResult reply);

// Starts loading `url` (https:// in front when it has no scheme) without
// waiting for the load: {"ok", "url", "browser_id"}.
PageResult navigate_browser_page(BrowserPage& page, const std::string& url);

// Forgets every caller's element references and frame selection.
void reset_automation_contexts(BrowserPage& page);

// The member as text, or nullopt with `error` "{name} is required".
std::optional<std::string> require_string_param(const Json& params, const std::string& name, std::string& error);

// The browser generation the page shows now (0 when its Chromium is gone).
uint64_t live_page_generation(BrowserPage& page);

// Refuses input meant for another document: params "generation", when an
// unsigned integer, must be the live generation.
std::optional<std::string> check_input_generation(BrowserPage& page, const Json& params);

// The context of the request in progress, made empty when absent. The
// caller holds page_lock.
AutomationContext& current_automation_context(BrowserPage& page);

}  // namespace qm::browser
