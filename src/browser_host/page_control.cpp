/*
 * Decides whose requests may act on a page, from the viewers' last-seen times and the controller
 * kept on it. The checks first prune expired viewers and then judge the request under page_lock; a
 * viewer that passes has its time renewed.
 */
#include "browser_host/page_control.h"

#include <mutex>

#include "browser_host/lookup.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

namespace {

using Clock = std::chrono::steady_clock;

// Also used by prune_page_viewers to tell viewers' contexts from others and to cut the id back out
// of the key.
constexpr std::string_view kViewerContextPrefix = "viewer:";

}  // namespace

std::string viewer_context_key(const std::string& viewer_id) { return std::string(kViewerContextPrefix) + viewer_id; }

bool prune_page_viewers(BrowserPage& page) {
  std::lock_guard<std::mutex> lock(page.page_lock);
  const auto now = Clock::now();
  // Viewers go first, since the two steps below test who is left. A viewer last seen exactly 30 s
  // ago is dropped.
  std::erase_if(page.viewers, [&](const auto& entry) { return now - entry.second >= kViewerIdleLimit; });
  std::erase_if(page.automation_contexts, [&](const auto& entry) {
    const std::string& key = entry.first;
    return key.starts_with(kViewerContextPrefix) && !page.viewers.contains(key.substr(kViewerContextPrefix.size()));
  });
  if (page.controller && !page.viewers.contains(*page.controller)) page.controller.reset();
  return page.screencast_active && page.viewers.empty();
}

std::optional<std::string> touch_browser_viewer(BrowserPage& page, const Json& params, std::string& error) {
  auto viewer_id = require_string_param(params, "viewer_id", error);
  if (!viewer_id) return std::nullopt;
  // Pruning first keeps an idle viewer from being revived. It takes page_lock itself, so it must
  // run before the lock below.
  prune_page_viewers(page);
  std::lock_guard<std::mutex> lock(page.page_lock);
  auto it = page.viewers.find(*viewer_id);
  if (it == page.viewers.end()) {
    error = kViewerExpiredText;
    return std::nullopt;
  }
  it->second = Clock::now();
  return viewer_id;
}

std::optional<std::string> check_browser_control(BrowserPage& page, const Json& params) {
  prune_page_viewers(page);
  const auto viewer_id = string_param(params, "viewer_id");
  std::lock_guard<std::mutex> lock(page.page_lock);
  // No viewer id means the agent, which is refused as soon as a viewer holds control.
  if (!viewer_id) {
    if (page.controller) return std::string(kUserControlsText);
    return std::nullopt;
  }
  auto it = page.viewers.find(*viewer_id);
  if (it == page.viewers.end()) return std::string("Browser viewer expired; reconnect before controlling it");
  if (page.controller && *page.controller != *viewer_id) return std::string(kOtherViewerControlsText);
  it->second = Clock::now();
  return std::nullopt;
}

}  // namespace qm::browser
