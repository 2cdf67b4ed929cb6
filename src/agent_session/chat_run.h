// One structured chat run: its numbered events, their bounded replay buffer
// and the provider session id learned from the provider's own records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "wire/notification_sink.h"

namespace qm::agent_session {

namespace app_server {
struct SharedAppServer;
}

inline constexpr size_t kMaxRetainedChatEvents = 10000;
inline constexpr uint64_t kMaxRetainedChatBytes = 8388608;

// One numbered event of a run.
struct ChatEvent {
  // The run's id, one text shared by the run's events (null for none).
  std::shared_ptr<const std::string> run_id;
  uint64_t sequence = 0;
  std::string kind;  // "providerRecord", "diagnostic" or "completed"
  // The record as parsed: the event handed out for delivery has it unless
  // the record came as text; the retained one keeps only its text when
  // there is one.
  std::optional<Json> record;
  std::optional<std::string> message;
  std::optional<int32_t> exit_code;
  // The event's whole "agentChat/event" frame, written once when the event
  // was recorded and shared by the retained event and its delivery. The
  // record's compact text (dump_json) is the part of it at `record_at`,
  // `record_size` bytes long (0 for none).
  std::shared_ptr<const std::string> frame;
  size_t record_at = 0;
  size_t record_size = 0;
};

inline constexpr const char* kChatEventMethod = "agentChat/event";

// The event's run id ("" for none).
const std::string& chat_event_run_id(const ChatEvent& event);

// The record's compact text within the event's frame, when it has one.
std::optional<std::string_view> chat_record_text(const ChatEvent& event);

// Takes events for "agentChat/event" as they stand, in order, all for one
// client id: it sends each event's frame, or writes one from the event
// (append_chat_event_params) where it has none.
using FramedChatEventSink =
    std::function<size_t(const std::string& client_id, const std::vector<const ChatEvent*>& events)>;

// Turns a chat event into "agentChat/event" for the run's owner: through
// `framed` when set, else through `notify` with the params as a value.
struct ChatEventSink {
  ChatEventSink() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, ChatEventSink> && std::is_constructible_v<NotificationSink, F &&>)
  ChatEventSink(F&& notify_sink) : notify(std::forward<F>(notify_sink)) {}
  ChatEventSink(NotificationSink notify_sink, FramedChatEventSink framed_sink)
      : notify(std::move(notify_sink)), framed(std::move(framed_sink)) {}
  explicit operator bool() const { return notify || framed; }

  NotificationSink notify;
  FramedChatEventSink framed;
};

inline constexpr const char* kProviderRecord = "providerRecord";
inline constexpr const char* kDiagnostic = "diagnostic";
inline constexpr const char* kCompleted = "completed";

// Every field is guarded by `lock`, the run lock. Taken after the chat lock
// (and after a shared app server's lock), never before.
struct ChatRun {
  std::mutex lock;
  std::string owner_client_id;  // may change when a shared conversation moves
  std::string provider;         // "claude", "codex", "quillmoret" or "unknown"
  std::string terminal_id;
  std::string provider_session_id;
  std::string cwd;
  std::deque<ChatEvent> events;
  std::deque<uint64_t> event_sizes;  // the estimate of each retained event
  std::shared_ptr<const std::string> event_run_id;  // the run id its events share
  std::optional<std::string> shared_session_id;
  std::optional<int32_t> exit_code;
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> completed_at;
  uint64_t next_sequence = 1;
  uint64_t buffered_bytes = 0;
  std::shared_ptr<app_server::SharedAppServer> shared_app_server;
  pid_t child = 0;  // the direct provider until the exit watcher reaps it; 0 for none
  int stdin_fd = -1;
  pid_t process_group = 0;
  bool drained = false;
  bool stopping = false;
  bool completed = false;

  // Serialises writes to the provider's input. Taken without the chat and
  // run locks, so a provider that never reads stalls only its own writers.
  std::mutex write_lock;
};

// Record operations; the caller holds the run lock.
ChatEvent ingest_provider_record(ChatRun& run, const std::string& run_id, const std::string& kind,
                                 std::optional<Json> record, std::optional<std::string> message,
                                 std::optional<int32_t> exit_code);
// A provider record given as its compact text (dump_json of the record):
// the event is written from the text and carries no tree.
ChatEvent ingest_provider_record_text(ChatRun& run, const std::string& run_id, std::string_view record_text);
// The same, the provider session id the text names (provider_session_id_named)
// read beforehand by the caller.
ChatEvent ingest_provider_record_text(ChatRun& run, const std::string& run_id, std::string_view record_text,
                                      std::optional<std::string_view> named_session_id);

// The members of a record's compact text that can name the provider's
// session, in the order of the text.
inline constexpr std::string_view kSessionNamingMembers[] = {"method",     "params",  "result",
                                                             "session_id", "subtype", "type"};
// The provider session id a record names, which a run that has none learns
// from it; `members` are the values compact_json_members finds in the text
// for kSessionNamingMembers. Claude names its session in "system"/"init", an
// app server names its thread in "thread/started" or in the answer to the
// request that made it.
std::optional<std::string> provider_session_id_named(const std::optional<std::string_view>* members);
ChatEvent record_chat_completion(ChatRun& run, const std::string& run_id, int32_t exit_code);
uint64_t oldest_chat_sequence(const ChatRun& run);
uint64_t estimate_chat_event_size(const ChatEvent& event);

// Called without the run lock: hands the event to the sink for the run's
// current owner. Without a sink the event is only recorded.
// The event's record moves into the notification.
void deliver_chat_event(ChatRun& run, const std::optional<ChatEventSink>& sink, ChatEvent event);

// Events appended under a shared app server's lock, delivered in order once
// every lock is released.
struct ChatDelivery {
  std::shared_ptr<ChatRun> run;
  ChatEvent event;
};
using ChatDeliveries = std::vector<ChatDelivery>;
// A framed sink takes each run of events for the same owner at once. The
// events may be moved out; the caller's vector keeps its room for reuse.
void deliver_chat_events(ChatDeliveries&& deliveries, const std::optional<ChatEventSink>& sink);

// The JSON form of an event (also the params of "agentChat/event"): absent
// members are left out.
Json chat_event_to_json(const ChatEvent& event);
Json chat_event_to_json(ChatEvent&& event);
// The same params as compact text (dump_json of chat_event_to_json), appended
// to `out`, with the record's written text spliced in when the event has it.
void append_chat_event_params(const ChatEvent& event, std::string& out);

// The value of the first key whose value in the object is a string.
std::optional<std::string> first_string_field(const Json& value, std::initializer_list<const char*> keys);

struct ChatEventsPage {
  std::vector<ChatEvent> events;
  std::optional<int32_t> exit_code;
  uint64_t oldest_sequence = 1;
  uint64_t next_sequence = 1;
  bool completed = false;
};

// Events after `since_sequence`; the caller holds the run lock.
ChatEventsPage copy_chat_events(const ChatRun& run, uint64_t since_sequence);
Json chat_events_page_to_json(const ChatEventsPage& page);
// The same page as compact text (dump_json of chat_events_page_to_json),
// the records' written text spliced in.
std::string chat_events_page_text(const ChatEventsPage& page);

// The summary of "agentChat/list"; the caller holds the run lock.
Json chat_run_summary_to_json(const std::string& run_id, const ChatRun& run);

}  // namespace qm::agent_session
