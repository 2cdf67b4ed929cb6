/*
 * Turns a Computer's fields into the status document, stores that document as session.json, and
 * keeps the artifact list, action log and input-mode rules that feed it. computer_input_modes is
 * the common base: the status, the choice of a requested mode and the mode in effect are all
 * derived from it. A new artifact goes to disk first, then into the list, then into a rewritten
 * session.json. The lookups on ComputerHostState take computers_lock themselves; the functions
 * that work on one Computer take no lock.
 */
#include "computer_host/status.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/text.h"
#include "computer_host/host_tools.h"
#include "computer_host/state_files.h"

namespace qm::computer {

namespace {

// Claims at most this many whole seconds old still name a controller.
constexpr uint64_t kControllerShownSeconds = 119;
constexpr size_t kMaxIntentScalars = 500;
constexpr size_t kMaxActionLogEntries = 1000;

bool has_mode(const std::vector<std::string>& modes, const char* mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// A null session is neither RFB nor native, so a stopped computer can be passed without a check.
bool is_rfb(const ComputerBackend* live) { return live && live->kind() == ComputerBackend::Kind::kRfb; }
bool is_native(const ComputerBackend* live) { return live && live->kind() == ComputerBackend::Kind::kNative; }

}  // namespace

// A `now` at or before `since` gives 0, which keeps a negative difference from wrapping to a huge
// unsigned number. Fractions are dropped: 119.9 seconds count as 119.
uint64_t whole_seconds_between(Instant since, Instant now) {
  if (now <= since) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// Copies the handles under the map lock, so the caller can walk the result while the map changes.
// The computers themselves are not locked here.
std::vector<ComputerHandle> ComputerHostState::snapshot() {
  std::lock_guard<std::mutex> guard(computers_lock);
  std::vector<ComputerHandle> out;
  out.reserve(computers.size());
  for (const auto& [id, c] : computers) out.push_back(c);
  return out;
}

// An unknown id gives a null handle, which the caller must test before use.
ComputerHandle ComputerHostState::find(const std::string& id) {
  std::lock_guard<std::mutex> guard(computers_lock);
  auto it = computers.find(id);
  return it == computers.end() ? nullptr : it->second;
}

std::vector<std::string> computer_input_modes(const Computer& computer) {
  if (computer.backend == "native" && !is_rfb(computer.live.get())) return {"background", "foreground"};
  return {"foreground"};
}

std::optional<std::string> live_display_name(const ComputerBackend* live) {
  if (!is_rfb(live)) return std::nullopt;
  return live->display_name();
}

Json computer_status_json(const Computer& c, Instant now) {
  Json s = Json::object();
  s["computer_id"] = c.computer_id;
  s["name"] = c.name;
  s["backend"] = c.backend;
  s["worktree_path"] = c.worktree_path;
  // The order decides which state wins: setup hides everything else, and a paused computer without
  // a live session reads "stopped".
  s["state"] = c.setup ? "setup" : !c.live ? "stopped" : c.paused ? "paused" : "running";
  if (c.setup) {
    Json setup = Json::object();
    setup["stage"] = c.setup->stage;
    setup["message"] = c.setup->message;
    setup["host"] = host_display_name();
    setup["macos"] = false;
    setup["retrying"] = c.live != nullptr;
    s["setup"] = std::move(setup);
  } else {
    s["setup"] = nullptr;
  }
  s["generation"] = c.generation;
  s["width"] = c.width;
  s["height"] = c.height;
  s["frame_number"] = c.frame_number;
  s["frame_at"] = c.frame_at;
  auto display = live_display_name(c.live.get());
  s["display"] = display ? Json(*display) : Json(nullptr);
  // With whole seconds, a claim is shown until just before 120 seconds have passed and reads null
  // from then on. Only the display changes; c.controller is left as it is.
  if (c.controller && whole_seconds_between(c.controller->since, now) <= kControllerShownSeconds) {
    // "viewer:" is the prefix issue_computer_viewer_token gives to the actor of a grant; every
    // other actor is reported as an agent.
    s["controller"] = c.controller->actor.starts_with("viewer:") ? "human" : "agent";
  } else {
    s["controller"] = nullptr;
  }
  s["recording"] = c.recording != nullptr;
  s["artifacts"] = Json::array();
  for (const auto& a : c.artifacts) s["artifacts"].push_back(a);
  s["error"] = c.error ? Json(*c.error) : Json(nullptr);
  s["intent"] = c.intent;
  s["handoff"] = c.handoff;
  if (c.cursor) {
    Json cursor = Json::object();
    cursor["x"] = c.cursor->first;
    cursor["y"] = c.cursor->second;
    s["cursor"] = std::move(cursor);
  } else {
    s["cursor"] = nullptr;
  }
  // Computed once, so the listed modes and the background_input capability below cannot disagree.
  const auto modes = computer_input_modes(c);
  Json input = Json::object();
  input["mode"] = effective_input_mode(c);
  input["modes"] = modes;
  input["sandbox"] = read_computer_sandbox_flag(c.backend);
  if (c.live) {
    input["target"] = c.live->input_target();
    input["notice"] = c.live->input_notice();
  } else {
    // Without a session there is nothing to ask, so a plain desktop target and a null notice keep
    // both fields present for readers.
    Json target = Json::object();
    target["kind"] = "desktop";
    input["target"] = std::move(target);
    input["notice"] = nullptr;
  }
  s["input"] = std::move(input);
  s["coordinate_space"] = "screenshot_pixels";
  Json caps = Json::object();
  // The same condition that gives a computer background input. It also holds for a native computer
  // with no live session, whereas "windows" needs a live native one.
  caps["accessibility"] = c.backend == "native" && !is_rfb(c.live.get());
  caps["screenshots"] = true;
  // The same lookup that start_recording makes before it agrees to record.
  caps["recording"] = find_executable("ffmpeg").has_value();
  caps["recording_fps"] = 2;
  // Either a live native session or an RFB session that names its own display can launch programs.
  caps["launch"] = is_native(c.live.get()) || display.has_value();
  caps["windows"] = is_native(c.live.get());
  caps["background_input"] = has_mode(modes, "background");
  caps["clipboard"] = false;
  caps["full_desktop"] = true;
  s["capabilities"] = std::move(caps);
  return s;
}

std::optional<std::string> write_computer_session_json(const Computer& computer, Instant now) {
  // The replace handler substitutes invalid UTF-8 in any string; the default handler would throw
  // and no session file would be written.
  const std::string text = computer_status_json(computer, now).dump(2, ' ', false,
                                                                    Json::error_handler_t::replace);
  return write_private_file_atomically(join_path(computer.state_dir, "session.json"), text);
}

JsonOutcome add_computer_artifact(Computer& computer, const std::string& kind, const std::string& extension,
                                  std::string_view bytes, Instant now) {
  const std::string id = new_uuid_v4();
  const std::string path = join_path(join_path(computer.state_dir, "artifacts"), id + "." + extension);
  // The file is written before the record exists, so a failed write leaves the list without an
  // entry that points nowhere.
  if (auto failed = write_private_file_atomically(path, bytes)) return *failed;
  Json record = Json::object();
  record["artifact_id"] = id;
  record["kind"] = kind;
  record["path"] = path;
  record["bytes"] = bytes.size();
  record["created_at"] = unix_time_secs();
  record["computer_id"] = computer.computer_id;
  computer.artifacts.push_back(record);
  // An error here is returned although the artifact file and its record are already in place.
  if (auto failed = write_computer_session_json(computer, now)) return *failed;
  return record;
}

// Exactly one of mode and error is set in the result. For "background" the order matters: real
// support wins, then a sandbox quietly gets "foreground", and only then does the backend choose
// the error text. With no support and the sandbox flag set, a request for "background" therefore
// succeeds as "foreground".
InputModeChoice resolve_input_mode(const std::string& backend, bool background_supported, bool sandbox,
                                   const std::string& requested) {
  if (requested == "background") {
    if (background_supported) return {"background", std::nullopt};
    if (sandbox) return {"foreground", std::nullopt};
    if (backend != "native") {
      return {std::nullopt,
              "This computer has no background input: it is a VNC screen, where input always reaches whoever is "
              "at it. Use foreground input."};
    }
    return {std::nullopt, "This computer has no background input: it shows " + host_display_name() +
                              "'s screen through Screen Sharing, where input always reaches whoever is at the Mac. "
                              "Use foreground input."};
  }
  if (requested == "foreground") return {"foreground", std::nullopt};
  return {std::nullopt, "Input mode must be background or foreground"};
}

InputModeChoice choose_input_mode(const Computer& computer, const std::string& requested) {
  return resolve_input_mode(computer.backend, has_mode(computer_input_modes(computer), "background"),
                            read_computer_sandbox_flag(computer.backend), requested);
}

// Any stored value other than "foreground" means background where possible. A native computer
// drops to foreground while an RFB session is live and returns to background afterwards, because
// the stored mode is not touched.
std::string effective_input_mode(const Computer& computer) {
  if (computer.input_mode == "foreground") return "foreground";
  return has_mode(computer_input_modes(computer), "background") ? "background" : "foreground";
}

std::string cut_intent(std::string text) {
  size_t scalars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A scalar starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && scalars++ == kMaxIntentScalars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

void append_action_log(Computer& computer, Json entry) {
  computer.action_log.push_back(std::move(entry));
  if (computer.action_log.size() > kMaxActionLogEntries) {
    // Keeps the last 1,000 entries; at 1,001 this removes just the oldest. The size check above
    // keeps the subtraction inside the vector.
    computer.action_log.erase(computer.action_log.begin(),
                              computer.action_log.end() - static_cast<long>(kMaxActionLogEntries));
  }
}

// Setup is tested first, so a computer that has no session yet reports its setup stage and not
// that it stopped.
std::optional<std::string> computer_unavailable_reason(const Computer& computer) {
  if (computer.setup) {
    return "Computer setup is pending (" + computer.setup->stage + "): " + computer.setup->message;
  }
  if (!computer.live) return std::string("Computer has stopped");
  return std::nullopt;
}

std::optional<ComputerSetup> setup_from_note(std::string_view note, const std::string& stage,
                                             std::string_view prefix) {
  // This check also keeps the substr below in range. A note equal to the prefix gives a setup with
  // an empty message.
  if (!note.starts_with(prefix)) return std::nullopt;
  return ComputerSetup{stage, std::string(trim_ascii(note.substr(prefix.size())))};
}

}  // namespace qm::computer
