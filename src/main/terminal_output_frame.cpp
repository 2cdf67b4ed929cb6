#include "main/terminal_output_frame.h"

#include <charconv>
#include <cstring>

#include "base/encoding.h"
#include "main/notifications.h"
#include "wire/frame.h"
#include "wire/rpc.h"

namespace qm {

namespace {

// Members in the order the general writer puts them (keys ascending).
constexpr std::string_view kHead = R"({"jsonrpc":"2.0","method":"terminal/output","params":{"data":")";
constexpr std::string_view kAfterData = R"(","sequence":)";
constexpr std::string_view kBeforeId = R"(,"terminalId":")";
constexpr std::string_view kTail = R"("}})";

// Text that a JSON writer copies as it is.
bool needs_no_escaping(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

std::string terminal_output_frame(std::string_view terminal_id, uint64_t sequence, std::string_view bytes) {
  if (!needs_no_escaping(terminal_id)) {
    return framed_bytes(write_rpc_message("terminal/output",
                                          terminal_output_params(std::string(terminal_id), sequence, bytes)));
  }
  char digits[20];
  const size_t digit_count = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, sequence).ptr - digits);
  const size_t data_size = base64_encoded_size(bytes.size());
  const size_t payload_size = kHead.size() + data_size + kAfterData.size() + digit_count + kBeforeId.size() +
                              terminal_id.size() + kTail.size();
  std::string frame;
  frame.resize(4 + payload_size);
  char* at = frame.data();
  put_frame_length(at, static_cast<uint32_t>(payload_size));
  at = put(at + 4, kHead);
  encode_base64_to(bytes, at);
  at = put(at + data_size, kAfterData);
  at = put(at, std::string_view(digits, digit_count));
  at = put(at, kBeforeId);
  at = put(at, terminal_id);
  put(at, kTail);
  return frame;
}

}  // namespace qm
