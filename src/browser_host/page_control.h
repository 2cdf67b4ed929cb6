// Who may act on a page: the viewers attached to it, the one among them that
// holds control, and the check every acting verb runs before it acts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "browser_host/page.h"

namespace qm::browser {

// A viewer not seen for this long is gone.
inline constexpr std::chrono::seconds kViewerIdleLimit{30};

inline constexpr const char* kViewerExpiredText = "Browser viewer expired; reconnect";
inline constexpr const char* kUserControlsText = "browser_user_controlled: the user currently controls this browser";
inline constexpr const char* kOtherViewerControlsText = "Another viewer controls this browser";

// The automation context of a viewer: "viewer:" and its id.
std::string viewer_context_key(const std::string& viewer_id);

// Drops viewers idle for kViewerIdleLimit, the automation contexts of
// viewers no longer attached, and a controller that is gone. True when the
// screencast runs with nobody left to watch it.
bool prune_page_viewers(BrowserPage& page);

// Refreshes the viewer named by params "viewer_id" (required) and gives its
// id; nullopt with `error` ("Browser viewer expired; reconnect" when it is
// not attached here).
std::optional<std::string> touch_browser_viewer(BrowserPage& page, const Json& params, std::string& error);

// Nothing when the requester may act on the page now: the agent (no
// "viewer_id") while no viewer holds control, a viewer while it or nobody
// holds it. Otherwise the refusal.
std::optional<std::string> check_browser_control(BrowserPage& page, const Json& params);

}  // namespace qm::browser
