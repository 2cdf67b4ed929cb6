// record, doctor and install.
#include "computer_host/setup_verbs.h"

#include "base/encoding.h"
#include "base/paths.h"
#include "computer_host/backend/desktop_tools.h"
#include "computer_host/capture.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/install_driver.h"
#include "computer_host/recording.h"
#include "computer_host/state_files.h"

namespace qm::computer {

namespace {

// Every refusal comes before anything is created, so a rejected start leaves no folder and no
// recording behind.
JsonOutcome start_recording(VerbCall& call) {
  Computer& c = call.computer();
  if (auto reason = computer_unavailable_reason(c)) return *reason;
  if (c.recording) return std::string("Already recording");
  if (!find_executable("ffmpeg")) return std::string("Recording requires ffmpeg; install it on the execution host");
  // A new UUID for each start keeps the frames of one recording apart from those of earlier ones.
  const std::string frames_dir = join_path(c.state_dir, "frames-" + new_uuid_v4());
  if (auto failed = ensure_private_state_dir(frames_dir)) return *failed;
  auto recording = std::make_shared<Recording>();
  recording->frames_dir = frames_dir;
  recording->clock = call.state.now;
  recording->started_at = recording->clock();
  // Assigned only once it is filled in, because a non-null c.recording is what makes the next
  // start answer "Already recording".
  c.recording = std::move(recording);
  // The first frame; the recording stays started when it fails.
  if (auto failed = take_computer_screenshot(c)) return *failed;
  return computer_status_json(c, call.now);
}

// Searches from the back because add_computer_artifact appends, so the first video met is the
// newest. If that one has no string path the search ends there and does not fall back to an older
// video.
JsonOutcome preview_newest_video(VerbCall& call) {
  Computer& c = call.computer();
  for (auto it = c.artifacts.rbegin(); it != c.artifacts.rend(); ++it) {
    if (json_string_or(*it, "kind") != "video") continue;
    const Json* path = json_member(*it, "path");
    if (!path || !path->is_string()) break;
    return make_gif_preview(c, path->get<std::string>(), call.now);
  }
  return std::string("Record a video first");
}

}  // namespace

// Only the first word counts. With no word at all the empty string matches nothing and ends in the
// usage error.
JsonOutcome verb_record(VerbCall& call) {
  const auto& words = call.command.positional;
  const std::string word = words.empty() ? std::string() : words[0];
  if (word == "start") return start_recording(call);
  if (word == "stop") return stop_computer_recording(call.computer(), call.now);
  if (word == "gif") return preview_newest_video(call);
  return std::string("record needs start, stop, or gif");
}

JsonOutcome verb_doctor(VerbCall& call) { return computer_doctor_report(call.state.home); }

JsonOutcome verb_install(VerbCall& call) {
  const auto& words = call.command.positional;
  const std::string word = words.empty() ? std::string() : words[0];
  if (word == "desktop") {
    auto installed = provision_linux_desktop();
    // The string alternative is the error text and has to be ruled out first, since std::get<Json>
    // would throw on it.
    if (auto* failed = std::get_if<std::string>(&installed)) return *failed;
    Json result = std::get<Json>(std::move(installed));
    // Runs after provisioning, so the report describes the host as the installation left it.
    result["doctor"] = computer_doctor_report(call.state.home);
    return result;
  }
  if (word == "native") return install_native_driver(call.state.home);
  return std::string("install needs native or desktop");
}

}  // namespace qm::computer
