// Mouse clicks at elements, raw input events, and waits for a condition in
// a page.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

// Moves the mouse to the centre of the first element matching `selector`
// (in the caller's selected frame) and, unless `hover`, clicks it once, or
// twice for `dblclick`: {"ok": true}.
PageResult click_in_page(BrowserPage& page, const std::string& selector, bool dblclick, bool hover);

// Passes params "event" to Chromium as a mouse, key or text input event of
// its "type": {"ok": true}.
PageResult dispatch_browser_input_event(BrowserPage& page, const Json& params);

// Polls every 100 ms until the condition of params "type" ("load",
// "selector", "text", "url") holds, for params "timeout" ms (at most 60000,
// default 5000): {"ok": true}.
PageResult wait_for_browser_condition(BrowserPage& page, const Json& params);

}  // namespace qm::browser

namespace qm::browser {

// "browser.click", "browser.dblclick", "browser.hover", "browser.input",
// "browser.wait" and "browser.snapshot" on the common action path, or
// nullopt for a name of another family.
std::optional<PageResult> route_input_verb(BrowserPage& page, const std::string& method, const Json& params);

}  // namespace qm::browser
