/*
 * Fetches a frame from whichever backend is live, validates it and stores it in the computer, or
 * turns the failure into state a viewer can show. take_computer_screenshot is the central step;
 * the artifact and backend-open functions build on it. `generation` rises when the target, the
 * frame size or the setup state changes, whereas `frame_number` rises with each stored frame.
 */
#include "computer_host/capture.h"

#include <cstring>

#include "base/text.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/native_capture.h"
#include "computer_host/native/native_windows.h"
#include "computer_host/recording.h"
#include "computer_host/status.h"

namespace qm::computer {

namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::string_view kTargetUnavailable = "target_unavailable:";

// Reads a big-endian number: 00 00 05 A0 gives 1440. The caller must make sure four bytes exist at
// `offset`. The casts come before the shifts because a byte of 128 or more shifted by 24 would not
// fit in an int.
uint32_t be32_at(std::string_view bytes, size_t offset) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The setup a native computer enters for capture error `error`.
ComputerSetup native_setup_for(const std::string& error) {
  const std::string host = host_display_name();
  // This marker may stand anywhere in the text, while the others must begin it, so it is tested
  // first.
  if (error.find("permissions_pending:") != std::string::npos) {
    return {"permissions", "Allow CuaDriver in System Settings → Privacy & Security → Accessibility and Screen "
                           "Recording on " + host +
                               ". If macOS offers Quit & Reopen, either choice works. This tab shows the desktop as "
                               "soon as both are allowed."};
  }
  if (error.starts_with("native_locked:")) {
    return {"locked", host + "'s screen is locked, or another user's session is showing. Unlock it; this tab shows "
                             "the desktop as soon as it is."};
  }
  for (const auto& [prefix, stage] : {std::pair{"native_starting:", "starting"}, std::pair{"native_session:", "session"},
                                      std::pair{"native_consent:", "consent"}}) {
    if (auto setup = setup_from_note(error, stage, prefix)) return *setup;
  }
  // An unrecognised error is shown unchanged under the "error" stage.
  return {"error", error};
}

}  // namespace

std::optional<std::string> capture_computer_frame(ComputerBackend& live, bool allow_retarget, std::string* png) {
  if (auto* rfb = dynamic_cast<RfbBackend*>(&live)) return read_vnc_frame(rfb->connection(), png);
  if (NativeSession* native = as_native_session(&live)) return capture_native_frame(*native, allow_retarget, png);
  return std::string("Computer has no frame source");
}

// A PNG starts with 8 signature bytes, then the IHDR chunk's 4-byte length and 4-byte type, which
// puts the width at offset 16 and the height at 20. Hence the minimum of 24 bytes. The outputs are
// written only on success.
std::optional<std::string> check_frame_png(std::string_view png, uint32_t* width, uint32_t* height) {
  if (png.size() < 24 || png.size() > kMaxFramePngBytes || std::memcmp(png.data(), kPngSignature, 8) != 0) {
    return std::string("Driver returned an invalid or oversized PNG");
  }
  const uint32_t w = be32_at(png, 16), h = be32_at(png, 20);
  if (w < 1 || w > kMaxFrameSide || h < 1 || h > kMaxFrameSide) return std::string("Screenshot dimensions exceed limits");
  *width = w;
  *height = h;
  return std::nullopt;
}

std::optional<std::string> take_computer_screenshot(Computer& c) {
  if (!c.live) return std::string("Computer has stopped");
  // A capture may find, replace or give up a native session's window.
  const auto target_before = computer_target(c);
  std::string frame;
  std::optional<std::string> failed = capture_computer_frame(*c.live, true, &frame);
  // Compared before the outcome is examined, so a failed capture that changed the target still
  // raises the generation.
  if (computer_target(c) != target_before) c.generation += 1;
  uint32_t width = 0, height = 0;
  if (!failed) {
    // A refused frame leaves the stored one and the counters as they were.
    if (auto bad = check_frame_png(frame, &width, &height)) return bad;
    // A first 1440×900 frame on a computer with size 0×0 raises the generation once; further
    // frames of that size do not.
    if (width != c.width || height != c.height) c.generation += 1;
    c.width = width;
    c.height = height;
    c.frame_png = std::move(frame);
    c.frame_number += 1;
    c.frame_at = unix_time_secs();
    c.error.reset();
    c.setup.reset();
    // The frame stays stored even when the recording cannot take it.
    return record_computer_frame(c, c.frame_png);
  }
  std::string& text = *failed;
  if (std::string_view(text).starts_with(kTargetUnavailable)) {
    std::string rest(trim_ascii(std::string_view(text).substr(kTargetUnavailable.size())));
    // A lost target is reported without its prefix, so "target_unavailable: window closed" becomes
    // "window closed". The stored frame and any setup stay as they are.
    c.error = rest;
    return rest;
  }
  if (c.backend == "native" && c.live) {
    // The setup card replaces a stale picture until the driver answers.
    if (!c.setup) c.generation += 1;
    c.setup = native_setup_for(text);
    // The controller is dropped along with the picture, so control does not carry over into the
    // setup stage.
    c.controller.reset();
    c.frame_png.clear();
    c.error.reset();
    return failed;
  }
  // Other backends keep their last good frame and show the error beside it.
  c.error = text;
  return failed;
}

std::variant<Json, std::string> screenshot_with_artifact(Computer& c, Instant now) {
  if (auto failed = take_computer_screenshot(c)) return *failed;
  // A copy, so the bytes passed on do not alias `c`, which the artifact call may modify.
  const std::string png = c.frame_png;
  // The status is built before the artifact is added, then extended with it. If adding fails, only
  // the error text is returned, though the new frame stays stored in `c`.
  Json status = computer_status_json(c, now);
  auto artifact = add_computer_artifact(c, "screenshot", "png", png, now);
  if (auto* failed = std::get_if<std::string>(&artifact)) return *failed;
  status["artifact"] = std::get<Json>(std::move(artifact));
  return status;
}

// A native computer enters "starting" without a capture; others must deliver a first frame. If
// that fails, session.json is not written here and the caller has to do it.
std::optional<std::string> finish_backend_open(Computer& c, Instant now) {
  if (c.backend == "native") {
    c.setup = ComputerSetup{"starting", "Starting CuaDriver…"};
  } else if (auto failed = take_computer_screenshot(c)) {
    return failed;
  }
  return write_computer_session_json(c, now);
}

}  // namespace qm::computer
