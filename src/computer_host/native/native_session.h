// The native variant of a computer's live backend: the Mac the host runs on,
// driven through the desktop driver, one tool call at a time. Dropping the
// session stops its driver daemon.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/json.h"
#include "computer_host/computer.h"
#include "computer_host/native/cua_driver.h"
#include "computer_host/native/native_target.h"

namespace qm::computer {

class NativeSession : public ComputerBackend {
 public:
  NativeSession(std::string driver_path, std::string session_name, std::string state_dir, CuaDriverDaemon daemon);
  ~NativeSession() override;
  NativeSession(const NativeSession&) = delete;
  NativeSession& operator=(const NativeSession&) = delete;

  Kind kind() const override { return Kind::kNative; }
  Json input_target() const override { return native_target_json(target); }
  Json input_notice() const override { return notice ? Json(*notice) : Json(nullptr); }

  std::string driver_path;   // the executable of tool calls
  std::string session_name;  // "session" of every call's arguments
  std::string state_dir;     // holds current.png
  CuaDriverDaemon daemon;
  std::optional<std::string> notice;  // input.notice of the status
  NativeTarget target = DesktopTarget{};
  // The pause between window polls after a launch; tests move their clock.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The native session of a live backend, or null.
NativeSession* as_native_session(ComputerBackend* live);

using DriverOutcome = std::variant<Json, std::string>;  // the reply or the error text

// One tool call (30 s at most) with "session" set in `args`: the reply, or
// the runner's text, or "Cua: {result}" for a reply marked as an error.
DriverOutcome call_cua_driver(const std::string& executable, const std::string& socket,
                              const std::string& session_name, const std::string& tool, Json args,
                              const std::optional<std::string>& screenshot_path);

// A tool call of a native session; an RFB session fails with
// "Accessibility is available on native Cua sessions".
DriverOutcome call_native_tool(ComputerBackend& live, const std::string& tool, Json args);

// One capture tool call: the PNG the driver wrote into `png`, or the error
// text (a vanished window's as it is, other failures through
// handle_cua_driver_error).
std::optional<std::string> capture_through_cua_driver(ComputerBackend& live, const std::string& tool, Json args,
                                                      std::string* png);

// Run before every native capture: nullopt when the daemon is ready, else
// the setup text (a start is tried when it is due).
std::optional<std::string> check_cua_driver(NativeSession& session);

// The text to report for driver error `error`, restarting the daemon where
// that is what the error calls for (quit, permission gate, new
// permissions, the one-time consent).
std::string handle_cua_driver_error(NativeSession& session, const std::string& error);

}  // namespace qm::computer
