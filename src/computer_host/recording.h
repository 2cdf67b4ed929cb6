// Recordings of a computer's screen: numbered PNG frames written while the
// recording runs (at most one every 500 ms), assembled by ffmpeg into an
// H.264 MP4 with a contact sheet when it ends, and a GIF preview on request.
// Every function here runs with the computer's lock held by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer_host/computer.h"
#include "computer_host/status.h"

namespace qm::computer {

inline constexpr auto kRecordingFrameInterval = std::chrono::milliseconds(500);
// Housekeeping ends a recording past either limit.
inline constexpr uint64_t kRecordingMaxSeconds = 120;
inline constexpr uint64_t kRecordingMaxBytes = 200ull * 1024 * 1024;
inline constexpr uint64_t kGifPreviewMaxBytes = 10000000;

struct Recording {
  std::string frames_dir;  // "frames-<uuid>" inside the computer's state_dir
  Instant started_at;
  std::optional<Instant> last_frame_at;  // none before the first frame file
  uint64_t frame_count = 0;              // frame files written; the next file's index
  uint64_t byte_count = 0;               // their total size
  // The clock of the frame interval: the host's clock, which tests replace.
  std::function<Instant()> clock = [] { return Clock::now(); };
};

// "000042.png": the file name of frame `index`.
std::string recording_frame_name(uint64_t index);

// The frame rule of every stored screenshot: while `computer` records and
// the last frame file is none or 500 ms old, `png` becomes the next frame
// file. A failed write is the error and moves no counter.
std::optional<std::string> record_computer_frame(Computer& computer, std::string_view png);

// The seconds between contact-sheet tiles of a recording of `frame_count`
// frames, in its shortest round-trip decimal without exponent ("0.5", "1",
// "0.8333333333333334").
std::string contact_sheet_interval(uint64_t frame_count);

// The ffmpeg argument lists of the video, its contact sheet and a GIF preview.
std::vector<std::string> recording_video_args(const std::string& frames_dir);
std::vector<std::string> contact_sheet_args(const std::string& video, uint64_t frame_count, const std::string& out);
std::vector<std::string> gif_preview_args(const std::string& video, const std::string& out);

// More than 120 s since it started, or more than 200 MiB of frames.
bool recording_past_limits(const Recording& recording, Instant now);

// Ends the recording whatever the outcome: the "video" artifact's record,
// with "contact_sheet" = the sheet's "screenshot" artifact record when the
// sheet was made, or the error text.
JsonOutcome stop_computer_recording(Computer& computer, Instant now);

// A GIF preview of the video at `video_path` as a "gif" artifact: its record
// or the error text.
JsonOutcome make_gif_preview(Computer& computer, const std::string& video_path, Instant now);

}  // namespace qm::computer
