// One headless Chromium per browser session, driven over the DevTools
// protocol on a pair of pipes: NUL-separated JSON messages, commands on the
// child's descriptor 3, replies and events on its descriptor 4.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::browser {

inline constexpr size_t kMaxCdpMessageBytes = 33554432;  // a message with its NUL
inline constexpr size_t kMaxPendingCdpCommands = 128;
inline constexpr size_t kMaxLiveLogEntries = 500;

inline constexpr const char* kBrowserStoppedText = "Browser process has stopped; its live page state was lost";
inline constexpr const char* kBrowserDisconnectedText =
    "Browser process disconnected; its live page state was lost";

struct DialogAnswer {
  bool accept = false;
  std::string prompt_text;
};

// What Chromium's events say about the page. Written by the reader thread,
// read by the page verbs and the viewer, all under `lock`.
struct LivePageState {
  std::mutex lock;
  std::string url;
  std::string title;
  std::string target_id;
  bool is_loading = false;
  uint64_t generation = 0;
  uint64_t frame_sequence = 0;
  uint64_t console_sequence = 0;
  uint64_t dialog_sequence = 0;
  std::optional<Json> latest_frame;
  std::optional<Json> pending_dialog;
  std::optional<DialogAnswer> dialog_answer;
  std::deque<Json> console_log;
  std::deque<Json> error_log;
  std::deque<Json> network_log;
};

// A reply message as Chromium wrote it (lone surrogate escapes replaced),
// for a caller that reads the reply itself.
struct CdpReplyMessage {
  std::string text;
};

// A one-place channel for the reply of one command: its "result" or a
// failure text, or the whole message when `wants_message` was set before
// the slot was registered.
class CdpReplySlot {
 public:
  using Value = std::variant<Json, std::string, CdpReplyMessage>;
  bool wants_message = false;
  // Never blocks; a second value is dropped.
  void deliver(Value value);
  // nullopt when nothing arrived in time.
  std::optional<Value> wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<Value> value_;
};

// The child and whether it was reaped; the reaper is the handle, and the
// process group is signalled only while `reaped` is false, under `lock`.
struct ChromiumChild {
  std::mutex lock;
  pid_t pid = -1;
  bool reaped = false;
  int wait_status = 0;
};

struct ChromiumConnection {
  std::shared_ptr<LivePageState> live_state;
  std::timed_mutex writer_lock;
  int writer_fd = -1;  // non-blocking write end of the command pipe
  std::mutex pending_lock;
  std::map<uint64_t, std::shared_ptr<CdpReplySlot>> pending;
  std::atomic<size_t> message_waiters{0};  // slots in `pending` that want the message
  std::atomic<uint64_t> next_id{1};
  pid_t pid = -1;
  std::atomic<bool> stopped{false};
  std::atomic<bool> closing{false};
  std::shared_ptr<ChromiumChild> child;

  ChromiumConnection() = default;
  ChromiumConnection(const ChromiumConnection&) = delete;
  ChromiumConnection& operator=(const ChromiumConnection&) = delete;
  ~ChromiumConnection();
};

// What launch_chromium gives; the last reference closes Chromium.
struct ChromiumHandle {
  std::shared_ptr<ChromiumConnection> connection;
  std::shared_ptr<ChromiumChild> child;

  ChromiumHandle() = default;
  ChromiumHandle(const ChromiumHandle&) = delete;
  ChromiumHandle& operator=(const ChromiumHandle&) = delete;
  ~ChromiumHandle();
};

struct LaunchFailure {
  std::string message;
  std::string log_excerpt;  // what Chromium logged during this launch, at most 64 KiB
};

using LaunchResult = std::variant<std::shared_ptr<ChromiumHandle>, LaunchFailure>;
using CdpResult = std::variant<Json, std::string>;

// Starts Chromium headless on the pipe with its standard error appended to
// `log_path`, and waits (20 s) for it to answer Browser.getVersion.
LaunchResult launch_chromium(const std::string& log_path, const std::string& executable,
                             const std::string& profile_dir, bool sandboxed);

// The command line launch_chromium runs.
std::vector<std::string> chromium_arguments(const std::string& executable, const std::string& profile_dir,
                                            bool sandboxed);

// Sends one command and waits at most `limit_seconds` for its reply.
CdpResult send_cdp_command(ChromiumHandle& handle, const std::optional<std::string>& session_id,
                           const std::string& method, const Json& params, uint64_t limit_seconds);
CdpResult send_cdp_command(ChromiumConnection& connection, const std::optional<std::string>& session_id,
                           const std::string& method, const Json& params, uint64_t limit_seconds);

// send_cdp_command with the reply message handed over unread; a failure
// that never reached Chromium, a timeout or a lost connection is the text.
std::variant<CdpReplyMessage, std::string> send_cdp_command_for_message(ChromiumConnection& connection,
                                                                        const std::optional<std::string>& session_id,
                                                                        const std::string& method, const Json& params,
                                                                        uint64_t limit_seconds);

// What send_cdp_command gives for a reply message: its "result" (null when
// absent), "Chromium: {error message}", or the unreadable-reply failure.
CdpResult cdp_reply_result(std::string_view message);

// Writes one whole command, or stops the connection with the failure.
std::optional<std::string> write_cdp_command(ChromiumConnection& connection, const Json& command);

// The reader loop on the event pipe; returns once the pipe is lost.
void read_cdp_messages(int fd, ChromiumConnection& connection);

// One message from the pipe, without its NUL: a reply goes to its waiter, an
// event to the live page state (and may send one command of the reader's).
void handle_cdp_message(ChromiumConnection& connection, std::string_view message);

// The event table alone: applies one event to `state` and gives the command
// it calls for ({"method", "params"}), if any. The caller holds state.lock.
std::optional<Json> apply_cdp_event(LivePageState& state, const std::string& method, const Json& params);

// Unpaired UTF-16 surrogate escapes ("\ud800" alone) become "\ufffd", so a
// page's broken string does not make the whole message unreadable.
std::string replace_lone_surrogate_escapes(std::string_view message);

// Whether the text holds a backslash followed by "u" anywhere (what
// replace_lone_surrogate_escapes may have to look at); a block at a time,
// since a reply carrying a script's JSON text has a backslash every few bytes.
bool has_backslash_u(std::string_view text);

// The numeric top-level "id" of a message that may not parse as a whole.
std::optional<uint64_t> scan_cdp_message_id(std::string_view message);

void close_chromium(ChromiumHandle& handle);
std::string describe_launch_failure(const LaunchFailure& failure);
void fail_cdp_connection(ChromiumConnection& connection, const std::string& message);
void push_bounded_entry(std::deque<Json>& queue, Json entry);

std::variant<std::pair<int, int>, std::string> open_chromium_pipe();
std::variant<int, std::string> raise_pipe_descriptor(int fd);
void kill_chromium_process_group(ChromiumChild& child);

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string cut_to_chars(std::string_view text, size_t limit);

}  // namespace qm::browser
