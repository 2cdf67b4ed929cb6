// Terminals on pseudo-terminals: the record of one terminal and the registry
// that holds them all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "wire/notification_sink.h"
#include "terminal_responder/responder.h"

namespace qm::terminal {

// A value or the text of why there is none.
template <typename T>
class Fallible {
 public:
  static Fallible success(T value) {
    Fallible f;
    f.value_ = std::move(value);
    return f;
  }
  static Fallible failure(std::string error) {
    Fallible f;
    f.error_ = std::move(error);
    return f;
  }
  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Nothing on success, else the failure text.
using MaybeError = std::optional<std::string>;

struct OutputChunk {
  // Immutable once read: the retained output and the reader that sends it
  // share one copy.
  std::shared_ptr<const std::string> bytes;
  uint64_t sequence = 0;
};

inline constexpr uint64_t kDefaultOutputLimit = 16u * 1024u * 1024u;

// One terminal. Shared by the registry, its output reader and whoever works on
// it for the length of a call; the descriptors and the process id never change
// after creation, every other field is guarded by `lock`.
struct Terminal {
  Terminal(std::string id_, std::string shell_, std::string cwd_, pid_t child_pid_, int reader_fd_, int writer_fd_)
      : id(std::move(id_)),
        shell(std::move(shell_)),
        cwd(std::move(cwd_)),
        child_pid(child_pid_),
        reader_fd(reader_fd_),
        writer_fd(writer_fd_) {}
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string id;
  const std::string shell;
  const std::string cwd;
  const pid_t child_pid;
  const int reader_fd;  // read under `round_lock`, closed by the output reader only
  const int writer_fd;  // closed with the record
  const std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();

  // One round of output at a time, read from `reader_fd` and published: the
  // output reader's, or that of a writer taking the echo of its keystrokes.
  // Taken before `write_lock`.
  std::mutex round_lock;
  // Serialises writers; taken before `lock`.
  std::mutex write_lock;
  mutable std::mutex lock;

  std::string owner_client_id;
  bool shared = false;
  uint64_t owner_generation = 0;
  std::optional<uint64_t> last_input_seq;
  uint16_t cols = 80;
  uint16_t rows = 24;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  std::deque<OutputChunk> output_chunks;
  uint64_t output_bytes = 0;
  uint64_t output_limit = kDefaultOutputLimit;
  uint64_t next_sequence = 1;
  bool exited = false;
  // Under `round_lock`: where the output reader publishes, and whether it
  // has seen the output end (`reader_fd` is closed or about to be).
  std::optional<TerminalOutputSink> round_sink;
  bool output_ended = false;
  // Terminals started with a command answer their programs' terminal queries
  // themselves; interactive ones leave them to the app.
  std::unique_ptr<terminal_responder::TerminalResponder> responder;

  // The output reader is the one reaper of the child. Until it has reaped,
  // `child_pid` is ours and may be signalled; it reaps only under `lock`, so a
  // signal sent under `lock` while this is false can never reach a reused pid.
  bool child_reaped = false;
  std::condition_variable reaped_changed;
};

using TerminalHandle = std::shared_ptr<Terminal>;

// What the registry lock guards.
struct TerminalRegistryContent {
  std::map<std::string, TerminalHandle> terminals;
  std::optional<TerminalOutputSink> output_sink;
  std::optional<NotificationSink> exit_sink;    // params: terminalId, exitCode
};

class TerminalRegistry {
 public:
  // The content under the registry lock, for as long as the guard lives.
  class Locked {
   public:
    explicit Locked(TerminalRegistry& registry) : guard_(registry.lock_), content_(registry.content_) {}
    TerminalRegistryContent& operator*() const { return content_; }
    TerminalRegistryContent* operator->() const { return &content_; }

   private:
    std::unique_lock<std::mutex> guard_;
    TerminalRegistryContent& content_;
  };

  Locked lock() { return Locked(*this); }

  // Filled by the daemon at start-up, before clients are accepted. Sinks are
  // copied into each terminal's reader when it starts.
  void set_output_sink(TerminalOutputSink sink);
  void set_exit_sink(NotificationSink sink);

  // Registered terminals whose shell output has not ended.
  size_t live_terminal_count();

 private:
  std::mutex lock_;
  TerminalRegistryContent content_;
};

// Creates the empty TerminalRegistry held by ServerState.
std::shared_ptr<TerminalRegistry> new_terminal_registry();

// The terminal registered under exactly `id`, or "Terminal not found".
Fallible<TerminalHandle> find_terminal(const TerminalRegistryContent& content, const std::string& id);

// The owner of a live terminal; nothing for unknown or exited terminals.
std::optional<std::string> terminal_owner_client(const TerminalRegistryContent& content, const std::string& id);

}  // namespace qm::terminal
