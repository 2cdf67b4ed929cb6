// The target of a computer's live session, and the window lists, window
// choice and app launches of a native session. Everything here runs with the
// computer's lock held.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "computer_host/computer.h"
#include "computer_host/native/native_target.h"

namespace qm::computer {

// The session's target; nullopt for an RFB session.
std::optional<NativeTarget> native_target_of(const ComputerBackend& live);
// nullopt without a live session, else native_target_of it.
std::optional<NativeTarget> computer_target(const Computer& computer);

// A native session stores the target and clears its notice. An RFB session
// takes only the desktop (storing nothing) and refuses any other target.
std::optional<std::string> set_native_target(ComputerBackend& live, NativeTarget target);
void set_native_notice(ComputerBackend& live, std::string notice);

// The driver's "list_windows" with `args` ({"pid": n}, {"app": name} or {}):
// the normal windows front to back, or the error text.
std::variant<std::vector<Json>, std::string> list_native_windows(ComputerBackend& live, Json args);

// Makes the first usable window of app `name` the target: its JSON form, or
// the error text. Without such a window the app is launched when
// `launch_allowed`, else it fails with "{name} has no open window. ...".
std::variant<Json, std::string> target_app_window(ComputerBackend& live, const std::string& name, bool launch_allowed);

// Starts `app` in the background with `files` (paths or URLs) and waits up to
// 10 s for its first usable window, which becomes the target: {"app",
// "bundle_id", "pid", "window"}, or the error text (the target unchanged).
std::variant<Json, std::string> launch_native_app(ComputerBackend& live, const std::string& app,
                                                  const std::vector<std::string>& files);

}  // namespace qm::computer
