// windows, window and launch: what input reaches, and programs started on a
// computer. A Mac's windows and apps belong to its native session; an RFB
// screen has no windows, and only a managed Linux desktop launches programs.
#include <cstdlib>

#include "base/log.h"
#include "base/process.h"
#include "base/paths.h"
#include "computer_host/backend/helper_process.h"
#include "computer_host/capture.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/native_session.h"
#include "computer_host/native/native_windows.h"
#include "computer_host/status.h"
#include "computer_host/verbs.h"

namespace qm::computer {

namespace {

bool is_rfb(const Computer& c) { return c.live && c.live->kind() == ComputerBackend::Kind::kRfb; }

// Starts `words` (program first, looked up on the host's PATH) on `display`
// in `folder`, with null standard streams and none of the host's other
// descriptors, and hands it to a reaper: the program belongs to the desktop,
// not to the computer.
std::variant<pid_t, std::string> start_desktop_program(const std::vector<std::string>& words,
                                                       const std::string& display,
                                                       const std::optional<std::string>& xauthority,
                                                       const std::string& folder) {
  SpawnSpec spec;
  spec.program = words.front();
  spec.argv = words;
  spec.env = desktop_program_environment(display, xauthority);
  const char* path = std::getenv("PATH");
  spec.search_path = path ? path : "";
  spec.working_dir = folder;
  spec.only_standard_fds = true;
  int e = 0;
  auto pid = spawn_process(spec, &e);
  if (!pid) return os_error_text(e);
  reap_child_in_background(*pid);
  return *pid;
}

// The target that `window` asks for; the error text or nullopt.
std::optional<std::string> choose_window(const VerbCall& call, ComputerBackend& live) {
  const Json& options = call.command.options;
  if (!call.command.positional.empty() && call.command.positional[0] == "desktop") {
    return set_native_target(live, DesktopTarget{});
  }
  if (auto id = json_u64(options, "window")) {
    Json query = Json::object();
    if (auto pid = json_u64(options, "pid")) query["pid"] = *pid;
    auto listed = list_native_windows(live, std::move(query));
    if (auto* e = std::get_if<std::string>(&listed)) return *e;
    for (const Json& w : std::get<std::vector<Json>>(listed)) {
      auto record = parse_window_record(w);
      if (record && record->window_id == *id) return set_native_target(live, *record);
    }
    return "No window " + std::to_string(*id) + " is open. List current windows with `dev computer windows`.";
  }
  if (const Json* app = json_member(options, "app"); app && app->is_string()) {
    auto found = target_app_window(live, app->get<std::string>(), false);
    if (auto* e = std::get_if<std::string>(&found)) return *e;
    return std::nullopt;
  }
  return std::string("window needs --app NAME, --window WINDOW_ID (see windows), or desktop");
}

// launch on a native session, after the input check: the app from --app or
// the first word, the other words as files (joined to the worktree root
// unless absolute) or URLs.
JsonOutcome launch_on_mac(VerbCall& call) {
  Computer& c = call.computer();
  std::vector<std::string> words = call.command.positional;
  std::string app = json_string_or(call.command.options, "app");
  if (!json_member(call.command.options, "app") && !words.empty()) {
    app = words.front();
    words.erase(words.begin());
  }
  if (app.empty()) return std::string("launch needs an app: dev computer launch --app NAME");
  for (std::string& w : words) {
    if (w.find("://") == std::string::npos && !w.starts_with("/")) w = join_path(call.worktree_root, w);
  }
  auto launched = launch_native_app(*c.live, app, words);
  if (auto* e = std::get_if<std::string>(&launched)) return *e;
  c.generation += 1;
  auto shot = screenshot_with_artifact(c, call.now);
  if (auto* e = std::get_if<std::string>(&shot)) return *e;
  Json out = std::get<Json>(std::move(shot));
  out["launched"] = std::get<Json>(std::move(launched));
  return out;
}

}  // namespace

JsonOutcome verb_windows(VerbCall& call) {
  Computer& c = call.computer();
  if (auto reason = computer_unavailable_reason(c)) return *reason;
  if (is_rfb(c)) return std::string("This computer shows one screen; windows are listed on a Mac through CuaDriver");
  Json query = Json::object();
  if (const Json* app = json_member(call.command.options, "app"); app && app->is_string()) query["app"] = *app;
  auto listed = list_native_windows(*c.live, std::move(query));
  if (auto* e = std::get_if<std::string>(&listed)) return *e;
  Json entries = Json::array();
  for (const Json& w : std::get<std::vector<Json>>(listed)) entries.push_back(window_list_entry(w));
  Json out = computer_status_json(c, call.now);
  out["windows"] = std::move(entries);
  return out;
}

JsonOutcome verb_window(VerbCall& call) {
  Computer& c = call.computer();
  // With the computer's own generation only setup, pause, hand-off and
  // another participant's claim can refuse; the check claims control.
  if (auto refused = check_computer_input_allowed(c, call.actor, c.generation, call.now)) return *refused;
  if (is_rfb(c)) return std::string("This computer shows one screen; choosing a window needs a Mac through CuaDriver");
  if (!c.live) return std::string("Computer has stopped");
  if (auto failed = choose_window(call, *c.live)) return *failed;
  c.generation += 1;
  return screenshot_with_artifact(c, call.now);
}

JsonOutcome verb_launch(VerbCall& call) {
  Computer& c = call.computer();
  if (auto refused =
          check_computer_input_allowed(c, call.actor, json_u64(call.command.options, "generation"), call.now)) {
    return *refused;
  }
  if (as_native_session(c.live.get())) return launch_on_mac(call);
  if (!is_rfb(c)) return std::string("Computer has stopped");
  const auto display = c.live->display_name();
  if (!display) {
    return std::string(
        "launch -- PROGRAM runs programs on managed Linux desktops. On a Mac, start an app in the background with "
        "launch --app NAME.");
  }
  if (call.command.positional.empty()) return std::string("launch needs a program after --");
  auto started = start_desktop_program(call.command.positional, *display, c.live->xauthority_path(),
                                       call.worktree_root);
  if (auto* failed = std::get_if<std::string>(&started)) return *failed;
  Json out = Json::object();
  out["display"] = *display;
  out["pid"] = std::get<pid_t>(started);
  return out;
}

}  // namespace qm::computer
