/*
 * Finds, selects and launches the app windows that a native session can have as its target.
 * Searches go through list_native_windows to the driver, and the chosen window is stored by
 * set_native_target in the session's target field, the state these functions share. When the app
 * has no usable window and a launch is permitted, target_app_window hands over to
 * launch_native_app, which polls the same listing until a window appears or the wait runs out.
 * Failures come back as text in the return value.
 */
#include "computer_host/native/native_windows.h"

#include <chrono>

#include "base/text.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/desktop_driver.h"
#include "computer_host/native/native_action.h"
#include "computer_host/native/native_session.h"

namespace qm::computer {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxAppNameBytes = 512;
constexpr auto kLaunchWindowWait = 10s;
constexpr auto kLaunchWindowPoll = 250ms;

}  // namespace

std::optional<NativeTarget> native_target_of(const ComputerBackend& live) {
  // The kind check is what makes the static_cast below valid, since the cast itself tests nothing
  // at run time.
  if (live.kind() != ComputerBackend::Kind::kNative) return std::nullopt;
  return static_cast<const NativeSession&>(live).target;
}

std::optional<NativeTarget> computer_target(const Computer& computer) {
  if (!computer.live) return std::nullopt;
  return native_target_of(*computer.live);
}

std::optional<std::string> set_native_target(ComputerBackend& live, NativeTarget target) {
  NativeSession* s = as_native_session(&live);
  if (!s) {
    if (std::holds_alternative<DesktopTarget>(target)) return std::nullopt;
    return std::string("This computer shows its whole screen; windows are available on a Mac through CuaDriver");
  }
  s->target = std::move(target);
  // A caller that wants a notice beside a new target has to call set_native_notice after this
  // function, because this reset would drop an earlier one.
  s->notice.reset();
  return std::nullopt;
}

void set_native_notice(ComputerBackend& live, std::string notice) {
  if (NativeSession* s = as_native_session(&live)) s->notice = std::move(notice);
}

std::variant<std::vector<Json>, std::string> list_native_windows(ComputerBackend& live, Json args) {
  auto reply = call_native_tool(live, "list_windows", std::move(args));
  if (auto* e = std::get_if<std::string>(&reply)) return *e;
  return parse_window_list(unwrap_driver_result(std::get<Json>(reply)));
}

std::variant<Json, std::string> target_app_window(ComputerBackend& live, const std::string& given, bool launch_allowed) {
  const std::string name(trim_ascii(given));
  // The checks run on the trimmed name, and the limit counts bytes: 512 passes and 513 is refused.
  if (name.empty() || name.size() > kMaxAppNameBytes || contains_control_char(name)) {
    return std::string("Name an app, such as --app TextEdit or --app com.apple.TextEdit");
  }
  Json query = Json::object();
  query["app"] = name;
  auto listed = list_native_windows(live, std::move(query));
  if (auto* e = std::get_if<std::string>(&listed)) return *e;
  if (auto window = first_usable_window(std::get<std::vector<Json>>(listed))) {
    if (auto failed = set_native_target(live, *window)) return *failed;
    return native_target_json(*window);
  }
  // The launch sets the target itself, so its reply is passed on as it is. Its shape differs from
  // the branch above: the window is nested under "window" beside the app and pid.
  if (launch_allowed) return launch_native_app(live, name, {});
  return name + " has no open window. Start it in the background with `dev computer launch --app " +
         quoted_for_command(name) + "`, or list windows with `dev computer windows`.";
}

std::variant<Json, std::string> launch_native_app(ComputerBackend& live, const std::string& app,
                                                  const std::vector<std::string>& files) {
  Json args = Json::object();
  args[launch_identifier_member(app)] = app;
  if (!files.empty()) args["urls"] = files;
  auto launched = call_native_tool(live, "launch_app", std::move(args));
  if (auto* e = std::get_if<std::string>(&launched)) {
    // Error text that does not parse as a structured failure falls through to the general message
    // below.
    auto failure = parse_structured_failure(*e);
    if (failure && failure->code == "APP_NOT_INSTALLED") {
      return app + " is not installed on " + host_display_name() + ". Use its name as Finder shows it, or its bundle ID.";
    }
    return "Could not start " + app + ": " + summarize_failure(*e);
  }
  const Json result = unwrap_driver_result(std::get<Json>(launched));
  const auto pid = json_unsigned(result, "pid");
  if (!pid) return "CuaDriver did not report a process for " + app + ": " + dump_json(result);
  const std::string shown = json_string_or(result, "name", app);

  // The session is native here: the launch call above would have failed otherwise.
  NativeSession& session = *as_native_session(&live);
  const Instant deadline = session.daemon.clock() + kLaunchWindowWait;
  // The launch reply may already list a usable window, and then the polling is skipped altogether.
  auto window = first_usable_window(parse_window_list(result));
  while (!window) {
    // The comparison is strict and comes before the sleep. If listings took no time, rounds would
    // start at 0, 0.25 and so on up to 10.0 s, so 41 listings would run before this text is
    // returned.
    if (session.daemon.clock() > deadline) {
      return shown + " started (pid " + std::to_string(*pid) +
             ") but has not opened a window yet. When it shows one, choose it with `dev computer window --app " +
             quoted_for_command(shown) + "`.";
    }
    session.sleep(kLaunchWindowPoll);
    Json query = Json::object();
    query["pid"] = *pid;
    auto listed = list_native_windows(live, std::move(query));
    // A listing error ends the wait at once; the app stays started and the target is still the
    // former one.
    if (auto* e = std::get_if<std::string>(&listed)) return *e;
    window = first_usable_window(std::get<std::vector<Json>>(listed));
  }
  if (auto failed = set_native_target(live, *window)) return *failed;
  Json out = Json::object();
  out["app"] = shown;
  // The member is present in every successful reply, as null when the driver gave no bundle ID.
  const Json* bundle = json_member(result, "bundle_id");
  out["bundle_id"] = bundle ? *bundle : Json(nullptr);
  out["pid"] = *pid;
  out["window"] = native_target_json(*window);
  return out;
}

}  // namespace qm::computer
