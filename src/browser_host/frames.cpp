/*
 * Wraps the wire layer's length-prefixed frames in JSON parsing and printing, and turns each way
 * they can fail into one text that the caller can pass on or compare.
 */
#include "browser_host/frames.h"

#include "wire/frame.h"

namespace qm::browser {

std::variant<Json, std::string> read_browser_frame(int fd, std::string* text) {
  FrameReadResult frame = read_frame(fd);
  if (std::holds_alternative<EndOfStream>(frame)) return std::string("failed to fill whole buffer");
  if (auto* io = std::get_if<IoError>(&frame)) {
    if (io->kind == IoError::Kind::kInvalidData) return std::string("Invalid browser frame size");
    return io->text;
  }
  std::string error;
  auto parsed = parse_json_strict(std::get<std::string>(frame), &error);
  if (!parsed) return "Invalid browser JSON: " + error;
  // Moved only once parsing has read it; after a failed parse the caller's text is untouched.
  if (text) *text = std::move(std::get<std::string>(frame));
  return std::move(*parsed);
}

std::optional<std::string> write_browser_frame(int fd, const Json& value) {
  const std::string payload = dump_json(value);
  if (payload.size() > kMaxFrameLength) return std::string("Browser response exceeds size limit");
  IoError io;
  if (!write_frame(fd, payload, &io)) return io.text;
  return std::nullopt;
}

}  // namespace qm::browser
