#include "computer_host/capture.h"

#include <cstring>

#include "base/text.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/host_tools.h"
#include "computer_host/status.h"

namespace qm::computer {

namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::string_view kTargetUnavailable = "target_unavailable:";

uint32_t be32_at(std::string_view bytes, size_t offset) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

std::optional<std::string> capture_computer_frame(ComputerBackend& live, bool, std::string* png) {
  if (auto* rfb = dynamic_cast<RfbBackend*>(&live)) return read_vnc_frame(rfb->connection(), png);
  // Native sessions are never opened by this host.
  return std::string("On Linux, computer use runs in a virtual desktop. Run dev computer open without --backend.");
}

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
  // An RFB session has no target that a capture could move.
  std::string frame;
  std::optional<std::string> failed = capture_computer_frame(*c.live, true, &frame);
  uint32_t width = 0, height = 0;
  if (!failed) {
    // A refused frame leaves the stored one and the counters as they were.
    if (auto bad = check_frame_png(frame, &width, &height)) return bad;
    if (width != c.width || height != c.height) c.generation += 1;
    c.width = width;
    c.height = height;
    c.frame_png = std::move(frame);
    c.frame_number += 1;
    c.frame_at = unix_time_secs();
    c.error.reset();
    c.setup.reset();
    return std::nullopt;
  }
  std::string& text = *failed;
  if (std::string_view(text).starts_with(kTargetUnavailable)) {
    std::string rest(trim_ascii(std::string_view(text).substr(kTargetUnavailable.size())));
    c.error = rest;
    return rest;
  }
  c.error = text;
  return failed;
}

std::variant<Json, std::string> screenshot_with_artifact(Computer& c, Instant now) {
  if (auto failed = take_computer_screenshot(c)) return *failed;
  const std::string png = c.frame_png;
  Json status = computer_status_json(c, now);
  auto artifact = add_computer_artifact(c, "screenshot", "png", png, now);
  if (auto* failed = std::get_if<std::string>(&artifact)) return *failed;
  status["artifact"] = std::get<Json>(std::move(artifact));
  return status;
}

std::optional<std::string> finish_backend_open(Computer& c, Instant now) {
  if (c.backend == "native") {
    c.setup = ComputerSetup{"starting", "Starting CuaDriver…"};
  } else if (auto failed = take_computer_screenshot(c)) {
    return failed;
  }
  return write_computer_session_json(c, now);
}

}  // namespace qm::computer
