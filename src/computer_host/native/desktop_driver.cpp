/*
 * Builds the command lines for the outside driver and reads its replies, without running anything
 * itself. The call, stop and serve builders return a HelperCommand whose environment comes from
 * telemetry_off_environment. On the way back, parse_driver_reply turns output into JSON,
 * driver_reply_is_error tests its flag, and unwrap_driver_result takes the payload out of the
 * content list. The path functions fix the file names inside the state folder, so starting,
 * stopping and log reading agree on them.
 */
#include "computer_host/native/desktop_driver.h"

#include "base/paths.h"

namespace qm::computer {

namespace {

// The folder `levels` steps above `path`, or nullopt when that would be the
// root or above it (a bundle is always a named folder).
std::optional<std::string> ancestor(std::string_view path, size_t levels) {
  // Trailing slashes are dropped here and after each step, so doubled slashes do not count as a
  // level. Three levels above "/A/B.app/Contents/MacOS/x" is "/A/B.app"; three above "/a/b/c"
  // would be the root and gives nullopt.
  std::string current(path);
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  for (size_t i = 0; i < levels; ++i) {
    const size_t slash = current.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    current.resize(slash);
    while (current.size() > 1 && current.back() == '/') current.pop_back();
  }
  if (current.empty() || current == "/") return std::nullopt;
  return current;
}

std::vector<std::string> telemetry_off_environment(bool consent_alert) {
  std::vector<std::pair<std::string, std::string>> set = {{kDriverTelemetryVariable, "false"}};
  if (consent_alert) set.emplace_back(kDriverConsentAlertVariable, "1");
  return helper_environment(set);
}

}  // namespace

std::string driver_socket_path(const std::string& state_dir) { return join_path(state_dir, "cua.sock"); }
std::string driver_log_path(const std::string& state_dir) { return join_path(state_dir, "cua.log"); }
std::string driver_pid_path(const std::string& state_dir) { return join_path(state_dir, "cua.pid"); }

HelperCommand driver_call_command(const std::string& executable, const std::string& socket, const std::string& tool,
                                  const std::optional<std::string>& screenshot_path) {
  // The tool's argument object is not part of the command line; the caller supplies it on standard
  // input.
  HelperCommand command{executable, {"call", tool, "--socket", socket}, telemetry_off_environment(false), ""};
  if (screenshot_path) {
    command.args.push_back("--screenshot-out-file");
    command.args.push_back(*screenshot_path);
  }
  return command;
}

HelperCommand driver_stop_command(const std::string& executable, const std::string& socket) {
  return {executable, {"stop", "--socket", socket}, telemetry_off_environment(false), ""};
}

std::variant<HelperCommand, std::string> driver_serve_command(const DriverServeRequest& r) {
  HelperCommand command;
  if (r.through_open) {
    auto bundle = ancestor(r.executable, 3);
    if (!bundle) return std::string("Invalid Cua app bundle");
    // The argument -n asks for a new instance even when the app already runs.
    command.program = kOpenProgram;
    command.args = {"-n"};
    if (r.in_background) command.args.push_back("-g");
    // The app's variables travel as --env arguments of the open program; command.env below is the
    // environment of the open program itself.
    for (const char* e : {"CUA_DRIVER_RS_TELEMETRY_ENABLED=false", "CUA_DRIVER_RS_PERMISSIONS_PANEL=1",
                          "CUA_DRIVER_RS_PERMISSIONS_GATE=1"}) {
      command.args.insert(command.args.end(), {"--env", e});
    }
    if (r.consent_alert) {
      command.args.insert(command.args.end(), {"--env", std::string(kDriverConsentAlertVariable) + "=1"});
    }
    // The bundle must come before --args, and --args must be last here: what follows it goes to
    // the app, and the serve arguments are appended next.
    command.args.insert(command.args.end(), {"--stdout", r.log_path, "--stderr", r.log_path, *bundle, "--args"});
    command.env = telemetry_off_environment(false);
  } else {
    command.program = r.executable;
    command.env = telemetry_off_environment(r.consent_alert);
  }
  // Shared by both forms, so the daemon gets the same socket and pid file however it is launched.
  command.args.insert(command.args.end(), {"serve", "--socket", r.socket, "--pid-file", r.pid_file});
  return command;
}

Json parse_driver_reply(std::string_view output) {
  if (auto parsed = parse_json_strict(output)) return std::move(*parsed);
  Json reply = Json::object();
  reply["text"] = to_valid_utf8(output);
  return reply;
}

bool driver_reply_is_error(const Json& reply) {
  const Json* flag = reply.is_object() ? json_member(reply, "isError") : nullptr;
  // A reply that is no object, or whose flag is missing or not a boolean, counts as a success.
  return flag && flag->is_boolean() && flag->get<bool>();
}

Json unwrap_driver_result(const Json& reply) {
  const Json* content = reply.is_object() ? json_member(reply, "content") : nullptr;
  if (!content || !content->is_array()) return reply;
  for (const Json& item : *content) {
    const Json* text = item.is_object() ? json_member(item, "text") : nullptr;
    // Items without a string text, such as images, are passed over; the first one with such a text
    // decides the result.
    if (!text || !text->is_string()) continue;
    // A text of {"a":1} comes back as that object, while plain words come back wrapped under
    // "text", the same shape that parse_driver_reply uses.
    if (auto parsed = parse_json_strict(text->get_ref<const std::string&>())) return std::move(*parsed);
    Json wrapped = Json::object();
    wrapped["text"] = *text;
    return wrapped;
  }
  return reply;
}

}  // namespace qm::computer
