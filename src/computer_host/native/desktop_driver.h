// The one layer between the computer host and the outside desktop driver
// (`cua-driver`): its command lines, environment, the argument object it
// reads on standard input and the shape of its replies. Nothing else in the
// host knows how the driver is spoken to.
//
//   cua-driver call TOOL --socket SOCK [--screenshot-out-file PNG]   (stdin: the argument object)
//   cua-driver serve --socket SOCK --pid-file PID                    (directly, or through /usr/bin/open)
//   cua-driver stop --socket SOCK
//
// A reply is one JSON value on standard output; it is a failure when its
// "isError" is true; data comes as "content": [{"text": ...}, ...].
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "computer_host/backend/helper_process.h"

namespace qm::computer {

inline constexpr const char* kCuaDriverVersion = "0.38.0";
inline constexpr const char* kDriverTelemetryVariable = "CUA_DRIVER_RS_TELEMETRY_ENABLED";
inline constexpr const char* kDriverConsentAlertVariable = "CUA_DRIVER_ALLOW_CAPTURE_CONSENT_ALERT";
inline constexpr const char* kOpenProgram = "/usr/bin/open";

// The driver daemon's files in a computer's state folder.
std::string driver_socket_path(const std::string& state_dir);  // cua.sock
std::string driver_log_path(const std::string& state_dir);     // cua.log
std::string driver_pid_path(const std::string& state_dir);     // cua.pid

// One tool call; telemetry off, the rest of the host's environment kept.
HelperCommand driver_call_command(const std::string& executable, const std::string& socket, const std::string& tool,
                                  const std::optional<std::string>& screenshot_path);
// Asks a running daemon to end.
HelperCommand driver_stop_command(const std::string& executable, const std::string& socket);

struct DriverServeRequest {
  std::string executable;
  std::string socket;
  std::string pid_file;
  std::string log_path;
  // The app-bundle form: the bundle (the executable's third ancestor) is
  // opened through /usr/bin/open, which ends once the app runs.
  bool through_open = false;
  bool in_background = false;  // open's "-g": the app does not come forward
  bool consent_alert = false;   // the driver may show its one-time capture consent prompt
};
// The command that starts the daemon, or "Invalid Cua app bundle" when the
// bundle form's executable has no third ancestor folder.
std::variant<HelperCommand, std::string> driver_serve_command(const DriverServeRequest& request);

// Standard output as JSON, or {"text": output} (invalid UTF-8 replaced)
// when it is not JSON.
Json parse_driver_reply(std::string_view output);
bool driver_reply_is_error(const Json& reply);
// The first "content" item with a string "text": that text as JSON when it
// parses, else {"text": text}; without one, the reply itself.
Json unwrap_driver_result(const Json& reply);

}  // namespace qm::computer
