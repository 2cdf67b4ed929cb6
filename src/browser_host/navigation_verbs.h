// Page verbs that move a page through its history, run the caller's
// scripts in it, capture and inspect it, pick the frame later evaluations
// use, tell viewers the agent's task, and answer JavaScript dialogs.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

// The outcome of one of these verbs on the common action path (the action
// lock is held and the caller's context chosen), or nullopt for a name of
// another family.
std::optional<PageResult> route_navigation_verb(BrowserPage& page, const std::string& method, const Json& params);

// "browser.dialog.accept" and "browser.dialog.dismiss" (after the control
// check, without the action lock): answers the open dialog, or, for the
// agent, arms the answer to the next one.
PageResult answer_browser_dialog(BrowserPage& page, const std::string& method, const Json& params);

}  // namespace qm::browser
