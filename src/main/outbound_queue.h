// The outbound side of one client connection: every frame the server sends,
// response or notification, is queued here and written by the connection's
// single writer thread, responses first. A small whole frame that finds the
// writer idle with nothing queued is written by the thread that offers it,
// without waiting for the writer to wake; what the socket does not take at
// once is left to the writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/frame.h"
#include "wire/rpc.h"

namespace qm {

inline constexpr size_t kOutboundQueueMaxFrames = 4096;
inline constexpr size_t kOutboundQueueMaxBytes = 67108864;  // 64 MiB
inline constexpr std::chrono::milliseconds kSlowOutboundThreshold{250};
// Whole frames up to this size may be written by the thread that offers them.
inline constexpr size_t kOfferedWriteMaxBytes = 16 * 1024;

// A frame's label, "response:<method>#<id>" or "notification:<method>":
// immutable and shared, so the frames of a batch (and the notifications of
// one method) hold the same text and queueing one allocates nothing.
class OutboundLabel {
 public:
  OutboundLabel() = default;
  OutboundLabel(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  OutboundLabel(const char* text) : OutboundLabel(std::string(text)) {}
  OutboundLabel(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const OutboundLabel& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> text_;
};
std::ostream& operator<<(std::ostream& out, const OutboundLabel& label);

// "notification:<method>", the same shared text while the calling thread
// keeps asking for the same method.
OutboundLabel notification_label(std::string_view method);

struct OutboundFrame {
  std::string payload;  // one frame's JSON, without the length prefix
  OutboundLabel label;
  std::chrono::steady_clock::time_point queued_at;
  // Or the whole frame, length prefix included, immutable and shared by every
  // queue it went to; `payload` is empty then.
  std::shared_ptr<const std::string> framed;
  // Bytes of `framed` already on the socket.
  size_t sent = 0;

  // The JSON's length, whichever way the frame is held.
  size_t payload_size() const;
};

// A first-in first-out of frames in one buffer that keeps its room: the
// thread that queues and the writer that takes do not allocate and free a
// block of it between them for every few frames.
class OutboundFrameRing {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  OutboundFrame& front() { return slots_[head_]; }
  void push_back(OutboundFrame frame);
  void pop_front();
  void swap(OutboundFrameRing& other) noexcept;

 private:
  std::vector<OutboundFrame> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct EnqueueError {
  enum class Kind { kBrokenPipe, kWouldBlock, kInvalidData };
  Kind kind = Kind::kBrokenPipe;
  std::string text;
};

class OutboundQueue {
 public:
  // Takes ownership of `shutdown_fd` (a duplicate of the connection's socket,
  // -1 for none), used to shut the socket down when the queue closes and for
  // the frames written by the threads that offer them.
  explicit OutboundQueue(int shutdown_fd = -1);
  ~OutboundQueue();
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // False with `error` filled when closed or over the limits; the payload is
  // consumed either way.
  bool enqueue(std::string payload, OutboundLabel label, EnqueueError* error = nullptr);
  // The same for a whole frame (see OutboundFrame::framed), counted by its
  // payload's length like any other.
  bool enqueue_framed(std::shared_ptr<const std::string> framed, OutboundLabel label,
                      EnqueueError* error = nullptr);
  // Whole frames ready at once, queued in order under one lock for the writer
  // to write together; each is counted and limited as enqueue_framed does,
  // and the first refused ends the batch (false, with `error`).
  bool enqueue_framed_batch(std::span<const std::shared_ptr<const std::string>> frames, const OutboundLabel& label,
                            EnqueueError* error = nullptr);
  // Drops what is queued, shuts the socket down and wakes the writer. Idempotent.
  void close();

  // The writer's side: the next frame (responses first), waiting while the
  // queue is empty; nullopt once the queue is closed.
  std::optional<OutboundFrame> wait_next_frame();
  // Same without waiting: nullopt when empty or closed.
  std::optional<OutboundFrame> try_next_frame();
  // Without waiting, under one lock: appends to `batch` the frames that
  // try_next_frame would give one by one while `batch` has fewer than
  // `max_frames` and `bytes` (the payload sizes, kept up to date) is below
  // `max_bytes`; the first frame `fits` refuses is moved to `refused` and
  // ends the batch.
  template <typename Fits>
  void take_next_frames(std::vector<OutboundFrame>& batch, size_t& bytes, size_t max_frames, size_t max_bytes,
                        Fits&& fits, std::optional<OutboundFrame>& refused) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_ || offered_write_) return;
    while (batch.size() < max_frames && bytes < max_bytes) {
      std::optional<OutboundFrame> next = pop_locked();
      if (!next) return;
      if (!fits(*next)) {
        refused = std::move(next);
        return;
      }
      bytes += next->payload_size();
      batch.push_back(std::move(*next));
    }
  }

  bool is_closed() const;
  size_t frame_count() const;
  size_t response_count() const;
  size_t queued_bytes() const;

 private:
  std::optional<OutboundFrame> pop_locked();
  bool enqueue_frame(OutboundFrame frame, EnqueueError* error);
  // The limits' test and the queueing of one frame; the caller holds the lock.
  bool queue_frame_locked(OutboundFrame frame, EnqueueError* error);
  bool has_frame_locked() const;
  // Writes `frame` on the caller's thread; what the socket refuses becomes
  // the writer's next frame. Called with `guard` held, returns with it held.
  bool write_offered_frame(std::unique_lock<std::mutex>& guard, OutboundFrame frame, EnqueueError* error);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  OutboundFrameRing responses_;
  OutboundFrameRing notifications_;
  // The end of a frame an offering thread began: written before anything else.
  std::optional<OutboundFrame> unfinished_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  // The writer waits for a frame (it is not in the middle of one).
  bool writer_idle_ = false;
  // An offering thread is writing to the socket; the writer waits for it.
  bool offered_write_ = false;
  const int shutdown_fd_;
};

bool enqueue_outbound_frame(OutboundQueue& queue, std::string payload, OutboundLabel label,
                            EnqueueError* error = nullptr);
void close_outbound_queue(OutboundQueue& queue);

// Serialises the response and queues it as "response:<method>#<id>". A
// response too large for one frame is replaced by the -32003 answer so that
// the client still hears back and the connection survives.
bool enqueue_rpc_response(OutboundQueue& queue, const RpcResponse& response, std::string_view method,
                          EnqueueError* error = nullptr);
// The same, writing a large result text's frame in the text's own buffer.
bool enqueue_rpc_response(OutboundQueue& queue, RpcResponse&& response, std::string_view method,
                          EnqueueError* error = nullptr);

// Writes one frame the way the writer thread does; a large payload's buffer
// is kept for later frames once written.
bool write_outbound_frame(int write_fd, OutboundFrame& frame, IoError* error);

// The writer thread's body: writes queued frames to `write_fd` until the queue
// closes or a write fails (which closes the queue). Closes `write_fd` at the end.
void run_sink_writer(const std::string& client_id, std::shared_ptr<OutboundQueue> queue, uint64_t sink_number,
                     int write_fd);

// The "slow outbound queue" line for a frame that waited `waited`, or nullopt
// below the threshold.
std::optional<std::string> slow_queue_log_text(uint64_t sink_number, std::string_view client_id,
                                               std::string_view label, std::chrono::nanoseconds waited);

}  // namespace qm
