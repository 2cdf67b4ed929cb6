#include "terminal/terminal_output.h"
#include "terminal/terminal_ops.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"

namespace qm::terminal {

namespace {

// A round keeps gathering while the bytes so far number at most this many.
constexpr size_t kGatherBound = 65535;
// Room for the last read of a round: a chunk holds at most bound + this.
constexpr size_t kLastReadRoom = 8192;
constexpr size_t kRoundCapacity = kGatherBound + kLastReadRoom;
// Within a burst, a round waits this long for more before it is sent.
constexpr int kGatherWaitMs = 2;
// A first read at least this large is taken as the start of a burst.
constexpr size_t kBurstRead = 512;
// How long a writer of a keystroke waits for its echo.
constexpr int kEchoWaitMs = 1;
constexpr int kReapAttempts = 40;
constexpr auto kReapInterval = std::chrono::milliseconds(50);

// One read round: the pty is read straight into `bytes`, whose first `used`
// bytes hold what was read so far.
struct Round {
  std::string bytes;
  size_t used = 0;

  // The buffer is made only once there is something to read, so an idle
  // terminal holds none; it starts at one read's size (most rounds are an
  // echo or a prompt) and grows to a whole round's once that is full.
  void open() {
    if (bytes.empty()) bytes.resize(kLastReadRoom);
  }
  // Within a burst the round will fill: it takes its whole buffer at once
  // (one the publisher made ready, when it has one).
  void open_whole() {
    if (bytes.size() < kRoundCapacity) bytes.resize(kRoundCapacity);
  }
  bool full() const { return used > kGatherBound; }
  char* room() {
    if (used == bytes.size()) bytes.resize(kRoundCapacity);
    return bytes.data() + used;
  }
  // The chunk, shared from here on. A round that gathered little gives its
  // bytes a buffer of their own size rather than keeping a round's worth in
  // the retained output. The string is not made const: once the retained
  // output lets go of a whole round's buffer that nothing else holds, a
  // later round may be read into it (see take_round_buffer).
  std::shared_ptr<const std::string> take() {
    bytes.resize(used);
    if (used < kRoundCapacity / 2) bytes.shrink_to_fit();
    used = 0;
    return std::make_shared<std::string>(std::move(bytes));
  }
};

// The buffer of a chunk the retained output let go, for a later round: only
// a whole round's buffer that nothing else holds (no delta, no reader of the
// buffer) is taken; anything else is let go. Gives an empty string then.
std::string take_round_buffer(std::shared_ptr<const std::string>&& chunk) {
  std::string buffer;
  if (chunk && chunk.use_count() == 1 && chunk->capacity() == kRoundCapacity) {
    // The last other holder let go with a release; what it read of the
    // bytes happens before they are written again.
    std::atomic_thread_fence(std::memory_order_acquire);
    buffer = std::move(*std::const_pointer_cast<std::string>(chunk));
  }
  chunk.reset();
  return buffer;
}

enum class ReadOutcome { kData, kEnd, kWouldBlock };

ReadOutcome read_some(int fd, Round& round) {
  while (true) {
    char* room = round.room();
    ssize_t n = ::read(fd, room, round.bytes.size() - round.used);
    if (n > 0) {
      round.used += static_cast<size_t>(n);
      return ReadOutcome::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::kWouldBlock;
    return ReadOutcome::kEnd;
  }
}

// Waits as long as it takes for output (the master is non-blocking for the
// writers' sake); false when the wait itself fails.
bool wait_readable(int fd) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Gathers what follows within the wait; true when the output has ended. A
// small read with nothing behind it (a keystroke echo, a prompt) goes out at
// once: waiting for company would only delay the echo. Anything larger, or
// more that is already pending, is a burst and gathers with the full wait.
// The master is non-blocking, so pending output is read without a poll first:
// during a burst that halves the system calls per read.
bool gather_more(int fd, Round& round) {
  bool burst = round.used >= kBurstRead;
  while (round.used <= kGatherBound) {
    ReadOutcome outcome = read_some(fd, round);
    if (outcome == ReadOutcome::kData) {
      burst = true;
      continue;
    }
    if (outcome == ReadOutcome::kEnd) return true;
    // Nothing pending behind a lone small read: it goes out now.
    if (!burst) return false;
    pollfd p{fd, POLLIN | POLLERR | POLLHUP, 0};
    int ready = ::poll(&p, 1, kGatherWaitMs);
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (p.revents & POLLIN) continue;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return false;
}

// The first read of a round that follows a full one: nothing within the
// gather wait ends the burst (kWouldBlock).
ReadOutcome read_within_wait(int fd, Round& round) {
  const ReadOutcome outcome = read_some(fd, round);
  if (outcome != ReadOutcome::kWouldBlock) return outcome;
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kGatherWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return ReadOutcome::kEnd;
  return ready == 0 ? ReadOutcome::kWouldBlock : read_some(fd, round);
}

// `dropped`, when given, receives the chunks the retained output let go.
void publish_chunk(const std::string& terminal_id, Terminal& terminal, std::shared_ptr<const std::string> chunk,
                   const std::optional<TerminalOutputSink>& output_sink,
                   std::vector<std::shared_ptr<const std::string>>* dropped = nullptr) {
  uint64_t sequence = 0;
  std::string owner;
  std::string answers;
  {
    std::lock_guard<std::mutex> guard(terminal.lock);
    if (terminal.responder) {
      auto round = terminal.responder->filter(*chunk);
      chunk = std::make_shared<std::string>(std::move(round.chunk));
      answers = std::move(round.answers);
    }
    if (!chunk->empty()) sequence = append_output_chunk(terminal, chunk, dropped);
    owner = terminal.owner_client_id;
  }
  // Answers go back like typed input, outside the terminal lock; a program
  // that cannot take them simply gets no answer.
  if (!answers.empty()) (void)write_terminal_bytes(terminal, answers);
  if (!output_sink || chunk->empty()) return;
  (*output_sink)(owner, terminal_id, sequence, *chunk);
}

// Publishes the rounds of a burst on a thread of its own, in the order they
// were read, so that the reader goes straight back to the pty while the last
// round is numbered, encoded and queued. The thread lives for one burst. At
// most kRoundsWaiting rounds wait for it: a reader further ahead waits too,
// and the program with it, as when the reader published them itself.
// Between rounds it makes the reader's next buffers ready, of a whole
// round's size and already in memory: the buffer of a round the retained
// output let go, else a new one. The reader then spends nothing on a buffer
// between its reads, and none is kept once the burst ends.
class BurstPublisher {
 public:
  BurstPublisher(const std::string& terminal_id, Terminal& terminal, const std::optional<TerminalOutputSink>& sink)
      : terminal_id_(terminal_id), terminal_(terminal), sink_(sink) {}
  ~BurstPublisher() { finish(); }
  BurstPublisher(const BurstPublisher&) = delete;
  BurstPublisher& operator=(const BurstPublisher&) = delete;

  // Gives the round to the publisher and takes a ready buffer for the next
  // one (an empty string when none is ready).
  std::string hand_over(std::shared_ptr<const std::string> chunk) {
    if (!thread_.joinable() && !start()) {
      publish_chunk(terminal_id_, terminal_, std::move(chunk), sink_);
      return std::string();
    }
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return waiting_.size() < kRoundsWaiting; });
    waiting_.push_back(std::move(chunk));
    changed_.notify_all();
    if (ready_.empty()) return std::string();
    std::string buffer = std::move(ready_.back());
    ready_.pop_back();
    return buffer;
  }

  // Returns once every round handed over is published; the thread has ended
  // and the ready buffers are freed.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    closing_ = false;
    ready_.clear();
  }

 private:
  static constexpr size_t kRoundsWaiting = 2;
  static constexpr size_t kBuffersReady = 2;

  // False when no thread can be had: the reader publishes then.
  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void run() {
    std::vector<std::shared_ptr<const std::string>> dropped;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return !waiting_.empty() || closing_; });
      if (waiting_.empty()) return;
      std::shared_ptr<const std::string> chunk = std::move(waiting_.front());
      waiting_.pop_front();
      changed_.notify_all();
      const bool wanted = ready_.size() < kBuffersReady;
      guard.unlock();
      publish_chunk(terminal_id_, terminal_, std::move(chunk), sink_, &dropped);
      std::string buffer;
      for (auto& gone : dropped) {
        if (!wanted || !buffer.empty()) break;
        buffer = take_round_buffer(std::move(gone));
      }
      dropped.clear();
      // Writing it now brings a new buffer's pages in here, not on the reader.
      if (wanted) buffer.resize(kRoundCapacity);
      guard.lock();
      if (wanted) ready_.push_back(std::move(buffer));
    }
  }

  const std::string& terminal_id_;
  Terminal& terminal_;
  const std::optional<TerminalOutputSink>& sink_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const std::string>> waiting_;
  std::vector<std::string> ready_;
  bool closing_ = false;
  std::thread thread_;
};

// Reaps the child under the terminal lock once it has exited; the exit is
// first seen without reaping so that nobody can signal a freed pid.
std::optional<int32_t> reap_exited_child(Terminal& terminal) {
  std::lock_guard<std::mutex> guard(terminal.lock);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(terminal.child_pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  terminal.child_reaped = true;
  terminal.reaped_changed.notify_all();
  if (got != terminal.child_pid) return std::nullopt;
  return exit_code_from_status(status);
}

enum class ChildState { kExited, kRunning, kGone };

ChildState peek_child(pid_t pid, bool block) {
  while (true) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return ChildState::kGone;
    }
    return info.si_pid == 0 ? ChildState::kRunning : ChildState::kExited;
  }
}

void mark_reaped_elsewhere(Terminal& terminal) {
  std::lock_guard<std::mutex> guard(terminal.lock);
  terminal.child_reaped = true;
  terminal.reaped_changed.notify_all();
}

}  // namespace

std::optional<int32_t> exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

uint64_t append_output_chunk(Terminal& terminal, std::shared_ptr<const std::string> bytes,
                             std::vector<std::shared_ptr<const std::string>>* dropped) {
  uint64_t sequence = terminal.next_sequence++;
  terminal.output_bytes += bytes->size();
  terminal.output_chunks.push_back(OutputChunk{std::move(bytes), sequence});
  while (terminal.output_bytes > terminal.output_limit && !terminal.output_chunks.empty()) {
    uint64_t size = terminal.output_chunks.front().bytes->size();
    terminal.output_bytes -= std::min(size, terminal.output_bytes);
    if (dropped) dropped->push_back(std::move(terminal.output_chunks.front().bytes));
    terminal.output_chunks.pop_front();
  }
  return sequence;
}

void take_echo(Terminal& terminal) {
  // The reader in the middle of a round publishes what comes, and so does a
  // reader that has yet to start: it alone knows where output goes then.
  std::unique_lock<std::mutex> round_guard(terminal.round_lock, std::try_to_lock);
  if (!round_guard.owns_lock() || terminal.output_ended || !terminal.round_sink) return;
  pollfd p{terminal.reader_fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kEchoWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || !(p.revents & POLLIN)) return;
  Round round;
  round.open();
  if (read_some(terminal.reader_fd, round) != ReadOutcome::kData) return;
  publish_chunk(terminal.id, terminal, round.take(), terminal.round_sink);
}

void pty_reader(std::string terminal_id, TerminalHandle terminal, std::optional<TerminalOutputSink> output_sink,
                std::optional<NotificationSink> exit_sink) {
  const int fd = terminal->reader_fd;
  {
    std::lock_guard<std::mutex> round_guard(terminal->round_lock);
    terminal->round_sink = output_sink;
  }
  // A round that fills starts a burst: it and the rounds after it go to the
  // publisher, and the round lock stays held until the last is published,
  // so that no writer taking its echo gets ahead of them.
  BurstPublisher publisher(terminal_id, *terminal, output_sink);
  std::unique_lock<std::mutex> round_guard(terminal->round_lock, std::defer_lock);
  bool in_burst = false;
  // The buffer the publisher made ready for the next round of the burst.
  std::string next_buffer;
  for (;;) {
    Round round;
    ReadOutcome first;
    if (in_burst) {
      round.bytes = std::move(next_buffer);
      round.open_whole();
      first = read_within_wait(fd, round);
      if (first == ReadOutcome::kWouldBlock) {
        publisher.finish();
        in_burst = false;
        round_guard.unlock();
        continue;
      }
    } else {
      if (!wait_readable(fd)) break;
      round_guard.lock();
      round.open();
      first = read_some(fd, round);
      // A writer may have taken what woke us.
      if (first == ReadOutcome::kWouldBlock) {
        round_guard.unlock();
        continue;
      }
    }
    if (first == ReadOutcome::kEnd) break;
    const bool ended = gather_more(fd, round);
    if (round.full() && !ended) {
      next_buffer = publisher.hand_over(round.take());
      in_burst = true;
      continue;
    }
    if (in_burst) {
      publisher.hand_over(round.take());
      publisher.finish();
      in_burst = false;
    } else {
      publish_chunk(terminal_id, *terminal, round.take(), output_sink);
    }
    if (ended) break;
    round_guard.unlock();
  }
  publisher.finish();
  if (!round_guard.owns_lock()) round_guard.lock();
  terminal->output_ended = true;
  terminal->round_sink.reset();
  round_guard.unlock();

  std::string owner;
  {
    std::lock_guard<std::mutex> guard(terminal->lock);
    owner = terminal->owner_client_id;
  }
  std::optional<int32_t> code;
  bool reaped = false;
  for (int attempt = 0; attempt < kReapAttempts; ++attempt) {
    ChildState state = peek_child(terminal->child_pid, false);
    if (state == ChildState::kExited) {
      code = reap_exited_child(*terminal);
      reaped = true;
      break;
    }
    if (state == ChildState::kGone) {
      mark_reaped_elsewhere(*terminal);
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(kReapInterval);
  }
  {
    std::lock_guard<std::mutex> guard(terminal->lock);
    terminal->exited = true;
  }
  if (exit_sink) {
    Json params = Json::object();
    params["terminalId"] = terminal_id;
    params["exitCode"] = code.value_or(-1);
    (*exit_sink)(owner, params);
  }
  ::close(fd);
  // A shell that closed its terminal but keeps running is still ours to reap
  // (and to kill on close); waiting here leaves no zombie behind.
  if (!reaped) {
    if (peek_child(terminal->child_pid, true) == ChildState::kExited) {
      reap_exited_child(*terminal);
    } else {
      mark_reaped_elsewhere(*terminal);
    }
  }
}

TerminalDelta terminal_delta(const Terminal& terminal, uint64_t since_seq) {
  TerminalDelta delta;
  std::lock_guard<std::mutex> guard(terminal.lock);
  delta.base_seq = terminal.output_chunks.empty() ? std::max<uint64_t>(terminal.next_sequence, 1)
                                                  : terminal.output_chunks.front().sequence;
  delta.latest_seq = terminal.next_sequence == 0 ? 0 : terminal.next_sequence - 1;
  for (const auto& chunk : terminal.output_chunks) {
    if (chunk.sequence > since_seq) delta.chunks.push_back(chunk);
  }
  delta.wrapped = since_seq != 0 && since_seq < delta.base_seq;
  return delta;
}

std::optional<TerminalDelta> read_terminal_delta(const TerminalRegistryContent& content, const std::string& id,
                                                 uint64_t since_seq) {
  auto it = content.terminals.find(id);
  if (it == content.terminals.end()) return std::nullopt;
  return terminal_delta(*it->second, since_seq);
}

std::string terminal_buffer(const Terminal& terminal) {
  std::lock_guard<std::mutex> guard(terminal.lock);
  std::string joined;
  joined.reserve(terminal.output_bytes);
  for (const auto& chunk : terminal.output_chunks) joined += *chunk.bytes;
  return joined;
}

}  // namespace qm::terminal
