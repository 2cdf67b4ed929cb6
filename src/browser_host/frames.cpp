#include "browser_host/frames.h"

#include "wire/frame.h"

namespace qm::browser {

std::optional<std::string> read_browser_frame_text(int fd, std::string& payload) {
  FrameReadResult frame = read_frame(fd);
  if (std::holds_alternative<EndOfStream>(frame)) return std::string("failed to fill whole buffer");
  if (auto* io = std::get_if<IoError>(&frame)) {
    if (io->kind == IoError::Kind::kInvalidData) return std::string("Invalid browser frame size");
    return io->text;
  }
  payload = std::move(std::get<std::string>(frame));
  return std::nullopt;
}

std::variant<Json, std::string> read_browser_frame(int fd) {
  std::string payload;
  if (auto failed = read_browser_frame_text(fd, payload)) return *failed;
  return parse_browser_json(payload);
}

std::variant<Json, std::string> parse_browser_json(std::string_view text) {
  std::string error;
  auto parsed = parse_json_strict(text, &error);
  if (!parsed) return "Invalid browser JSON: " + error;
  return std::move(*parsed);
}

std::optional<std::string> write_browser_frame(int fd, const Json& value) { return write_browser_frame_text(fd, dump_json(value)); }

std::optional<std::string> write_browser_frame_text(int fd, const std::string& payload) {
  if (payload.size() > kMaxFrameLength) return std::string("Browser response exceeds size limit");
  IoError io;
  if (!write_frame(fd, payload, &io)) return io.text;
  return std::nullopt;
}

}  // namespace qm::browser
