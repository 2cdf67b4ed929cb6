/*
 * Turns a provider child's output and exit into chat events on one shared ChatRun. Two reader
 * threads split stdout and stderr into lines; each nonblank line is ingested under the run's lock
 * and then delivered to the sink with the lock released. A third, detached thread reaps the child,
 * joins both readers, ends the process group and records completion. That order puts the output
 * the readers take in ahead of the completion record.
 */
#include "agent_session/provider_threads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/json_compact_text.h"
#include "base/log.h"
#include "base/text.h"

namespace qm::agent_session {

namespace {

constexpr std::chrono::milliseconds kExitPoll{20};

// A block at a time without an early exit inside it, so the compiler can
// vectorise the test: every line of a provider passes through here.
bool is_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    unsigned char any = 0;
    for (size_t j = 0; j < 64; ++j) any |= p[i + j];
    if (any & 0x80) return false;
  }
  // The tail shorter than 64 bytes takes the same test: 130 bytes make two full blocks and a tail
  // of 2. An empty text counts as ASCII.
  unsigned char any = 0;
  for (; i < n; ++i) any |= p[i];
  return (any & 0x80) == 0;
}

std::string valid_text(std::string_view s) { return is_ascii(s) ? std::string(s) : to_valid_utf8(s); }

// Both readers come through here, so the lock makes their records enter the run one at a time.
// Delivery waits until the lock is released, so a slow sink does not hold up whoever needs the run
// next.
void append_and_deliver(const std::string& run_id, ChatRun& run, const std::optional<ChatEventSink>& sink,
                        LineEvent line) {
  ChatEvent event;
  {
    std::lock_guard<std::mutex> guard(run.lock);
    event = ingest_provider_record(run, run_id, line.kind, std::move(line.record), std::move(line.message),
                                   std::nullopt);
  }
  deliver_chat_event(run, sink, std::move(event));
}

}  // namespace

// The line {"a":1} gives a record, [1] gives the fixed non-object diagnostic, and plain text such
// as hello becomes a diagnostic carrying itself. A line that fails to parse is thus kept, not
// dropped.
std::optional<LineEvent> classify_provider_line(std::string_view raw) {
  const std::string_view trimmed = trim_ascii(raw);
  if (trimmed.empty()) return std::nullopt;
  // Read in place unless invalid UTF-8 has to be replaced first.
  std::string repaired;
  std::string_view line = trimmed;
  // `line` becomes a view of `repaired`, which therefore has to live as long as the parsing and
  // the copy into the message below.
  if (!is_ascii(trimmed)) line = repaired = to_valid_utf8(trimmed);
  LineEvent event;
  if (auto parsed = parse_json_strict(line)) {
    if (parsed->is_object()) {
      event.kind = kProviderRecord;
      event.record = std::move(*parsed);
    } else {
      event.kind = kDiagnostic;
      event.message = kNonObjectJson;
    }
    return event;
  }
  event.kind = kDiagnostic;
  event.message = std::string(line);
  return event;
}

bool compact_provider_record(std::string_view raw, std::string& out) {
  const std::string_view trimmed = trim_ascii(raw);
  if (trimmed.empty()) return false;
  // One rewriter per thread is reused from line to line without needing a lock.
  thread_local CompactJsonRewriter rewriter;
  // The rewriter takes only well-formed UTF-8, which replacement leaves as
  // it is: only a line it declines may read otherwise once replaced.
  if (rewriter.append(trimmed, out)) return true;
  // ASCII is already valid UTF-8, so replacement would change nothing and a second attempt would
  // be declined again.
  if (is_ascii(trimmed)) return false;
  return rewriter.append(to_valid_utf8(trimmed), out);
}

// `pending` carries a line that one read left unfinished. Reads of "ab\ncd" and "e\r\n" give the
// lines "ab" and "cde". The view passed to `on_line` points into `chunk` or `pending`, so the
// callback must copy what it wants to keep.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                const std::function<void()>& on_read_done, size_t read_bytes) {
  std::string pending;
  std::string chunk(read_bytes, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', start)) {
      std::string_view piece = data.substr(start, nl - start);
      if (!pending.empty()) {
        pending.append(piece);
        piece = pending;
      }
      // Removed only after the pieces are joined, so a carriage return that ended the previous
      // read is still found.
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      on_line(piece);
      // Cleared after the callback, because `piece` may be a view of `pending`.
      pending.clear();
      start = nl + 1;
    }
    pending.append(data.substr(start));
    if (on_read_done) on_read_done();
  }
  // Output that ends without a line feed still gives its last line.
  if (!pending.empty()) {
    std::string_view piece = pending;
    if (piece.back() == '\r') piece.remove_suffix(1);
    on_line(piece);
  }
  if (on_read_done) on_read_done();
  ::close(fd);
}

WatchedThread start_record_reader(const std::string& run_id, std::shared_ptr<ChatRun> run,
                                  std::optional<ChatEventSink> sink, int stdout_fd) {
  // The run id, run and sink are captured by value because the thread can outlive the caller. The
  // inner lambda may use references, since read_lines returns only after its last callback.
  return start_watched_thread([run_id, run = std::move(run), sink = std::move(sink), stdout_fd] {
    read_lines(stdout_fd, [&](std::string_view line) {
      if (auto event = classify_provider_line(line)) append_and_deliver(run_id, *run, sink, std::move(*event));
    });
  });
}

WatchedThread start_diagnostic_reader(const std::string& run_id, std::shared_ptr<ChatRun> run,
                                      std::optional<ChatEventSink> sink, int stderr_fd) {
  return start_watched_thread([run_id, run = std::move(run), sink = std::move(sink), stderr_fd] {
    read_lines(stderr_fd, [&](std::string_view raw) {
      // Standard error is never parsed as JSON: even an object printed there stays diagnostic
      // text.
      std::string line = valid_text(trim_ascii(raw));
      if (line.empty()) return;
      append_and_deliver(run_id, *run, sink, LineEvent{kDiagnostic, std::nullopt, std::move(line)});
    });
  });
}

void start_exit_watcher(const std::string& run_id, std::shared_ptr<ChatRun> run, std::optional<ChatEventSink> sink,
                        WatchedThread stdout_reader, WatchedThread stderr_reader, ExitHook on_exit) {
  // Captures of a non-mutable lambda are const; behind the shared pointer the two readers can
  // still be modified when joined.
  auto readers = std::make_shared<std::pair<WatchedThread, WatchedThread>>(std::move(stdout_reader),
                                                                           std::move(stderr_reader));
  std::thread([run_id, run = std::move(run), sink = std::move(sink), readers, on_exit = std::move(on_exit)] {
    // Stays -1 unless the child exited normally: exit(3) gives 3, while death by a signal or a
    // failed waitpid gives -1.
    int32_t exit_code = -1;
    for (;;) {
      {
        // The check, the reaping and the reset of `child` share one lock hold, so no other holder
        // of the lock sees a process id that was already reaped and may be reused. WNOHANG keeps
        // the hold short.
        std::lock_guard<std::mutex> guard(run->lock);
        if (run->child <= 0) break;
        int status = 0;
        pid_t r = ::waitpid(run->child, &status, WNOHANG);
        if (r == run->child) {
          if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
          run->child = 0;
          break;
        }
        if (r < 0 && errno != EINTR) {
          run->child = 0;
          break;
        }
      }
      // Sleeps with the lock released, so the readers can ingest between polls.
      std::this_thread::sleep_for(kExitPoll);
    }
    join_thread_briefly(readers->first);
    join_thread_briefly(readers->second);

    pid_t group;
    {
      std::lock_guard<std::mutex> guard(run->lock);
      // Copied out so that ending the group does not run under the lock.
      group = run->process_group;
    }
    MaybeError drain_error = terminate_process_group(group);

    std::optional<ChatEvent> diagnostic;
    ChatEvent completed;
    {
      std::lock_guard<std::mutex> guard(run->lock);
      // Closing and resetting to -1 under one lock hold keeps other lock holders from using a
      // closed descriptor number.
      if (run->stdin_fd >= 0) ::close(run->stdin_fd);
      run->stdin_fd = -1;
      run->drained = !drain_error;
      if (drain_error) {
        diagnostic = ingest_provider_record(*run, run_id, kDiagnostic, std::nullopt,
                                            "failed to drain provider process group: " + *drain_error, std::nullopt);
      }
      // Recorded after a possible drain diagnostic; the deliveries below keep the same order.
      completed = record_chat_completion(*run, run_id, exit_code);
    }
    // Runs before the completed event goes out, so whoever receives that event finds the hook's
    // work already done.
    if (on_exit) on_exit();
    if (diagnostic) deliver_chat_event(*run, sink, std::move(*diagnostic));
    deliver_chat_event(*run, sink, std::move(completed));
  }).detach();
}

}  // namespace qm::agent_session
