/*
 * Takes one PNG of whatever the session currently targets. The daemon is checked first, a pending
 * app is then resolved to a window, and the window or the desktop is captured; returned text means
 * there is no frame. A capture can replace the session's target and notice, so it may also change
 * what later calls work on.
 */
#include "computer_host/native/native_capture.h"

#include "computer_host/native/native_action.h"
#include "computer_host/native/native_windows.h"

namespace qm::computer {

namespace {

// Failures of a pending app's lookup that are the driver's own state, not
// the app's: they go through the driver's error handling.
bool is_driver_state_error(std::string_view text) {
  // A match anywhere in the text counts, so a marker is still found behind a prefix that another
  // layer put in front.
  for (const char* marker : {"Cua Driver daemon is not running", "permissions_pending:",
                             "direct_capture_consent_required", "native_starting:", "native_locked:",
                             "native_session:", "native_consent:"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> capture_window(NativeSession& s, const DriverWindow& w, bool allow_retarget,
                                          std::string* png) {
  Json args = Json::object();
  args["pid"] = w.pid;
  args["window_id"] = w.window_id;
  args["include_accessibility_tree"] = false;
  args["max_image_dimension"] = kNativeMaxImageDimension;
  auto failed = capture_through_cua_driver(s, "get_window_state", std::move(args), png);
  if (!failed) return std::nullopt;
  const std::string& e = *failed;
  if (is_window_gone_error(e)) {
    if (!allow_retarget) {
      return "target_unavailable: " + w.app_name + "'s window is gone. Choose another with `dev computer window`.";
    }
    // The lookup is limited to the old window's process. A failed listing leaves `next` empty,
    // just like a list without a usable window, and both fall back to the desktop.
    Json query = Json::object();
    query["pid"] = w.pid;
    auto listed = list_native_windows(s, std::move(query));
    std::optional<DriverWindow> next;
    if (auto* windows = std::get_if<std::vector<Json>>(&listed)) next = first_usable_window(*windows);
    if (next) {
      if (auto refused = set_native_target(s, *next)) return refused;
    } else {
      if (auto refused = set_native_target(s, DesktopTarget{})) return refused;
      set_native_notice(s, w.app_name +
                               "'s window closed, so this computer shows the whole desktop. Choose another window "
                               "with `dev computer window`, or start the app again with `dev computer launch --app " +
                               quoted_for_command(w.app_name) + "`.");
    }
    // Passing false ends the recursion after one replacement: if the new window vanishes too, the
    // branch above returns target_unavailable.
    return capture_native_frame(s, false, png);
  }
  // capture_through_cua_driver writes this phrase when the picture file cannot be read, so the two
  // texts must change together.
  if (e.find("Cua screenshot is missing") != std::string::npos) {
    return "target_unavailable: " + w.app_name +
           "'s window has no picture right now: it is minimized, hidden or on another Space. Element tokens from "
           "snapshot still reach it in the background, or bring it back with --delivery foreground.";
  }
  return failed;
}

}  // namespace

std::optional<std::string> capture_native_frame(NativeSession& s, bool allow_retarget, std::string* png) {
  if (auto setup = check_cua_driver(s)) return setup;
  if (const auto* app = std::get_if<AppTarget>(&s.target)) {
    const std::string name = app->name;
    auto found = target_app_window(s, name, true);
    if (auto* e = std::get_if<std::string>(&found)) {
      // Returning here keeps the app as the pending target, so the next capture looks for its
      // window again. Other failures drop to the desktop, which is captured in this same call.
      if (is_driver_state_error(*e)) return handle_cua_driver_error(s, *e);
      if (auto refused = set_native_target(s, DesktopTarget{})) return refused;
      set_native_notice(s, "Could not show " + name + ": " + summarize_failure(*e));
    }
  }
  if (const auto* w = std::get_if<DriverWindow>(&s.target)) {
    // A copy, because capture_window still reads the app name after set_native_target has been
    // asked to replace the target this pointer looks into.
    const DriverWindow window = *w;
    return capture_window(s, window, allow_retarget, png);
  }
  Json args = Json::object();
  args["max_image_dimension"] = kNativeMaxImageDimension;
  return capture_through_cua_driver(s, "get_desktop_state", std::move(args), png);
}

}  // namespace qm::computer
