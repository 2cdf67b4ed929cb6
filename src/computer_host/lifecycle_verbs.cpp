// help, unlock, list, open, status, stop, mode, screen-sharing, permissions.
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/text.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/backend/desktop_tools.h"
#include "computer_host/backend_start.h"
#include "computer_host/capture.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/native_session.h"
#include "computer_host/native/native_windows.h"
#include "computer_host/recording.h"
#include "computer_host/state_files.h"
#include "computer_host/verbs.h"
#include "computer_host/viewer/grants.h"

namespace qm::computer {

namespace {

// Checked in verb_open over the computers of all worktrees together, not for each worktree.
constexpr size_t kMaxLiveComputers = 16;

std::string default_computer_name(const std::string& backend) {
  const std::string host = host_display_name();
  if (backend == "native") return host + " desktop";
  if (backend == "desktop") return "Linux desktop on " + host;
  return "VNC desktop on " + host;
}

std::string desktop_installing_message() {
  return "Installing the desktop tools on " + host_display_name() +
         " (TigerVNC, Openbox, xterm, ffmpeg). The first time takes a minute or two.";
}

// The first live computer of the Mac itself (with the map lock held).
ComputerHandle first_live_native(ComputerHostState& state) {
  // Each record's lock is taken under the map lock and dropped again before returning, so the
  // caller must lock the record itself and, by keeping the map lock, stops another open from
  // coming between.
  for (const auto& [id, c] : state.computers) {
    std::lock_guard<std::mutex> lock(c->lock);
    if (c->backend == "native" && c->is_live()) return c;
  }
  return nullptr;
}

// "open" of the Mac while a computer of it runs: that computer is handed to
// the caller, with the mode and app asked for. Gives the status or the
// error text (with nothing changed by the checks that refuse).
JsonOutcome reuse_native_computer(VerbCall& call, Computer& c, const std::string& app) {
  const Json* mode = json_member(call.command.options, "mode");
  std::optional<std::string> chosen;
  // The mode is only checked here and stored further down, so that a refusal of the mode or of the
  // app leaves the record untouched. A mode that is not a string is ignored.
  if (mode && mode->is_string()) {
    auto choice = choose_input_mode(c, mode->get<std::string>());
    if (choice.error) return *choice.error;
    chosen = choice.mode;
  }
  // Offering the "background" mode serves as the sign that this session can aim at a window.
  const auto modes = computer_input_modes(c);
  if (!app.empty() && std::find(modes.begin(), modes.end(), "background") == modes.end()) {
    return std::string("This Mac is shown through Screen Sharing, which has no windows to choose; --app needs CuaDriver");
  }
  // Handing the Mac to another worktree drops what belonged to the previous one: owner, controller
  // and input mode. The raised generation marks the change. A caller from the same worktree keeps
  // all of these.
  if (c.worktree_path != call.worktree_root) {
    c.worktree_path = call.worktree_root;
    c.owner = call.actor;
    c.controller.reset();
    c.generation += 1;
    c.input_mode = "background";
    // A session without a native target is treated as aiming at the desktop, so only a chosen
    // DriverWindow is replaced.
    if (c.live && std::holds_alternative<DriverWindow>(native_target_of(*c.live).value_or(DesktopTarget{}))) {
      (void)set_native_target(*c.live, DesktopTarget{});
    }
  }
  // Must follow the handover, which resets the mode to "background"; the mode asked for then wins.
  if (chosen) c.input_mode = *chosen;
  if (!app.empty() && as_native_session(c.live.get())) {
    if (auto failed = set_native_target(*c.live, AppTarget{app})) return *failed;
    // Choosing an app raises the generation again, so a handover that also names an app takes it
    // from 7 to 9.
    c.generation += 1;
  }
  c.paused = false;
  c.last_activity = call.state.now();
  // The session file and the status below use the same instant, so they agree on the last
  // activity.
  if (auto failed = write_computer_session_json(c, c.last_activity)) return *failed;
  return computer_status_json(c, c.last_activity);
}

// The answer of "open": the status with "viewer" = a new grant.
JsonOutcome with_viewer_grant(VerbCall& call, const ComputerHandle& handle, Json status) {
  // The grant is issued for this computer and the caller's worktree. verb_open has released both
  // the map lock and the record lock by this point.
  auto grant = issue_computer_viewer_token(call.state, handle->computer_id, call.worktree_root);
  if (auto* failed = std::get_if<std::string>(&grant)) return *failed;
  status["viewer"] = std::get<Json>(std::move(grant));
  return status;
}

}  // namespace

JsonOutcome verb_help(VerbCall&) {
  Json out = Json::object();
  out["usage"] = kComputerUsage;
  return out;
}

JsonOutcome verb_unlock(VerbCall&) {
  return std::string("unlock_unavailable: Only a Mac's lock screen can be unlocked.");
}

JsonOutcome verb_list(VerbCall& call) {
  Json list = Json::array();
  std::lock_guard<std::mutex> guard(call.state.computers_lock);
  for (const auto& [id, c] : call.state.computers) {
    std::lock_guard<std::mutex> lock(c->lock);
    // Computers of other worktrees are left out silently, even though the map holds them all.
    if (c->worktree_path == call.worktree_root) list.push_back(computer_status_json(*c, call.state.now()));
  }
  Json out = Json::object();
  out["computers"] = std::move(list);
  return out;
}

JsonOutcome verb_open(VerbCall& call) {
  const Json& options = call.command.options;
  const std::string backend = json_string_or(options, "backend", "desktop");
  if (backend != "native" && backend != "desktop" && backend != "vnc") {
    return std::string("Backend must be native, desktop, or vnc");
  }
  std::string input_mode = "background";
  // No record exists yet, so the mode is resolved from the backend and the sandbox flag, where
  // verb_mode can use the computer itself. Doing it this early means a bad mode creates no
  // folders.
  if (const Json* mode = json_member(options, "mode"); mode && mode->is_string()) {
    auto chosen = resolve_input_mode(backend, backend == "native", read_computer_sandbox_flag(backend),
                                     mode->get<std::string>());
    if (chosen.error) return *chosen.error;
    input_mode = *chosen.mode;
  }
  // Trimmed first, so an app name of blanks counts as none given.
  const std::string app(trim_ascii(json_string_or(options, "app")));
  if (!app.empty() && backend != "native") {
    return std::string("--app chooses a window on a Mac; on Linux, start programs with launch -- PROGRAM");
  }
  const Json* given_name = json_member(options, "name");
  const std::string name =
      given_name && given_name->is_string() ? given_name->get<std::string>() : default_computer_name(backend);

  // A desktop whose tools are missing starts in setup; the backend-start
  // thread installs them and opens it.
  const bool in_setup = backend == "desktop" && !detect_desktop_tools().empty();

  // Declared outside the locked block because the setup start and the viewer grant need them
  // afterwards. It also keeps the record, and the mutex inside it, alive until the lock on it is
  // released when an error returns early.
  ComputerHandle handle;
  Json status;
  {
    // Held across the start (or a reuse), so two opens never pass the limit
    // together.
    std::unique_lock<std::mutex> guard(call.state.computers_lock);
    // A running Mac computer is reused instead of a second one being opened. It keeps its name,
    // and the limit below does not apply since nothing is added.
    if (backend == "native") {
      if (ComputerHandle mac = first_live_native(call.state)) {
        JsonOutcome reused;
        {
          std::lock_guard<std::mutex> lock(mac->lock);
          reused = reuse_native_computer(call, *mac, app);
        }
        // The record's lock ended with its block; the map lock goes here, so the grant is issued
        // with neither held, as for a new computer.
        guard.unlock();
        if (auto* failed = std::get_if<std::string>(&reused)) return *failed;
        return with_viewer_grant(call, mac, std::get<Json>(std::move(reused)));
      }
    }
    // Stopped records stay in the map but do not count. With 15 live computers a sixteenth may
    // open; with 16 the request is refused.
    size_t live = 0;
    for (const auto& [id, c] : call.state.computers) {
      std::lock_guard<std::mutex> lock(c->lock);
      if (c->is_live()) ++live;
    }
    if (live >= kMaxLiveComputers) return std::string("Computer limit reached; stop an unused session");

    const std::string id = new_uuid_v4();
    const std::string state_dir = join_path(join_path(call.state.home, "sessions"), id);
    const std::string artifacts_dir = join_path(state_dir, "artifacts");
    // The outer folder comes first because the artifacts folder lies inside it:
    // sessions/<id>/artifacts under the home folder.
    if (auto failed = ensure_private_state_dir(state_dir)) return *failed;
    if (auto failed = ensure_private_state_dir(artifacts_dir)) return *failed;

    std::unique_ptr<ComputerBackend> session;
    // In setup the session pointer stays null for now, and a record without a session is what goes
    // into the map.
    if (!in_setup) {
      auto opened = open_computer_backend(backend, options, state_dir, call.worktree_root);
      // The folders are removed from the inside out, since rmdir refuses a folder that still has
      // something in it.
      if (auto* failed = std::get_if<std::string>(&opened)) {
        // Only empty folders go; files the backend wrote keep theirs.
        (void)::rmdir(artifacts_dir.c_str());
        (void)::rmdir(state_dir.c_str());
        return *failed;
      }
      session = std::get<std::unique_ptr<ComputerBackend>>(std::move(opened));
    }

    handle = std::make_shared<Computer>();
    Computer& c = *handle;
    c.computer_id = id;
    c.name = name;
    c.worktree_path = call.worktree_root;
    c.owner = call.actor;
    c.backend = backend;
    c.state_dir = state_dir;
    c.input_mode = input_mode;
    c.live = std::move(session);
    c.last_activity = call.state.now();
    if (in_setup) c.setup = ComputerSetup{"installing", desktop_installing_message()};
    // Nobody else can see the record yet; its lock keeps the rule of the
    // functions that expect it held.
    std::lock_guard<std::mutex> lock(c.lock);
    // A computer in setup has no session to finish opening, so only its session file is written;
    // an opened one goes through finish_backend_open.
    if (in_setup) {
      if (auto failed = write_computer_session_json(c, c.last_activity)) return *failed;
    } else if (auto failed = finish_backend_open(c, c.last_activity)) {
      return *failed;
    }
    status = computer_status_json(c, call.state.now());
    // The record enters the map last. Every failure above returns before this, so the map never
    // receives a computer whose opening failed.
    call.state.computers[id] = handle;
  }
  // Started once the locks are released and the record is in the map. The status was built
  // earlier, so the reply shows the record as it stood before the thread began.
  if (in_setup) start_computer_backend(handle, options, call.worktree_root, call.state.now);
  return with_viewer_grant(call, handle, std::move(status));
}

// A failing screenshot does not fail the request; the status is returned either way.
JsonOutcome verb_status(VerbCall& call) {
  Computer& c = call.computer();
  // Lets a computer in setup whose session already runs move on.
  if (c.setup && c.live) (void)take_computer_screenshot(c);
  return computer_status_json(c, call.now);
}

// The recording is finished while the session still exists, and only then is the session released.
// An error from the recording is kept in the record's error field instead of being returned.
JsonOutcome verb_stop(VerbCall& call) {
  Computer& c = call.computer();
  // A recording that cannot be finished does not hold the stop back.
  if (c.recording) {
    auto finished = stop_computer_recording(c, call.now);
    if (auto* failed = std::get_if<std::string>(&finished)) c.error = *failed;
  }
  // Only the session goes. The record stays in the map, so verb_list can still show the computer
  // as stopped.
  c.live.reset();
  c.setup.reset();
  c.controller.reset();
  c.generation += 1;
  // If this write fails the caller gets an error, but the computer in memory is already stopped.
  if (auto failed = write_computer_session_json(c, call.now)) return *failed;
  return computer_status_json(c, call.now);
}

}  // namespace qm::computer

namespace qm::computer {

namespace {

// Counted in bytes, so characters outside ASCII use up more than one each.
constexpr size_t kMaxScreenSharingPassword = 256;

// The person-facing text of a failed connection to a Mac's Screen Sharing.
std::string screen_sharing_failure(const std::string& error) {
  // The cases are told apart by phrases in the connection error, so rewording those errors changes
  // which advice the person sees.
  const std::string host = host_display_name();
  if (error.starts_with("Cannot reach")) {
    return "Screen Sharing is off on " + host + ". Turn it on in System Settings → General → Sharing on " + host +
           ", then try again.";
  }
  if (error.find("needs password") != std::string::npos ||
      error.find("Unsupported VNC authentication") != std::string::npos) {
    return host + "’s Screen Sharing does not accept a VNC password. In System Settings → General → Sharing on " +
           host +
           ", click the info button next to Screen Sharing and turn on “VNC viewers may control screen with "
           "password”.";
  }
  // Any other error is passed on with its own text, which leaves only a refused password for the
  // last return.
  if (error.find("authentication failed") == std::string::npos) {
    return "Could not connect to " + host + "’s Screen Sharing: " + error;
  }
  return "That password did not work. Use the password set for VNC viewers in " + host +
         "’s Screen Sharing settings.";
}

}  // namespace

JsonOutcome verb_mode(VerbCall& call) {
  Computer& c = call.computer();
  // Without a word the verb only reports, and changes nothing.
  if (call.command.positional.empty()) return computer_status_json(c, call.now);
  auto chosen = choose_input_mode(c, call.command.positional[0]);
  if (chosen.error) return *chosen.error;
  // Asking for the mode already in use adds no log entry.
  if (*chosen.mode != c.input_mode) {
    c.input_mode = *chosen.mode;
    Json entry = Json::object();
    entry["at"] = unix_time_secs();
    entry["type"] = "mode";
    entry["mode"] = c.input_mode;
    entry["intent"] = c.intent;
    entry["actor"] = call.from_viewer() ? "human" : "agent";
    append_action_log(c, std::move(entry));
  }
  return computer_status_json(c, call.now);
}

JsonOutcome verb_screen_sharing(VerbCall& call) {
  Computer& c = call.computer();
  // A successful connection clears the setup, so a second call after it is refused here.
  if (c.backend != "native" || !c.setup) {
    return std::string("Screen Sharing replaces the Mac desktop's setup; this computer is not waiting for it");
  }
  // The password is read from the request's parameters, not from the command's options.
  const Json* given = json_member(call.params, "password");
  if (!given || !given->is_string() || given->get_ref<const std::string&>().empty() ||
      given->get_ref<const std::string&>().size() > kMaxScreenSharingPassword) {
    return std::string("Enter the Screen Sharing password");
  }
  // The password lives only for this connection attempt.
  std::string password = given->get<std::string>();
  auto connected = connect_vnc(call.state.screen_sharing_port, password);
  // Wiped before the result is looked at, so success and failure both pass through it. A plain
  // memset could be optimised away because the string is not read again.
  OPENSSL_cleanse(password.data(), password.size());
  // Returning here leaves the setup in place, so the person can try again with another password.
  if (auto* e = std::get_if<std::string>(&connected)) return screen_sharing_failure(*e);
  c.live = std::make_unique<RfbBackend>(std::get<std::unique_ptr<VncConnection>>(std::move(connected)),
                                        std::vector<pid_t>{}, std::nullopt, std::nullopt);
  // The computer now runs on a different session, so the setup ends, the former controller is
  // dropped and the generation goes up.
  c.setup.reset();
  c.controller.reset();
  c.generation += 1;
  // From here on an error is returned with the new session already in place and the setup cleared.
  if (auto failed = take_computer_screenshot(c)) return *failed;
  if (auto failed = write_computer_session_json(c, call.now)) return *failed;
  return computer_status_json(c, call.now);
}

// Each path returns a refusal, and the checks choose the most fitting reason. A computer counts as
// stopped only when it has neither setup nor session, so one still in setup without a session
// skips the RFB test and gets the last answer.
JsonOutcome verb_permissions(VerbCall& call) {
  const Computer& c = call.computer();
  if (call.command.positional.empty()) return std::string("Choose a permission to configure");
  if (!c.setup && !c.live) return std::string("Computer has stopped");
  if (c.live && c.live->kind() == ComputerBackend::Kind::kRfb) {
    return std::string("Permission setup is only available for native macOS computers");
  }
  return std::string("macOS permission setup is not available on this host");
}

}  // namespace qm::computer
