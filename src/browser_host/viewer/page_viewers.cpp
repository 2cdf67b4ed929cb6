/*
 * Lets several viewers share one Chromium screencast per page and keeps track of who is watching
 * and who holds control. Attaching registers a viewer and starts the screencast if it is not
 * running; polling returns the latest frame with the page's state; detaching and the periodic
 * sweep both end in the same prune-and-stop step. screencast_lock is held across starting and
 * stopping, while page_lock guards the viewer table, the flags and the controller and is released
 * before a command goes to Chromium. Where two locks are needed, page_lock is taken last.
 */
#include "browser_host/viewer/page_viewers.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "browser_host/cdp.h"
#include "browser_host/page_control.h"
#include "browser_host/sessions.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Viewers poll for frames, so this age limit keeps each poll from costing a history round trip.
constexpr auto kHistoryRefreshAfter = 500ms;
constexpr auto kExpirySweepEvery = 10s;
// How long a viewer's command waits out Chromium's refusals while the page
// changes documents, and how often it asks again.
constexpr auto kNavigationRefusalGrace = 2s;
constexpr auto kNavigationRetryEvery = 100ms;
// Errors Chromium itself answered, as send_page_command words them.
constexpr std::string_view kChromiumRefusalPrefix = "Chromium: ";

// A non-negative integer member (however it was built), or nullopt.
std::optional<uint64_t> unsigned_value(const Json* value) {
  // is_number_integer covers signed and unsigned storage alike: a 5 stored as signed still gives
  // 5, while -1 and 5.0 give nullopt.
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  const int64_t signed_value = value->get<int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<uint64_t>(signed_value);
}

Json viewport_json() { return Json{{"width", kViewerFrameWidth}, {"height", kViewerFrameHeight}}; }

// The pointer is borrowed from the browser's connection and is null when the page has no browser
// or no connection.
LivePageState* live_state_of(BrowserPage& page) {
  if (!page.browser || !page.browser->connection) return nullptr;
  return page.browser->connection->live_state.get();
}

// Whether a failed page command is worth asking again: Chromium refuses
// captures and screencasts while a navigation swaps the page's document
// ("Not attached to an active page", "Unable to capture screenshot"). A
// stopped browser, a timeout or a deadline passed answers at once.
bool refused_between_documents(BrowserPage& page, const std::string& failure, Clock::time_point until) {
  return failure.starts_with(kChromiumRefusalPrefix) && page_is_running(page) && Clock::now() < until;
}

PageResult attach_viewer(BrowserPage& page) {
  // Held until the screencast has started or failed, so a second attach waits and then sees the
  // settled flag instead of starting another one.
  std::lock_guard<std::mutex> screencast(page.screencast_lock);
  const std::string viewer_id = new_uuid_v4();
  bool was_running = false;
  {
    std::lock_guard<std::mutex> lock(page.page_lock);
    const auto now = Clock::now();
    // Idle viewers are dropped before the count, so they do not use up places under the limit.
    std::erase_if(page.viewers, [&](const auto& entry) { return now - entry.second >= kViewerIdleLimit; });
    if (page.viewers.size() >= kMaxPageViewers) return std::string("This page already has32viewers");
    page.viewers[viewer_id] = now;
    was_running = page.screencast_active;
    page.screencast_active = true;
  }
  if (!was_running) {
    const Json params = Json{{"format", "jpeg"},
                             {"quality", kViewerJpegQuality},
                             {"maxWidth", kViewerFrameWidth},
                             {"maxHeight", kViewerFrameHeight},
                             {"everyNthFrame", 1}};
    // The grace period starts before the first try; with 100 ms pauses that allows about 20 tries.
    // page_lock is free during the pauses, screencast_lock is not.
    const auto refuse_until = Clock::now() + kNavigationRefusalGrace;
    auto started = send_page_command(page, "Page.startScreencast", params);
    while (std::holds_alternative<std::string>(started) &&
           refused_between_documents(page, std::get<std::string>(started), refuse_until)) {
      std::this_thread::sleep_for(kNavigationRetryEvery);
      started = send_page_command(page, "Page.startScreencast", params);
    }
    if (auto* failed = std::get_if<std::string>(&started)) {
      // Undoes the registration made above. screencast_lock is still held, so no other attach can
      // have relied on the flag in the meantime.
      std::lock_guard<std::mutex> lock(page.page_lock);
      page.viewers.erase(viewer_id);
      page.screencast_active = false;
      return *failed;
    }
  }
  Json out = Json::object();
  out["browser_id"] = page.browser_id;
  out["viewer_id"] = viewer_id;
  out["session_id"] = page.session_id;
  out["generation"] = live_page_generation(page);
  out["runtime_generation"] = page.runtime_generation;
  out["viewport"] = viewport_json();
  return out;
}

// Refreshes the toolbar's history flags when they are older than 500 ms; a
// failed probe leaves them as they were.
void refresh_history_flags(BrowserPage& page) {
  {
    // Locked for the age check alone, not for the probe. Two polls may therefore both probe, and
    // the later reply is the one kept.
    std::lock_guard<std::mutex> lock(page.page_lock);
    if (Clock::now() - page.history_checked_at <= kHistoryRefreshAfter) return;
  }
  auto reply = send_page_command(page, "Page.getNavigationHistory", Json::object());
  const Json* history = std::get_if<Json>(&reply);
  // history_checked_at is left alone too, so the next poll probes again.
  if (!history) return;
  const uint64_t current = unsigned_value(json_member(*history, "currentIndex")).value_or(0);
  const Json* entries = json_member(*history, "entries");
  const uint64_t count = entries && entries->is_array() ? entries->size() : 0;
  std::lock_guard<std::mutex> lock(page.page_lock);
  page.can_go_back = current != 0;
  // With three entries, index 1 allows both directions; index 2 gives 3 < 3 and so no forward. A
  // missing list counts as zero entries, which also means no forward.
  page.can_go_forward = current + 1 < count;
  page.history_checked_at = Clock::now();
}

PageResult viewer_frame(BrowserPage& page, const Json& params) {
  std::string error;
  // Comes first so that a poll from a viewer that is not accepted ends before anything is sent to
  // Chromium.
  if (!touch_browser_viewer(page, params, error)) return error;
  // A stopped browser has no picture left to show, only a stale one.
  LivePageState* live = live_state_of(page);
  if (!live || !page_is_running(page)) return std::string(kBrowserStoppedText);
  refresh_history_flags(page);

  std::optional<Json> frame;
  uint64_t shot_generation = 0;
  const auto refuse_until = Clock::now() + kNavigationRefusalGrace;
  for (;;) {
    {
      // Frame and generation are read under one lock, so the generation belongs to the moment when
      // no frame was there.
      std::lock_guard<std::mutex> lock(live->lock);
      frame = live->latest_frame;
      shot_generation = live->generation;
    }
    if (frame) break;
    // Nothing from the screencast yet: a screenshot stands in, and does not
    // become the latest frame.
    auto shot = send_page_command(page, "Page.captureScreenshot",
                                  Json{{"format", "jpeg"}, {"quality", kViewerJpegQuality}, {"captureBeyondViewport", false}});
    if (auto* failed = std::get_if<std::string>(&shot)) {
      // Asked again after a pause, unless a screencast frame came meanwhile.
      if (!refused_between_documents(page, *failed, refuse_until)) return *failed;
      std::this_thread::sleep_for(kNavigationRetryEvery);
      // Going round again rereads latest_frame first, so a screencast frame that arrived during
      // the pause wins over another screenshot.
      continue;
    }
    const Json* data = json_member(std::get<Json>(shot), "data");
    frame = Json{{"data", data ? *data : Json(nullptr)}, {"sequence", 0}, {"generation", shot_generation}};
    // If the generation went from 4 to 5 during the capture, the picture may show the wrong
    // document. The reply then keeps generation 4 and carries no data.
    if (live_page_generation(page) != shot_generation) frame->erase("data");
    break;
  }

  // Both locks are held so that the page state in the reply comes from one moment. Code that needs
  // both must take them in this order or risk a deadlock.
  std::lock_guard<std::mutex> live_lock(live->lock);
  std::lock_guard<std::mutex> lock(page.page_lock);
  Json& out = *frame;
  out["mime_type"] = "image/jpeg";
  out["width"] = kViewerFrameWidth;
  out["height"] = kViewerFrameHeight;
  out["browser_id"] = page.browser_id;
  out["session_id"] = page.session_id;
  if (!out.contains("generation")) out["generation"] = live->generation;
  const auto sequence = unsigned_value(json_member(out, "sequence"));
  // A viewer that sends after_sequence 17 while frame 17 is still the latest gets the state
  // without the picture. Without after_sequence the values differ, so the picture is sent.
  if (sequence && *sequence != 0 && unsigned_value(json_member(params, "after_sequence")) == sequence) {
    out.erase("data");
    out["unchanged"] = true;
  }
  out["platform"] = "linux";
  out["url"] = live->url;
  out["title"] = live->title;
  out["is_loading"] = live->is_loading;
  out["can_go_back"] = page.can_go_back;
  out["can_go_forward"] = page.can_go_forward;
  out["runtime_generation"] = page.runtime_generation;
  out["activity"] = page.activity;
  out["dialog"] = live->pending_dialog ? *live->pending_dialog : Json(nullptr);
  out["control"] = Json{{"viewer_id", page.controller ? Json(*page.controller) : Json(nullptr)}};
  return std::move(out);
}

PageResult detach_viewer(BrowserPage& page, const Json& params) {
  std::string error;
  auto viewer_id = require_string_param(params, "viewer_id", error);
  if (!viewer_id) return error;
  {
    std::lock_guard<std::mutex> lock(page.page_lock);
    // Erasing an unknown id does nothing, so a repeated detach still answers ok.
    page.viewers.erase(*viewer_id);
    page.automation_contexts.erase(viewer_context_key(*viewer_id));
    if (page.controller == *viewer_id) page.controller.reset();
  }
  // Called after the block above because it takes page_lock itself, and a std::mutex must not be
  // locked twice by one thread.
  stop_viewer_screencast(page);
  return Json{{"ok", true}};
}

// Control changes hands only between actions: the action lock is held
// throughout.
PageResult change_control(BrowserPage& page, const Json& params, bool acquire) {
  std::unique_lock<std::timed_mutex> acting(page.action_lock, std::defer_lock);
  // The wait is bounded so that a long action gives the viewer an error to retry on instead of a
  // hanging request.
  if (!acting.try_lock_for(5s)) return std::string("Browser is busy; retry control after the current action");
  std::string error;
  auto viewer_id = touch_browser_viewer(page, params, error);
  if (!viewer_id) return error;
  std::lock_guard<std::mutex> lock(page.page_lock);
  if (acquire) {
    // The current controller may acquire again; another viewer is refused until control is
    // released.
    if (page.controller && *page.controller != *viewer_id) return std::string(kOtherViewerControlsText);
    page.controller = *viewer_id;
  } else if (page.controller == *viewer_id) {
    // A release from a viewer without control changes nothing, and the reply names whoever still
    // holds it.
    page.controller.reset();
  }
  return Json{{"ok", true},
              {"viewer_id", page.controller ? Json(*page.controller) : Json(nullptr)},
              {"ttl_seconds", std::chrono::seconds(kViewerIdleLimit).count()}};
}

// Copies the shared pointers so that pages_lock is not held while the sweep talks to Chromium; a
// page removed meanwhile stays alive until the sweep is done with it.
std::vector<std::shared_ptr<BrowserPage>> page_list(BrowserHostState& state) {
  std::lock_guard<std::mutex> lock(state.pages_lock);
  std::vector<std::shared_ptr<BrowserPage>> out;
  out.reserve(state.pages.size());
  for (const auto& [id, page] : state.pages) out.push_back(page);
  return out;
}

}  // namespace

// nullopt means the name is not a viewer verb, while a failed verb returns its error inside the
// PageResult.
std::optional<PageResult> route_viewer_verb(BrowserPage& page, const std::string& method, const Json& params) {
  if (method == "browser.viewer.attach") return attach_viewer(page);
  if (method == "browser.viewer.frame") return viewer_frame(page, params);
  if (method == "browser.viewer.detach") return detach_viewer(page, params);
  if (method == "browser.control.acquire") return change_control(page, params, true);
  if (method == "browser.control.release") return change_control(page, params, false);
  return std::nullopt;
}

void stop_viewer_screencast(BrowserPage& page) {
  std::lock_guard<std::mutex> screencast(page.screencast_lock);
  // No attach can slip in between this check and the stop command, because screencast_lock covers
  // both.
  if (!prune_page_viewers(page)) return;
  {
    std::lock_guard<std::mutex> lock(page.page_lock);
    // Cleared before the command and whatever its outcome, so the next attach sends a new start.
    page.screencast_active = false;
  }
  (void)send_page_command(page, "Page.stopScreencast", Json::object());
}

void expire_browser_viewers(std::weak_ptr<BrowserHostState> weak) {
  set_current_thread_name("browser-viewer-expiry");
  for (;;) {
    std::this_thread::sleep_for(kExpirySweepEvery);
    // The strong reference lasts for one sweep and none is held during the sleep, so this thread
    // does not keep the host state alive. It ends at the first wake-up after the state is gone.
    auto state = weak.lock();
    if (!state) return;
    for (const auto& page : page_list(*state)) stop_viewer_screencast(*page);
    (void)persist_browser_registry(*state);
  }
}

}  // namespace qm::browser
