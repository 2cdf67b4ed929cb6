/*
 * Turns a series of screenshots into a video and small previews by running ffmpeg on numbered PNG
 * files. While a Recording is set on the computer, record_computer_frame writes frames and
 * advances its counters. stop_computer_recording takes the Recording off the computer, assembles
 * and stores the MP4, adds a contact sheet if one can be made, and then removes the frame files.
 * ffmpeg finds the frames by number, so the file names and its input pattern have to agree.
 * make_gif_preview works separately, from the path of a finished video.
 */
#include "computer_host/recording.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "computer_host/backend/helper_process.h"
#include "computer_host/host_tools.h"
#include "computer_host/state_files.h"

namespace qm::computer {

namespace {

constexpr uint64_t kVideoTimeoutSeconds = 90;
constexpr uint64_t kSheetTimeoutSeconds = 30;
constexpr uint64_t kGifTimeoutSeconds = 45;
constexpr const char* kVideoFile = "recording.mp4";
constexpr const char* kSheetFile = "contact-sheet.png";

HelperOutcome run_ffmpeg(const std::string& program, const std::vector<std::string>& args, uint64_t timeout) {
  return run_helper_process({program, args, helper_environment({}), ""}, "", timeout);
}

// Removes what a finished recording wrote into its frame folder, then the
// folder when nothing else is left in it. Failures are ignored.
void remove_recording_files(const Recording& r) {
  // Files are removed by their known names, not by listing the folder, so a file put there by
  // something else survives; rmdir then fails and the folder stays.
  for (uint64_t i = 0; i < r.frame_count; ++i) {
    (void)::unlink(join_path(r.frames_dir, recording_frame_name(i)).c_str());
  }
  (void)::unlink(join_path(r.frames_dir, kVideoFile).c_str());
  // A sheet run that failed may have left part of its file.
  (void)::unlink(join_path(r.frames_dir, kSheetFile).c_str());
  (void)::rmdir(r.frames_dir.c_str());
}

// The contact sheet of the video as a "screenshot" artifact. Nothing when it
// could not be made; the error text when it was made but not stored.
std::optional<std::string> add_contact_sheet(Computer& c, const Recording& r, Json& video, Instant now) {
  auto ffmpeg = find_executable("ffmpeg");
  if (!ffmpeg) return std::nullopt;
  const std::string sheet = join_path(r.frames_dir, kSheetFile);
  auto made = run_ffmpeg(*ffmpeg, contact_sheet_args(join_path(r.frames_dir, kVideoFile), r.frame_count, sheet),
                         kSheetTimeoutSeconds);
  if (made.error) return std::nullopt;
  std::string bytes;
  if (read_file(sheet, bytes) != 0) return std::nullopt;
  auto stored = add_computer_artifact(c, "screenshot", "png", bytes, now);
  if (auto* failed = std::get_if<std::string>(&stored)) return *failed;
  video["contact_sheet"] = std::get<Json>(std::move(stored));
  (void)::unlink(sheet.c_str());
  return std::nullopt;
}

}  // namespace

std::string recording_frame_name(uint64_t index) {
  char name[32];
  // The zero padding to six digits matches the %06d.png pattern in recording_video_args. The
  // buffer fits the largest index: 20 digits, ".png" and the terminator take 25 bytes.
  std::snprintf(name, sizeof name, "%06llu.png", static_cast<unsigned long long>(index));
  return name;
}

std::optional<std::string> record_computer_frame(Computer& c, std::string_view png) {
  if (!c.recording) return std::nullopt;
  Recording& r = *c.recording;
  const Instant now = r.clock();
  // Early frames are dropped, not queued, and count as success. After a frame at 0 ms, one at 499
  // ms is skipped and one at 500 ms is written; skipped frames do not move the starting point.
  if (r.last_frame_at && now - *r.last_frame_at < kRecordingFrameInterval) return std::nullopt;
  if (auto failed = write_private_file_atomically(join_path(r.frames_dir, recording_frame_name(r.frame_count)), png)) {
    return failed;
  }
  // Counting after the write keeps the numbering free of gaps, at which ffmpeg would end the
  // sequence: after a failure the next frame reuses the same name.
  r.frame_count += 1;
  r.byte_count += png.size();
  r.last_frame_at = now;
  return std::nullopt;
}

std::string contact_sheet_interval(uint64_t frame_count) {
  // A frame stands for half a second and the sheet has 12 tiles, so 120 frames make 60 s and 60 /
  // 12 = 5 s between tiles. Up to 12 frames the floor of 0.5 s holds, because closer tiles would
  // repeat frames.
  const double interval = std::max(static_cast<double>(frame_count) * 0.5 / 12, 0.5);
  // Fixed notation without a precision is the shortest text that reads back
  // as the same double, and never has an exponent.
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, interval, std::chars_format::fixed);
  return std::string(text, ec == std::errc() ? end : text);
}

std::vector<std::string> recording_video_args(const std::string& frames_dir) {
  // Reading two frames a second matches the 500 ms frame interval. The pad filter rounds odd sizes
  // up, since yuv420p in H.264 needs even ones: 1365x767 becomes 1366x768. With +faststart the
  // index goes to the front of the file, so playback can begin before all of it has loaded.
  return {"-v",       "error",   "-nostdin", "-y",       "-framerate",
          "2",        "-i",      join_path(frames_dir, "%06d.png"),
          "-vf",      "pad=ceil(iw/2)*2:ceil(ih/2)*2",
          "-c:v",     "libx264", "-preset",  "fast",     "-crf",
          "26",       "-pix_fmt", "yuv420p", "-movflags", "+faststart",
          join_path(frames_dir, kVideoFile)};
}

std::vector<std::string> contact_sheet_args(const std::string& video, uint64_t frame_count, const std::string& out) {
  // One picture is sampled per interval, scaled to 240 pixels wide in proportion, and tiled into a
  // single 4x3 image.
  return {"-v", "error", "-nostdin", "-y", "-i", video,
          "-vf", "fps=1/" + contact_sheet_interval(frame_count) + ",scale=240:-1,tile=4x3",
          "-frames:v", "1", out};
}

std::vector<std::string> gif_preview_args(const std::string& video, const std::string& out) {
  return {"-v", "error", "-nostdin", "-y", "-i", video, "-t", "15", "-vf", "fps=2,scale=640:-1",
          "-fs", std::to_string(kGifPreviewMaxBytes), out};
}

bool recording_past_limits(const Recording& r, Instant now) {
  // Both comparisons are strict: a count of exactly 120 seconds or 209715200 bytes is still within
  // the limits.
  return whole_seconds_between(r.started_at, now) > kRecordingMaxSeconds || r.byte_count > kRecordingMaxBytes;
}

JsonOutcome stop_computer_recording(Computer& c, Instant now) {
  if (!c.recording) return std::string("No recording is running");
  // From here on the computer is not recording, whatever the outcome.
  const Recording r = *c.recording;
  // `r` is a copy because this reset destroys the original, and the steps below still need its
  // folder and frame count.
  c.recording.reset();
  if (r.frame_count == 0) return std::string("Recording has no frames");
  auto ffmpeg = find_executable("ffmpeg");
  if (!ffmpeg) return std::string("ffmpeg is missing");

  auto assembled = run_ffmpeg(*ffmpeg, recording_video_args(r.frames_dir), kVideoTimeoutSeconds);
  // The frame files are deleted in the last step, so a failure from here on leaves them on disk.
  // The message names the folder because the computer no longer refers to it.
  if (assembled.error) return *assembled.error + "; source frames retained at " + r.frames_dir;
  std::string video_bytes;
  if (int e = read_file(join_path(r.frames_dir, kVideoFile), video_bytes); e != 0) return os_error_text(e);
  auto stored = add_computer_artifact(c, "video", "mp4", video_bytes, now);
  if (auto* failed = std::get_if<std::string>(&stored)) return *failed;
  // The video's memory is given back before ffmpeg runs again; clear alone would keep the
  // capacity.
  video_bytes.clear();
  video_bytes.shrink_to_fit();
  Json video = std::get<Json>(std::move(stored));

  // This has to come before the removal below, since the sheet is made from the MP4 inside the
  // frame folder.
  if (auto failed = add_contact_sheet(c, r, video, now)) return *failed;
  remove_recording_files(r);
  return video;
}

JsonOutcome make_gif_preview(Computer& c, const std::string& video_path, Instant now) {
  const std::string out = join_path(c.state_dir, "preview-" + new_uuid_v4() + ".gif");
  auto ffmpeg = find_executable("ffmpeg");
  if (!ffmpeg) return std::string("ffmpeg is missing");
  auto made = run_ffmpeg(*ffmpeg, gif_preview_args(video_path, out), kGifTimeoutSeconds);
  if (made.error) return *made.error;
  std::string bytes;
  if (int e = read_file(out, bytes); e != 0) return os_error_text(e);
  // The -fs option makes ffmpeg stop writing at about this size without failing, so a file that
  // reached the limit may be cut short and is refused.
  if (bytes.size() >= kGifPreviewMaxBytes) return std::string("GIF preview exceeds 10 MB; use the MP4 original");
  auto stored = add_computer_artifact(c, "gif", "gif", bytes, now);
  if (auto* failed = std::get_if<std::string>(&stored)) return *failed;
  (void)::unlink(out.c_str());
  return stored;
}

}  // namespace qm::computer
