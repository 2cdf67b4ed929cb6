/*
 * Queues frames for one client connection and writes them to its socket. Producers add frames
 * under the queue's lock, with responses and notifications in separate rings; one writer thread
 * takes them out, responses first, and sends what is waiting in batches. When the queue is empty
 * and the writer idle, a producer may send a small ready frame itself, leaving any remainder to
 * the writer. Closing drops what is queued, shuts the socket down and wakes the writer, and a
 * failed write closes the queue.
 */
#include "main/outbound_queue.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <ostream>
#include <vector>

#include "wire/frame.h"
#include "wire/frame_buffers.h"
#include "base/log.h"

namespace qm {

namespace {

size_t saturating_add(size_t a, size_t b) {
  // Compares against max - b because a + b itself could wrap, and a wrapped sum would pass the
  // byte limit.
  return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

// The prefix has to match the one enqueue_response builds, since it decides which ring a frame
// goes to.
bool is_response_label(std::string_view label) { return label.starts_with("response:"); }

int64_t whole_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const OutboundLabel& label) { return out << label.view(); }

OutboundLabel notification_label(std::string_view method) {
  thread_local std::string last_method;
  thread_local OutboundLabel last;
  // The last label is reused while the method repeats, separately in each thread. The empty test
  // covers the first call, where an empty method would equal the still empty last_method.
  if (last.view().empty() || method != last_method) {
    std::string text = "notification:";
    text += method;
    last = OutboundLabel(std::move(text));
    last_method.assign(method);
  }
  return last;
}

void OutboundFrameRing::push_back(OutboundFrame frame) {
  // Growing comes before the modulo below, which would divide by zero on a ring without slots.
  // Sizes go 0, 16, 32 and so on.
  if (count_ == slots_.size()) {
    std::vector<OutboundFrame> grown(std::max<size_t>(16, slots_.size() * 2));
    // Unrolls the ring so that the oldest frame lands at index 0: with 16 slots and head_ at 3,
    // grown[0] comes from slot 3 and grown[13] from slot 0.
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) % slots_.size()] = std::move(frame);
  ++count_;
}

void OutboundFrameRing::pop_front() {
  // Overwriting the slot lets go of its payload or shared frame now, not when the slot is next
  // used. The ring must not be empty: count_ would wrap below zero.
  slots_[head_] = OutboundFrame();
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

void OutboundFrameRing::swap(OutboundFrameRing& other) noexcept {
  slots_.swap(other.slots_);
  std::swap(head_, other.head_);
  std::swap(count_, other.count_);
}

OutboundQueue::OutboundQueue(int shutdown_fd) : shutdown_fd_(shutdown_fd) {}

OutboundQueue::~OutboundQueue() {
  // The queue owns this descriptor. close() shuts the socket down but leaves the descriptor open
  // until here, so its number cannot be reused while a send on it is under way.
  if (shutdown_fd_ >= 0) ::close(shutdown_fd_);
}

size_t OutboundFrame::payload_size() const {
  if (!framed) return payload.size();
  // A framed buffer starts with a 4-byte length, left out here so that both forms count alike: 104
  // framed bytes are a payload of 100. Bytes already sent are not deducted.
  return framed->size() < 4 ? 0 : framed->size() - 4;
}

bool OutboundQueue::enqueue(std::string payload, OutboundLabel label, EnqueueError* error) {
  return enqueue_frame(OutboundFrame{std::move(payload), std::move(label), {}, nullptr}, error);
}

bool OutboundQueue::enqueue_framed(std::shared_ptr<const std::string> framed, OutboundLabel label,
                                   EnqueueError* error) {
  return enqueue_frame(OutboundFrame{std::string(), std::move(label), {}, std::move(framed)}, error);
}

// The caller holds lock_. A partly sent frame counts as waiting.
bool OutboundQueue::has_frame_locked() const {
  return unfinished_ || !responses_.empty() || !notifications_.empty();
}

bool OutboundQueue::enqueue_frame(OutboundFrame frame, EnqueueError* error) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (closed_) {
      if (error) *error = {EnqueueError::Kind::kBrokenPipe, "client outbound queue is closed"};
      return false;
    }
    // Sending from this thread is allowed only with nothing queued, the writer waiting and no
    // other direct send in progress. Otherwise this frame's bytes could land inside or ahead of an
    // earlier frame.
    const size_t frames = responses_.size() + notifications_.size() + (unfinished_ ? 1 : 0);
    // The writer would only be woken to write this one frame: a keystroke's
    // echo is on its way a thread hop sooner.
    if (frames == 0 && writer_idle_ && !offered_write_ && shutdown_fd_ >= 0 && frame.framed &&
        frame.framed->size() <= kOfferedWriteMaxBytes) {
      return write_offered_frame(guard, std::move(frame), error);
    }
    if (!queue_frame_locked(std::move(frame), error)) return false;
  }
  // Notified after the lock is released, so the writer does not wake just to block on it.
  wake_.notify_one();
  return true;
}

bool OutboundQueue::queue_frame_locked(OutboundFrame frame, EnqueueError* error) {
  const size_t frames = responses_.size() + notifications_.size() + (unfinished_ ? 1 : 0);
  // Includes the new frame, while the byte count in the error text is the one before it. A refused
  // frame leaves the queue unchanged.
  const size_t bytes = saturating_add(queued_bytes_, frame.payload_size());
  // An empty queue takes any one frame, so a single oversized frame reaches
  // the writer and fails there rather than being refused forever.
  if (frames != 0 && (frames >= kOutboundQueueMaxFrames || bytes > kOutboundQueueMaxBytes)) {
    if (error) {
      *error = {EnqueueError::Kind::kWouldBlock, "client outbound queue is full (frames=" + std::to_string(frames) +
                                                     ", bytes=" + std::to_string(queued_bytes_) + ")"};
    }
    return false;
  }
  queued_bytes_ = bytes;
  // The writer measures the waiting time from this stamp.
  frame.queued_at = std::chrono::steady_clock::now();
  (is_response_label(frame.label) ? responses_ : notifications_).push_back(std::move(frame));
  return true;
}

bool OutboundQueue::enqueue_framed_batch(std::span<const std::shared_ptr<const std::string>> frames,
                                         const OutboundLabel& label, EnqueueError* error) {
  bool taken = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) {
      if (error) *error = {EnqueueError::Kind::kBrokenPipe, "client outbound queue is closed"};
      return false;
    }
    for (const auto& framed : frames) {
      // The lock is held for the whole batch, so no other producer's notification gets in between.
      // On a refusal the frames already queued stay, and the caller learns only that not all were
      // taken.
      if (!queue_frame_locked(OutboundFrame{std::string(), label, {}, framed}, error)) {
        taken = false;
        break;
      }
    }
  }
  // Also needed after a refusal, because earlier frames of the batch may be waiting.
  wake_.notify_one();
  return taken;
}

bool OutboundQueue::write_offered_frame(std::unique_lock<std::mutex>& guard, OutboundFrame frame,
                                        EnqueueError* error) {
  // While the lock is released for the send, this flag holds back the writer and other direct
  // sends. Other producers can still queue frames.
  offered_write_ = true;
  guard.unlock();
  const std::string& bytes = *frame.framed;
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the producer from blocking on a full socket, and MSG_NOSIGNAL turns a
    // broken connection into an error instead of a SIGPIPE.
    n = ::send(shutdown_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  guard.lock();
  offered_write_ = false;
  // close() ran during the send and emptied the queue, so the frame must not be put back. The
  // answer is a failure even if all its bytes went out.
  if (closed_) {
    if (error) *error = {EnqueueError::Kind::kBrokenPipe, "client outbound queue is closed"};
    return false;
  }
  if (n != static_cast<ssize_t>(bytes.size())) {
    // A full socket or a failed one: the writer goes on from here, blocking
    // or failing and closing the queue as with any frame it writes.
    frame.sent = n > 0 ? static_cast<size_t>(n) : 0;
    frame.queued_at = std::chrono::steady_clock::now();
    // Counts the whole payload although part of it may be sent, because pop_locked later subtracts
    // the whole payload.
    queued_bytes_ = saturating_add(queued_bytes_, frame.payload_size());
    // If 40 of 100 bytes went out, the frame waits here with sent at 40. It is popped ahead of
    // both rings, since any other frame in between would break the byte stream.
    unfinished_ = std::move(frame);
  }
  // Frames offered meanwhile wait behind this one.
  const bool wake = has_frame_locked();
  guard.unlock();
  if (wake) wake_.notify_one();
  return true;
}

void OutboundQueue::close() {
  // Declared outside the locked block so that the dropped frames are destroyed after the lock is
  // released.
  OutboundFrameRing dropped_responses;
  OutboundFrameRing dropped_notifications;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Makes a second close harmless: both the connection side and a failing writer can call it.
    if (closed_) return;
    closed_ = true;
    dropped_responses.swap(responses_);
    dropped_notifications.swap(notifications_);
    unfinished_.reset();
    queued_bytes_ = 0;
  }
  // Shutting down ends the connection thread's blocked read and fails any
  // write in progress, so every party sees the end promptly.
  if (shutdown_fd_ >= 0) ::shutdown(shutdown_fd_, SHUT_RDWR);
  wake_.notify_all();
}

std::optional<OutboundFrame> OutboundQueue::pop_locked() {
  std::optional<OutboundFrame> popped;
  // Order is the partly sent frame, then responses, then notifications. A notification waits as
  // long as any response is queued; within each ring the order of arrival holds.
  if (unfinished_) {
    popped.swap(unfinished_);
  } else {
    OutboundFrameRing& from = responses_.empty() ? notifications_ : responses_;
    if (from.empty()) return std::nullopt;
    popped = std::move(from.front());
    from.pop_front();
  }
  OutboundFrame& frame = *popped;
  const size_t size = frame.payload_size();
  // Clamped at zero, because after a saturated addition the count can be less than the sum of the
  // payloads.
  queued_bytes_ = queued_bytes_ > size ? queued_bytes_ - size : 0;
  return popped;
}

std::optional<OutboundFrame> OutboundQueue::wait_next_frame() {
  std::unique_lock<std::mutex> guard(lock_);
  // Changed under the lock, so a producer that sees it true knows the writer holds no frame it has
  // yet to write.
  writer_idle_ = true;
  // A direct send in progress keeps the writer waiting even when frames are queued. The wait also
  // ends each second, so a missed wake costs a delay and not a stall.
  while ((offered_write_ || !has_frame_locked()) && !closed_) {
    wake_.wait_for(guard, std::chrono::seconds(1));
  }
  writer_idle_ = false;
  if (closed_) return std::nullopt;
  return pop_locked();
}

std::optional<OutboundFrame> OutboundQueue::try_next_frame() {
  std::lock_guard<std::mutex> guard(lock_);
  // An empty result can mean closed, empty or a direct send in progress; the writer learns which
  // from its next blocking wait.
  if (closed_ || offered_write_) return std::nullopt;
  return pop_locked();
}

bool OutboundQueue::is_closed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

size_t OutboundQueue::frame_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return responses_.size() + notifications_.size() + (unfinished_ ? 1 : 0);
}

size_t OutboundQueue::response_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return responses_.size();
}

size_t OutboundQueue::queued_bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Frames the writer has taken are no longer counted, so this is not the amount still unsent.
  return queued_bytes_;
}

bool enqueue_outbound_frame(OutboundQueue& queue, std::string payload, OutboundLabel label, EnqueueError* error) {
  return queue.enqueue(std::move(payload), std::move(label), error);
}

void close_outbound_queue(OutboundQueue& queue) { queue.close(); }

namespace {

template <typename Response>
bool enqueue_response(OutboundQueue& queue, Response&& response, std::string_view method, EnqueueError* error) {
  // Read first, because forwarding may move the response away before the id is needed for the
  // error and the label.
  const uint64_t id = response.id;
  std::string payload;
  try {
    payload = write_rpc_response(std::forward<Response>(response));
    // An oversized response is replaced by an error with the same id, so the requester gets an
    // answer instead of waiting for one the writer would refuse.
    if (payload.size() > kMaxFrameLength) {
      recycle_frame_buffer(std::move(payload));
      payload = write_rpc_response(make_error_response(id, rpc_code::kOperationFailed, kResponseTooLargeMessage));
    }
  } catch (const std::exception& e) {
    // Nothing is queued when the response cannot be written; the caller has to act on the false
    // result.
    if (error) *error = {EnqueueError::Kind::kInvalidData, e.what()};
    return false;
  }
  std::string label = "response:";
  // A response to fs/read with id 7 is labelled "response:fs/read#7", which also shows up in the
  // slow-queue log lines.
  label += method;
  label += '#';
  label += std::to_string(id);
  return queue.enqueue(std::move(payload), std::move(label), error);
}

}  // namespace

bool enqueue_rpc_response(OutboundQueue& queue, const RpcResponse& response, std::string_view method,
                          EnqueueError* error) {
  return enqueue_response(queue, response, method, error);
}

bool enqueue_rpc_response(OutboundQueue& queue, RpcResponse&& response, std::string_view method,
                          EnqueueError* error) {
  return enqueue_response(queue, std::move(response), method, error);
}

// A plain payload still needs its length header, while a framed buffer already contains it. The
// payload is given up whatever the outcome, so a failed frame cannot be tried again.
bool write_outbound_frame(int write_fd, OutboundFrame& frame, IoError* error) {
  // A frame an offering thread began goes on from where the socket stopped it.
  const bool written = !frame.framed       ? write_frame(write_fd, frame.payload, error)
                       : frame.sent == 0   ? write_framed(write_fd, *frame.framed, error)
                                           : write_all(write_fd, std::string_view(*frame.framed).substr(frame.sent), error);
  recycle_frame_buffer(std::move(frame.payload));
  return written;
}

std::optional<std::string> slow_queue_log_text(uint64_t sink_number, std::string_view client_id,
                                               std::string_view label, std::chrono::nanoseconds waited) {
  // A wait equal to the threshold is reported; anything shorter gives no text.
  if (waited < kSlowOutboundThreshold) return std::nullopt;
  std::string text = "slow outbound queue: sink #" + std::to_string(sink_number) + " client=";
  text += client_id;
  text += " label=";
  text += label;
  text += " delayMs=" + std::to_string(whole_millis(waited));
  return text;
}

namespace {

// Also sizes the fixed arrays in write_frames, so a longer batch would run past their end.
constexpr size_t kMaxBatchFrames = 64;
constexpr size_t kMaxBatchBytes = 1048576;

bool frame_length_allowed(const OutboundFrame& frame) {
  const size_t size = frame.payload_size();
  return size != 0 && size <= kMaxFrameLength;
}

// Writes several frames (at most kMaxBatchFrames) with as few system calls
// as the socket allows.
bool write_frames(int fd, std::vector<OutboundFrame>& frames, IoError* error) {
  std::array<std::array<unsigned char, 4>, kMaxBatchFrames> headers;
  // Two entries per frame at most: header and payload for a plain one, a single entry for a framed
  // one.
  std::array<struct iovec, 2 * kMaxBatchFrames> iov;
  size_t count = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].framed) {
      iov[count++] = {const_cast<char*>(frames[i].framed->data()) + frames[i].sent,
                      frames[i].framed->size() - frames[i].sent};
      continue;
    }
    put_frame_length(reinterpret_cast<char*>(headers[i].data()), static_cast<uint32_t>(frames[i].payload.size()));
    iov[count++] = {headers[i].data(), 4};
    iov[count++] = {frames[i].payload.data(), frames[i].payload.size()};
  }
  size_t at = 0;
  while (at < count) {
    // The system refuses more than IOV_MAX entries in one call, so the loop hands over the rest in
    // later rounds.
    const ssize_t n = ::writev(fd, iov.data() + at, static_cast<int>(std::min<size_t>(count - at, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = io_error_from_errno(errno);
      return false;
    }
    // Skips what was written. With entries of 4, 100, 4 and 50 bytes and 60 written, the first is
    // done and the second goes on 56 bytes in, with 44 left.
    size_t done = static_cast<size_t>(n);
    while (at < count && done >= iov[at].iov_len) done -= iov[at++].iov_len;
    if (done > 0) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + done;
      iov[at].iov_len -= done;
    }
  }
  return true;
}

}  // namespace

void run_sink_writer(const std::string& client_id, std::shared_ptr<OutboundQueue> queue, uint64_t sink_number,
                     int write_fd) {
  // Frames already waiting go out together, in queue order: a flood of
  // small notifications costs one system call per batch, not per frame. A
  // frame the writer must refuse is written alone, so it fails as itself.
  std::optional<OutboundFrame> carried;
  std::vector<OutboundFrame> batch;
  for (;;) {
    // A carried frame has already left the queue, so it goes ahead of anything still queued there.
    std::optional<OutboundFrame> first = carried ? std::move(carried) : queue->wait_next_frame();
    // Moving from an optional leaves it engaged, so without the reset the next round would take
    // the emptied frame for a carried one.
    carried.reset();
    if (!first) break;
    batch.clear();
    batch.push_back(std::move(*first));
    size_t bytes = batch.front().payload_size();
    // A frame with a disallowed length gets no companions, so its failure is logged under its own
    // label.
    if (frame_length_allowed(batch.front())) {
      queue->take_next_frames(batch, bytes, kMaxBatchFrames, kMaxBatchBytes, frame_length_allowed, carried);
    }
    // Taken before the write, so the waiting time logged per frame excludes the time spent on the
    // socket.
    const auto started = std::chrono::steady_clock::now();
    for (const auto& frame : batch) {
      if (auto slow = slow_queue_log_text(sink_number, client_id, frame.label, started - frame.queued_at)) {
        log_line(*slow);
      }
    }
    IoError error;
    const bool written = batch.size() == 1 ? write_outbound_frame(write_fd, batch.front(), &error)
                                           : write_frames(write_fd, batch, &error);
    if (!written) {
      // In a batch the label is that of the first frame, which need not be the one that failed.
      log_line("sink writer failed: sink #" + std::to_string(sink_number) + " client=" + client_id +
               " label=" + batch.front().label.str() + ": " + error.text);
      // Makes later enqueues fail at once and ends the connection's blocked read, instead of
      // letting frames pile up with no writer.
      queue->close();
      break;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Time and byte count cover the whole batch, under the first frame's label.
    if (took >= kSlowOutboundThreshold) {
      log_line("slow outbound write: sink #" + std::to_string(sink_number) + " client=" + client_id +
               " label=" + batch.front().label.str() + " bytes=" + std::to_string(bytes) +
               " durationMs=" + std::to_string(whole_millis(took)));
    }
    // Returns the payload buffers for reuse. Shared framed buffers are not touched, as other
    // connections may still be sending them.
    for (auto& frame : batch) recycle_frame_buffer(std::move(frame.payload));
  }
  ::close(write_fd);
}

}  // namespace qm
