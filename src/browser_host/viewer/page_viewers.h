// The viewers of one page: attaching (which starts the page's JPEG
// screencast), the frame a viewer polls, detaching, the control lease, and
// the sweep that drops viewers gone silent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"
#include "browser_host/state.h"

namespace qm::browser {

inline constexpr int kViewerFrameWidth = 1280;
inline constexpr int kViewerFrameHeight = 800;
inline constexpr int kViewerJpegQuality = 75;
inline constexpr size_t kMaxPageViewers = 32;

// "browser.viewer.attach", "browser.viewer.frame", "browser.viewer.detach",
// "browser.control.acquire" and "browser.control.release"; nullopt for any
// other name.
std::optional<PageResult> route_viewer_verb(BrowserPage& page, const std::string& method, const Json& params);

// Prunes the page's viewers and stops its screencast when nobody is left
// to watch it.
void stop_viewer_screencast(BrowserPage& page);

// The expiry sweep, every 10 s while the host state exists: each page's
// viewers are pruned (screencasts nobody watches are stopped), then the
// registry is persisted.
void expire_browser_viewers(std::weak_ptr<BrowserHostState> state);

}  // namespace qm::browser
