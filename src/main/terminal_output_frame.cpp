#include "main/terminal_output_frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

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

// Frames of these sizes are kept for later ones once every queue has let
// go of them (a whole round of output makes one of about 98 KiB); smaller
// ones cost the allocator little. At most kKeptFrames wait at a time.
constexpr size_t kKeptFrameMinimum = 16384;
constexpr size_t kKeptFrameMaximum = 131072;
constexpr size_t kKeptFrames = 4;
// A new kept buffer has room for the frame of any whole round (at most 73727
// bytes, 98304 characters of Base64, and the members), so that one round's
// buffer serves the next whatever their sizes.
constexpr size_t kKeptFrameRoom = 102400;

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

struct FrameLayout {
  char digits[20];
  size_t digit_count = 0;
  size_t data_size = 0;
  size_t payload_size = 0;
};

FrameLayout frame_layout(std::string_view terminal_id, uint64_t sequence, std::string_view bytes) {
  FrameLayout layout;
  layout.digit_count =
      static_cast<size_t>(std::to_chars(layout.digits, layout.digits + sizeof layout.digits, sequence).ptr -
                          layout.digits);
  layout.data_size = base64_encoded_size(bytes.size());
  layout.payload_size = kHead.size() + layout.data_size + kAfterData.size() + layout.digit_count +
                        kBeforeId.size() + terminal_id.size() + kTail.size();
  return layout;
}

// Writes the whole frame over whatever `frame` held; every byte of it is
// written, so a buffer of a former frame is only cut or lengthened to size.
void write_frame(std::string& frame, const FrameLayout& layout, std::string_view terminal_id,
                 std::string_view bytes) {
  const size_t size = 4 + layout.payload_size;
  if (frame.capacity() < size) frame = std::string();
  frame.resize(size);
  char* at = frame.data();
  put_frame_length(at, static_cast<uint32_t>(layout.payload_size));
  at = put(at + 4, kHead);
  encode_base64_to(bytes, at);
  at = put(at + layout.data_size, kAfterData);
  at = put(at, std::string_view(layout.digits, layout.digit_count));
  at = put(at, kBeforeId);
  at = put(at, terminal_id);
  put(at, kTail);
}

struct KeptFrames {
  std::mutex lock;
  std::vector<std::string*> frames;
};

KeptFrames& kept_frames() {
  static KeptFrames* kept = [] {
    auto* k = new KeptFrames;  // never destroyed: writers may let go of frames during exit
    k->frames.reserve(kKeptFrames);
    return k;
  }();
  return *kept;
}

// The frame's deleter: the last holder gives its buffer back for a later
// frame, or frees it. The holders that let go before it did so with a
// release and the lock orders it before the next writer.
void keep_frame(const std::string* frame) {
  auto* buffer = const_cast<std::string*>(frame);  // made by take_frame_buffer, not const
  {
    KeptFrames& kept = kept_frames();
    std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.frames.size() < kKeptFrames) {
      kept.frames.push_back(buffer);
      return;
    }
  }
  delete buffer;
}

// A kept buffer with room for `size` bytes when there is one, else a new one.
std::string* take_frame_buffer(size_t size) {
  KeptFrames& kept = kept_frames();
  std::lock_guard<std::mutex> guard(kept.lock);
  for (auto it = kept.frames.begin(); it != kept.frames.end(); ++it) {
    if ((*it)->capacity() >= size) {
      std::string* buffer = *it;
      kept.frames.erase(it);
      return buffer;
    }
  }
  auto buffer = std::make_unique<std::string>();
  buffer->reserve(std::max(size, kKeptFrameRoom));
  return buffer.release();
}

}  // namespace

std::string terminal_output_frame(std::string_view terminal_id, uint64_t sequence, std::string_view bytes) {
  if (!needs_no_escaping(terminal_id)) {
    return framed_bytes(write_rpc_message("terminal/output",
                                          terminal_output_params(std::string(terminal_id), sequence, bytes)));
  }
  std::string frame;
  write_frame(frame, frame_layout(terminal_id, sequence, bytes), terminal_id, bytes);
  return frame;
}

std::shared_ptr<const std::string> shared_terminal_output_frame(std::string_view terminal_id, uint64_t sequence,
                                                                std::string_view bytes) {
  if (!needs_no_escaping(terminal_id)) {
    return std::make_shared<const std::string>(terminal_output_frame(terminal_id, sequence, bytes));
  }
  const FrameLayout layout = frame_layout(terminal_id, sequence, bytes);
  const size_t size = 4 + layout.payload_size;
  if (size < kKeptFrameMinimum || size > kKeptFrameMaximum) {
    auto frame = std::make_shared<std::string>();
    write_frame(*frame, layout, terminal_id, bytes);
    return frame;
  }
  std::unique_ptr<std::string> frame(take_frame_buffer(size));
  write_frame(*frame, layout, terminal_id, bytes);
  // Should the control block fail to come, the deleter still takes the buffer.
  return std::shared_ptr<const std::string>(frame.release(), keep_frame);
}

}  // namespace qm
