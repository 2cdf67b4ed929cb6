#include "agent_session/chat_run.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <forward_list>
#include <limits>

#include "base/json_compact_text.h"
#include "wire/frame.h"
#include "wire/rpc.h"

namespace qm::agent_session {

using namespace std::string_view_literals;

namespace {

constexpr size_t kMaxProviderSessionIdBytes = 256;
constexpr size_t kKeptMeasureBuffer = 65536;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The record a retained event keeps as text, read back: the text is the
// compact form of a tree this run held, so it reads back to that tree.
Json record_from_text(std::string_view text) {
  if (std::optional<Json> parsed = parse_json_strict(text)) return std::move(*parsed);
  // Deeper than the strict reader goes (a record the daemon nested one level
  // further, such as an answer around an initialize result).
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

template <typename Integer>
void append_decimal(Integer n, std::string& out) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// A string member's value as dump_json writes it.
void append_json_string_value(const std::string& text, std::string& out) {
  if (json_string_written_verbatim(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    append_json_to(Json(text), out);
  }
}

// Claude names its session in "system"/"init"; an app server names its
// thread in "thread/started" or in the answer to the request that made it.
// `string_at(path)` gives the record's string at a path of member names,
// viewed where the record holds it.
template <typename StringAt>
std::optional<std::string_view> session_id_named(const StringAt& string_at) {
  std::optional<std::string_view> candidate;
  if (string_at({"type"}) == "system" && string_at({"subtype"}) == "init") {
    candidate = string_at({"session_id"});
  } else if (string_at({"method"}) == "thread/started") {
    candidate = string_at({"params", "thread", "id"});
  } else {
    candidate = string_at({"result", "thread", "id"});
  }
  if (candidate && !candidate->empty() && candidate->size() <= kMaxProviderSessionIdBytes) return candidate;
  return std::nullopt;
}

void learn_provider_session_id(ChatRun& run, const Json& record) {
  if (!run.provider_session_id.empty()) return;
  const std::optional<std::string_view> named =
      session_id_named([&](std::initializer_list<const char*> path) -> std::optional<std::string_view> {
        const Json* value = &record;
        for (const char* name : path) {
          value = member(*value, name);
          if (!value) return std::nullopt;
        }
        if (!value->is_string()) return std::nullopt;
        return std::string_view(value->get_ref<const std::string&>());
      });
  if (named) run.provider_session_id = std::string(*named);
}

void learn_provider_session_id_from_text(ChatRun& run, std::string_view record_text) {
  if (!run.provider_session_id.empty()) return;
  std::optional<std::string_view> found[std::size(kSessionNamingMembers)];
  compact_json_members(record_text, kSessionNamingMembers, found);
  if (auto named = provider_session_id_named(found)) run.provider_session_id = std::move(*named);
}

// The params of "agentChat/event", members in the order the sorted object
// writes them; where the record's text lands is reported when asked.
void write_event_params(const ChatEvent& event, std::string& out, size_t* record_at, size_t* record_size,
                        std::optional<std::string_view> record_text = std::nullopt) {
  const std::optional<std::string_view> text = record_text ? record_text : chat_record_text(event);
  const std::string& run_id = chat_event_run_id(event);
  if (text) out.reserve(out.size() + 96 + run_id.size() + (event.message ? event.message->size() + 12 : 0) + text->size());
  out += '{';
  if (event.exit_code) {
    out += "\"exitCode\":"sv;
    append_decimal(*event.exit_code, out);
    out += ',';
  }
  out += "\"kind\":"sv;
  append_json_string_value(event.kind, out);
  if (event.message) {
    out += ",\"message\":"sv;
    append_json_string_value(*event.message, out);
  }
  if (text || event.record) {
    out += ",\"record\":"sv;
    const size_t at = out.size();
    if (text) {
      out += *text;
    } else {
      append_json_to(*event.record, out);
    }
    if (record_at) *record_at = at;
    if (record_size) *record_size = out.size() - at;
  }
  out += ",\"runId\":"sv;
  append_json_string_value(run_id, out);
  out += ",\"sequence\":"sv;
  append_decimal(event.sequence, out);
  out += '}';
}

}  // namespace

std::optional<std::string> provider_session_id_named(const std::optional<std::string_view>* members) {
  std::forward_list<std::string> decoded;  // strings with escapes, read out of the text
  const std::optional<std::string_view> named =
      session_id_named([&](std::initializer_list<const char*> path) -> std::optional<std::string_view> {
        auto step = path.begin();
        const std::string_view first = *step;
        std::optional<std::string_view> value;
        for (size_t i = 0; i < std::size(kSessionNamingMembers); ++i) {
          if (kSessionNamingMembers[i] == first) value = members[i];
        }
        for (++step; value && step != path.end(); ++step) value = compact_json_member(*value, {*step});
        if (!value || value->size() < 2 || value->front() != '"') return std::nullopt;
        const std::string_view inner = value->substr(1, value->size() - 2);
        if (inner.find('\\') == std::string_view::npos) return inner;
        std::optional<std::string> text = compact_json_string_value(*value);
        if (!text) return std::nullopt;
        return std::string_view(decoded.emplace_front(std::move(*text)));
      });
  if (!named) return std::nullopt;
  return std::string(*named);
}

uint64_t estimate_chat_event_size(const ChatEvent& event) {
  uint64_t size = 64;
  if (event.message) size += event.message->size();
  if (auto text = chat_record_text(event)) {
    size += text->size();
  } else if (event.record) {
    // The record's compact text, written into a buffer this thread keeps.
    thread_local std::string text;
    text.clear();
    try {
      append_json_to(*event.record, text);
      size += text.size();
    } catch (...) {
    }
    if (text.capacity() > kKeptMeasureBuffer) text = std::string();
  }
  return size;
}

namespace {

// "agentChat/event" frames are written from the frame head the RPC writer
// gives that method (the length prefix and the params follow). The head is
// never destroyed: a reader still recording while the process exits must not
// find it gone.
const std::string& chat_event_frame_head() {
  static const std::string* const head = [] {
    const std::string empty = framed_rpc_message_written(kChatEventMethod, [](std::string&) {});
    return new std::string(empty.substr(4, empty.size() - 5));
  }();
  return *head;
}

// Frames of events that left the retained buffer and that nothing else
// holds, kept by the thread that recorded them for its next frames: a flood
// writes each frame into the room of one that was let go, instead of
// freeing and allocating a block of about the same size for every event.
constexpr size_t kMaxSpareFrames = 8;
constexpr size_t kMaxSpareFrameCapacity = 16384;
constexpr size_t kPrefetchedFrameBytes = 4096;

std::vector<std::shared_ptr<std::string>>& spare_frames() {
  thread_local std::vector<std::shared_ptr<std::string>> spares;
  return spares;
}

std::shared_ptr<std::string> take_spare_frame() {
  auto& spares = spare_frames();
  if (spares.empty()) return std::make_shared<std::string>();
  std::shared_ptr<std::string> frame = std::move(spares.back());
  spares.pop_back();
  frame->clear();
  return frame;
}

// Every retained frame was written by take_spare_frame's string, so one no
// other event, page or queue holds may be written again.
void keep_spare_frame(std::shared_ptr<const std::string> frame) {
  if (!frame || frame.use_count() != 1 || frame->capacity() > kMaxSpareFrameCapacity) return;
  auto& spares = spare_frames();
  if (spares.size() >= kMaxSpareFrames) return;
  // The last other holder let go with a release; what it read of the frame
  // happens before the frame is written again.
  std::atomic_thread_fence(std::memory_order_acquire);
  // The next frame is written here: its room is fetched meanwhile.
  const char* room = frame->data();
  for (size_t at = 0; at < std::min<size_t>(frame->size(), kPrefetchedFrameBytes); at += 64) {
    __builtin_prefetch(room + at, 1);
  }
  spares.push_back(std::const_pointer_cast<std::string>(std::move(frame)));
}

// A full buffer lets its oldest event go for each one recorded. That event
// was recorded thousands of events ago and is out of the cache by now: the
// slots and frames of the next ones in line are fetched ahead, so that they
// arrive while events are written.
void prefetch_next_evictions(const ChatRun& run) {
  constexpr size_t kAhead = 2;
  if (run.events.size() <= kAhead + 8) return;
  const char* slot = reinterpret_cast<const char*>(&run.events[kAhead]);
  for (size_t at = 0; at < sizeof(ChatEvent); at += 64) __builtin_prefetch(slot + at);
  // The slot before was fetched by the previous event: its frame's counts
  // and string sit together.
  if (const auto& frame = run.events[kAhead - 1].frame) {
    __builtin_prefetch(reinterpret_cast<const char*>(frame.get()) - 16);
    __builtin_prefetch(frame.get());
  }
  __builtin_prefetch(&run.event_sizes[8]);
}

// The session id a record's text names, when the caller already read it.
struct NamedSessionId {
  std::optional<std::string_view> id;
};

// The record comes as a tree, as its compact text, or not at all.
ChatEvent ingest_event(ChatRun& run, const std::string& run_id, const std::string& kind, std::optional<Json> record,
                       std::optional<std::string_view> record_text, std::optional<std::string> message,
                       std::optional<int32_t> exit_code, std::optional<NamedSessionId> text_names = std::nullopt) {
  if (record) learn_provider_session_id(run, *record);
  if (record_text && !text_names) learn_provider_session_id_from_text(run, *record_text);
  if (text_names && text_names->id && run.provider_session_id.empty()) run.provider_session_id = *text_names->id;
  prefetch_next_evictions(run);
  if (!run.event_run_id || *run.event_run_id != run_id) run.event_run_id = std::make_shared<const std::string>(run_id);
  ChatEvent event;
  event.run_id = run.event_run_id;
  event.sequence = run.next_sequence;
  event.kind = kind;
  event.record = std::move(record);
  event.message = std::move(message);
  event.exit_code = exit_code;
  if (run.next_sequence != std::numeric_limits<uint64_t>::max()) ++run.next_sequence;

  // The frame carries the record's text, which measures the event and is
  // what the run keeps: every record of a flood is written once, here, and
  // its tree is let go as soon as it has been delivered.
  try {
    size_t at = 0, length = 0;
    const size_t params_size = 96 + run_id.size() + (event.message ? event.message->size() + 12 : 0) +
                               (record_text ? record_text->size()
                                            : event.record ? estimated_json_length(*event.record) : 0);
    std::shared_ptr<std::string> frame = take_spare_frame();
    std::string& out = *frame;
    const std::string& head = chat_event_frame_head();
    out.reserve(4 + head.size() + params_size + 1);
    out.assign(4, '\0');
    out += head;
    write_event_params(event, out, &at, &length, record_text);
    out += '}';
    put_frame_length(out.data(), static_cast<uint32_t>(out.size() - 4));
    event.frame = std::move(frame);
    event.record_at = at;
    event.record_size = length;
  } catch (...) {
    event.frame.reset();
    event.record_at = event.record_size = 0;
    // Without a frame the event keeps the record as a value.
    if (record_text) event.record = record_from_text(*record_text);
  }
  ChatEvent kept;
  kept.run_id = event.run_id;
  kept.sequence = event.sequence;
  kept.kind = kind;
  if (event.record && !event.frame) kept.record = *event.record;
  kept.message = event.message;
  kept.exit_code = exit_code;
  kept.frame = event.frame;
  kept.record_at = event.record_at;
  kept.record_size = event.record_size;
  const uint64_t size = estimate_chat_event_size(kept);

  run.buffered_bytes = saturating_add(run.buffered_bytes, size);
  run.events.push_back(std::move(kept));
  run.event_sizes.push_back(size);
  while (!run.events.empty() &&
         (run.events.size() > kMaxRetainedChatEvents || run.buffered_bytes > kMaxRetainedChatBytes)) {
    const uint64_t front = run.event_sizes.front();
    run.buffered_bytes = run.buffered_bytes > front ? run.buffered_bytes - front : 0;
    keep_spare_frame(std::move(run.events.front().frame));
    run.events.pop_front();
    run.event_sizes.pop_front();
  }
  return event;
}

}  // namespace

ChatEvent ingest_provider_record(ChatRun& run, const std::string& run_id, const std::string& kind,
                                 std::optional<Json> record, std::optional<std::string> message,
                                 std::optional<int32_t> exit_code) {
  return ingest_event(run, run_id, kind, std::move(record), std::nullopt, std::move(message), exit_code);
}

ChatEvent ingest_provider_record_text(ChatRun& run, const std::string& run_id, std::string_view record_text) {
  return ingest_event(run, run_id, kProviderRecord, std::nullopt, record_text, std::nullopt, std::nullopt);
}

ChatEvent ingest_provider_record_text(ChatRun& run, const std::string& run_id, std::string_view record_text,
                                      std::optional<std::string_view> named_session_id) {
  return ingest_event(run, run_id, kProviderRecord, std::nullopt, record_text, std::nullopt, std::nullopt,
                      NamedSessionId{named_session_id});
}

ChatEvent record_chat_completion(ChatRun& run, const std::string& run_id, int32_t exit_code) {
  run.completed = true;
  run.completed_at = std::chrono::steady_clock::now();
  run.exit_code = exit_code;
  return ingest_provider_record(run, run_id, kCompleted, std::nullopt, std::nullopt, exit_code);
}

uint64_t oldest_chat_sequence(const ChatRun& run) {
  return run.events.empty() ? run.next_sequence : run.events.front().sequence;
}

namespace {

std::string owner_of(ChatRun& run) {
  std::lock_guard<std::mutex> guard(run.lock);
  return run.owner_client_id;
}

}  // namespace

void deliver_chat_event(ChatRun& run, const std::optional<ChatEventSink>& sink, ChatEvent event) {
  if (!sink || !*sink) return;
  const std::string owner = owner_of(run);
  if (sink->framed) {
    sink->framed(owner, {&event});
  } else {
    sink->notify(owner, chat_event_to_json(std::move(event)));
  }
}

void deliver_chat_events(ChatDeliveries&& deliveries, const std::optional<ChatEventSink>& sink) {
  if (!sink || !*sink) return;
  if (!sink->framed) {
    for (auto& delivery : deliveries) deliver_chat_event(*delivery.run, sink, std::move(delivery.event));
    return;
  }
  std::string owner;
  std::vector<const ChatEvent*> batch;
  // A run's owner is read once for each stretch of its events.
  const ChatRun* owner_run = nullptr;
  for (const auto& delivery : deliveries) {
    if (delivery.run.get() != owner_run || batch.empty()) {
      std::string next = owner_of(*delivery.run);
      owner_run = delivery.run.get();
      if (!batch.empty() && next != owner) {
        sink->framed(owner, batch);
        batch.clear();
      }
      owner = std::move(next);
    }
    batch.push_back(&delivery.event);
  }
  if (!batch.empty()) sink->framed(owner, batch);
}

Json chat_event_to_json(const ChatEvent& event) { return chat_event_to_json(ChatEvent(event)); }

Json chat_event_to_json(ChatEvent&& event) {
  Json out = Json::object();
  out["runId"] = chat_event_run_id(event);
  out["sequence"] = event.sequence;
  out["kind"] = std::move(event.kind);
  if (event.record) {
    out["record"] = std::move(*event.record);
  } else if (auto text = chat_record_text(event)) {
    out["record"] = record_from_text(*text);
  }
  if (event.message) out["message"] = std::move(*event.message);
  if (event.exit_code) out["exitCode"] = *event.exit_code;
  return out;
}

const std::string& chat_event_run_id(const ChatEvent& event) {
  static const std::string none;
  return event.run_id ? *event.run_id : none;
}

std::optional<std::string_view> chat_record_text(const ChatEvent& event) {
  if (!event.frame || event.record_size == 0) return std::nullopt;
  return std::string_view(*event.frame).substr(event.record_at, event.record_size);
}

void append_chat_event_params(const ChatEvent& event, std::string& out) {
  write_event_params(event, out, nullptr, nullptr);
}

std::optional<std::string> first_string_field(const Json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

ChatEventsPage copy_chat_events(const ChatRun& run, uint64_t since_sequence) {
  ChatEventsPage page;
  for (const auto& event : run.events) {
    if (event.sequence > since_sequence) page.events.push_back(event);
  }
  page.exit_code = run.exit_code;
  page.oldest_sequence = oldest_chat_sequence(run);
  page.next_sequence = run.next_sequence;
  page.completed = run.completed;
  return page;
}

Json chat_events_page_to_json(const ChatEventsPage& page) {
  Json events = Json::array();
  for (const auto& event : page.events) events.push_back(chat_event_to_json(event));
  Json out = Json::object();
  out["events"] = std::move(events);
  out["oldestSequence"] = page.oldest_sequence;
  out["nextSequence"] = page.next_sequence;
  out["completed"] = page.completed;
  if (page.exit_code) out["exitCode"] = *page.exit_code;
  return out;
}

std::string chat_events_page_text(const ChatEventsPage& page) {
  size_t size = 128;
  for (const auto& event : page.events) size += 96 + chat_event_run_id(event).size() + event.record_size;
  std::string out;
  out.reserve(size + kRpcEnvelopeRoom);
  // The members in the order the sorted object writes them.
  out += "{\"completed\":";
  out += page.completed ? "true" : "false";
  out += ",\"events\":[";
  for (size_t i = 0; i < page.events.size(); ++i) {
    if (i > 0) out += ',';
    write_event_params(page.events[i], out, nullptr, nullptr);
  }
  out += ']';
  if (page.exit_code) {
    out += ",\"exitCode\":";
    out += std::to_string(*page.exit_code);
  }
  out += ",\"nextSequence\":";
  out += std::to_string(page.next_sequence);
  out += ",\"oldestSequence\":";
  out += std::to_string(page.oldest_sequence);
  out += '}';
  return out;
}

Json chat_run_summary_to_json(const std::string& run_id, const ChatRun& run) {
  Json out = Json::object();
  out["runId"] = run_id;
  out["terminalId"] = run.terminal_id;
  out["providerSessionId"] = run.provider_session_id;
  out["cwd"] = run.cwd;
  out["completed"] = run.completed;
  out["exitCode"] = run.exit_code ? Json(*run.exit_code) : Json(nullptr);
  out["nextSequence"] = run.next_sequence;
  out["oldestSequence"] = oldest_chat_sequence(run);
  out["ageSeconds"] = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - run.created_at).count());
  out["sharedAppServer"] = run.shared_app_server != nullptr;
  return out;
}

}  // namespace qm::agent_session
