#include "agent_session/app_server/mux.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "agent_session/app_server/shared_app_server.h"
#include "agent_session/provider_threads.h"
#include "base/json_compact_text.h"
#include "base/log.h"
#include "base/text.h"

namespace qm::agent_session::app_server {

namespace {

constexpr int kNoChatErrorCode = -32000;
constexpr const char* kNoChatForThread = "No Chat is attached to this thread";
constexpr const char* kOwnerClosed = "The Chat that owned this request closed";
constexpr size_t kKeptTextBuffer = 1 << 20;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The string at a path of member names ("/a/b"), found member by member
// and viewed where the tree holds it: every line of the app server asks up
// to five of these.
std::optional<std::string_view> string_view_at(const Json* value, std::string_view path) {
  while (value && !path.empty()) {
    path.remove_prefix(1);  // the '/'
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (!value->is_object()) return std::nullopt;
    auto it = value->find(name);
    value = it == value->end() ? nullptr : &*it;
  }
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string> string_at(const Json* value, std::string_view path) {
  const std::optional<std::string_view> found = string_view_at(value, path);
  if (!found) return std::nullopt;
  return std::string(*found);
}

std::optional<std::string_view> thread_id_view_of(const Json* params) {
  if (!params || !params->is_object()) return std::nullopt;
  if (auto id = string_view_at(params, "/threadId")) return id;
  if (auto id = string_view_at(params, "/thread/id")) return id;
  return string_view_at(params, "/conversationId");
}

std::optional<std::string> method_of(const Json& message) {
  const Json* method = member(message, "method");
  if (!method || !method->is_string()) return std::nullopt;
  return method->get<std::string>();
}

Json error_answer(const Json& id, const char* message) {
  return Json{{"id", id}, {"error", {{"code", kNoChatErrorCode}, {"message", message}}}};
}

void to_server(OutgoingItems& items, Json message) { items.push_back({std::nullopt, std::move(message), std::nullopt, std::nullopt}); }
void to_chat(OutgoingItems& items, const std::string& run_id, Json message) {
  items.push_back({run_id, std::move(message), std::nullopt, std::nullopt});
}
void to_chat(OutgoingItems& items, const std::string& run_id, OutgoingItem message) {
  message.run_id = run_id;
  items.push_back(std::move(message));
}

// A message of the app server as a tree, or as its compact text.
OutgoingItem as_item(Json message) { return {std::nullopt, std::move(message), std::nullopt, std::nullopt}; }
Json tree_of(OutgoingItem message) {
  if (!message.text) return std::move(message.message);
  std::optional<Json> parsed = parse_json_strict(*message.text);
  return parsed ? std::move(*parsed) : Json();
}

void append(OutgoingItems& items, OutgoingItems more) {
  for (auto& item : more) items.push_back(std::move(item));
}

// A copy to every attached Chat, the last one taking the message itself.
void broadcast_into(OutgoingItems& items, const MuxState& mux, OutgoingItem message) {
  for (auto it = mux.chats.begin(); it != mux.chats.end(); ++it) {
    to_chat(items, it->first, std::next(it) == mux.chats.end() ? std::move(message) : OutgoingItem(message));
  }
}
void broadcast_into(OutgoingItems& items, const MuxState& mux, Json message) {
  broadcast_into(items, mux, as_item(std::move(message)));
}

std::vector<std::string> owners_of(const MuxState& mux, std::string_view thread) {
  auto it = mux.thread_owners.find(thread);
  return it == mux.thread_owners.end() ? std::vector<std::string>{} : it->second;
}

// A Chat's initialize, by the state of the daemon's own.
void handle_chat_initialize(MuxState& mux, const std::string& run_id, Json message, OutgoingItems& items) {
  const Json chat_id = message["id"];
  switch (mux.initialize_stage) {
    case InitializeStage::kNotStarted:
      message["id"] = kDaemonInitializeId;
      to_server(items, std::move(message));
      mux.initialize_stage = InitializeStage::kPending;
      mux.initialize_waiters = {{run_id, chat_id}};
      break;
    case InitializeStage::kPending:
      mux.initialize_waiters.push_back({run_id, chat_id});
      break;
    case InitializeStage::kReady:
      to_chat(items, run_id, Json{{"id", chat_id}, {"result", mux.initialize_result}});
      break;
  }
}

void handle_chat_request(MuxState& mux, const std::string& run_id, const std::string& method, Json message,
                         OutgoingItems& items) {
  const std::string new_id = rewrite_chat_request_id(run_id, message["id"]);
  Json* params = message.contains("params") && message["params"].is_object() ? &message["params"] : nullptr;
  if (params && method == "turn/start") {
    if (supports_turn_command_environment(mux)) {
      Json merged = params->contains("commandEnvironment") && (*params)["commandEnvironment"].is_object()
                        ? (*params)["commandEnvironment"]
                        : Json::object();
      auto route = mux.chats.find(run_id);
      if (route != mux.chats.end()) {
        for (const auto& [name, value] : route->second.command_environment.items()) merged[name] = value;
      }
      (*params)["commandEnvironment"] = std::move(merged);
    }
    if (params->contains("threadId") && (*params)["threadId"].is_string()) {
      mux.pending_turn_starts[request_id_text(Json(new_id))] = {run_id, (*params)["threadId"].get<std::string>()};
    }
  } else if (params && (method == "thread/sample/cancel" || method == "userVerification/cancel")) {
    if (params->contains("requestId")) {
      (*params)["requestId"] = rewrite_chat_request_id(run_id, (*params)["requestId"]);
    }
  }
  if (method == "thread/start" || method == "thread/resume" || method == "thread/fork") {
    mux.pending_thread_requests.insert(request_id_text(Json(new_id)));
  }
  message["id"] = new_id;
  to_server(items, std::move(message));
}

// One line a Chat wrote, already parsed as an object.
void handle_chat_message(SharedAppServer& server, const std::string& run_id, Json message, OutgoingItems& items,
                         ChatDeliveries& deliveries) {
  MuxState& mux = server.mux;
  const std::optional<std::string> method = method_of(message);
  const bool has_id = message.contains("id");
  if (!method) {
    if (!has_id) return;
    // The Chat's answer to a request of the app server: only the Chat the
    // request went to may answer it.
    auto owner = mux.server_requests.find(request_id_text(message["id"]));
    if (owner == mux.server_requests.end() || owner->second != run_id) {
      record_chat_diagnostic(server, run_id, kUnownedAnswerDropped, deliveries);
      return;
    }
    mux.server_requests.erase(owner);
    to_server(items, std::move(message));
    return;
  }
  if (!has_id) {
    if (*method != "initialized") to_server(items, std::move(message));
    return;
  }
  if (*method == "initialize") {
    handle_chat_initialize(mux, run_id, std::move(message), items);
    return;
  }
  handle_chat_request(mux, run_id, *method, std::move(message), items);
}

// The answer to the daemon's initialize: every waiting Chat gets it under
// its own id; only a result makes the state ready.
void handle_initialize_response(MuxState& mux, const Json& response, OutgoingItems& items) {
  // A stray answer while nothing is pending changes nothing.
  if (mux.initialize_stage != InitializeStage::kPending) return;
  std::vector<InitializeWaiter> waiters = std::move(mux.initialize_waiters);
  mux.initialize_waiters.clear();
  mux.initialize_stage = InitializeStage::kNotStarted;
  if (response.contains("result")) {
    mux.initialize_result = response["result"];
    mux.initialize_stage = InitializeStage::kReady;
    to_server(items, Json{{"method", "initialized"}});
  }
  for (const auto& waiter : waiters) {
    Json copy = response;
    copy["id"] = waiter.id;
    to_chat(items, waiter.run_id, std::move(copy));
  }
}

void handle_response(MuxState& mux, Json response, OutgoingItems& items) {
  const Json& id = response["id"];
  if (id.is_string()) {
    const auto& text = id.get_ref<const std::string&>();
    if (text == kDaemonInitializeId) return handle_initialize_response(mux, response, items);
    if (text.starts_with(kDaemonIdPrefix)) return;
  }
  const std::string key = request_id_text(id);
  std::optional<std::pair<std::string, std::string>> turn_start;
  if (auto it = mux.pending_turn_starts.find(key); it != mux.pending_turn_starts.end()) {
    turn_start = it->second;
    mux.pending_turn_starts.erase(it);
  }
  const bool thread_request = mux.pending_thread_requests.erase(key) > 0;

  if (!id.is_string()) return;
  const auto& text = id.get_ref<const std::string&>();
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  const std::string run_id = text.substr(0, colon);
  std::optional<Json> chat_id = parse_json_strict(std::string_view(text).substr(colon + 1));
  if (!chat_id) return;

  const Json* result = member(response, "result");
  if (mux.chats.count(run_id)) {
    if (thread_request && result) {
      if (auto thread = string_at(result, "/thread/id")) append(items, assign_thread_to_chat(mux, *thread, run_id));
    }
    response["id"] = std::move(*chat_id);
    to_chat(items, run_id, std::move(response));
    return;
  }
  // The Chat has left: a turn started for it is not left running.
  if (turn_start && result) {
    if (auto turn = string_at(result, "/turn/id")) to_server(items, send_turn_interrupt(mux, turn_start->second, *turn));
  }
}

// What routing a notification reads from its params, viewed where the
// message holds it.
struct NotificationIds {
  std::optional<std::string_view> thread;  // threadId, thread.id or conversationId
  std::optional<std::string_view> parent_thread;
  std::optional<std::string_view> turn;
};

NotificationIds notification_ids(const Json& notification) {
  const Json* params = member(notification, "params");
  NotificationIds ids;
  ids.thread = thread_id_view_of(params);
  if (!ids.thread) return ids;
  ids.parent_thread = string_view_at(params, "/thread/parentThreadId");
  ids.turn = string_view_at(params, "/turn/id");
  return ids;
}

void handle_notification(MuxState& mux, std::string_view method, const NotificationIds& ids,
                         OutgoingItem notification, OutgoingItems& items) {
  const std::optional<std::string_view>& thread = ids.thread;
  if (!thread) {
    broadcast_into(items, mux, std::move(notification));
    return;
  }
  if (method == "thread/started" && !mux.thread_owners.count(*thread)) {
    if (const auto& parent = ids.parent_thread) {
      const std::string thread_id(*thread);
      for (const auto& owner : owners_of(mux, *parent)) append(items, assign_thread_to_chat(mux, thread_id, owner));
    }
  }
  const std::optional<std::string_view>& turn = ids.turn;
  // Nothing below changes the owners of a thread.
  static const std::vector<std::string> kNoOwners;
  const auto owned = mux.thread_owners.find(*thread);
  const std::vector<std::string>& owners = owned == mux.thread_owners.end() ? kNoOwners : owned->second;
  if (method == "turn/started" && turn) {
    for (const auto& owner : owners) {
      if (auto route = mux.chats.find(owner); route != mux.chats.end()) {
        route->second.active_turns[std::string(*thread)] = std::string(*turn);
      }
    }
    if (owners.empty() && mux.orphan_threads.count(*thread)) {
      to_server(items, send_turn_interrupt(mux, std::string(*thread), std::string(*turn)));
    }
  } else if (method == "turn/completed" && turn) {
    for (const auto& owner : owners) {
      auto route = mux.chats.find(owner);
      if (route == mux.chats.end()) continue;
      auto active = route->second.active_turns.find(std::string(*thread));
      if (active != route->second.active_turns.end() && active->second == *turn) route->second.active_turns.erase(active);
    }
  }
  if (!owners.empty()) {
    for (size_t i = 0; i < owners.size(); ++i) {
      to_chat(items, owners[i], i + 1 == owners.size() ? std::move(notification) : OutgoingItem(notification));
    }
    return;
  }
  mux.unrouted.emplace_back(std::string(*thread), tree_of(std::move(notification)));
  while (mux.unrouted.size() > kMaxUnroutedNotifications) mux.unrouted.pop_front();
}

void handle_server_request(MuxState& mux, Json request, OutgoingItems& items) {
  const std::optional<std::string> thread = thread_id_of(member(request, "params"));
  std::optional<std::string> target;
  if (thread) {
    auto owners = mux.thread_owners.find(*thread);
    if (owners != mux.thread_owners.end() && !owners->second.empty()) target = owners->second.front();
  } else if (!mux.attach_order.empty()) {
    target = mux.attach_order.front();
  }
  if (!target) {
    to_server(items, error_answer(request["id"], kNoChatForThread));
    return;
  }
  mux.server_requests[request_id_text(request["id"])] = *target;
  to_chat(items, *target, std::move(request));
}

}  // namespace

std::string request_id_text(const Json& id) { return dump_json(id); }

std::string rewrite_chat_request_id(const std::string& run_id, const Json& id) {
  return run_id + ":" + request_id_text(id);
}

std::string next_daemon_request_id(MuxState& mux, const char* word) {
  ++mux.request_counter;
  return std::string(kDaemonIdPrefix) + word + "-" + std::to_string(mux.request_counter);
}

Json send_turn_interrupt(MuxState& mux, const std::string& thread_id, const std::string& turn_id) {
  return Json{{"id", next_daemon_request_id(mux, "interrupt")},
              {"method", "turn/interrupt"},
              {"params", {{"threadId", thread_id}, {"turnId", turn_id}}}};
}

std::optional<std::string> thread_id_of(const Json* params) {
  const std::optional<std::string_view> id = thread_id_view_of(params);
  if (!id) return std::nullopt;
  return std::string(*id);
}

bool supports_turn_command_environment(const MuxState& mux) {
  if (mux.initialize_stage != InitializeStage::kReady) return false;
  const Json::json_pointer at("/capabilities/turnCommandEnvironment");
  if (!mux.initialize_result.is_object() || !mux.initialize_result.contains(at)) return false;
  const Json& flag = mux.initialize_result[at];
  return flag.is_boolean() && flag.get<bool>();
}

OutgoingItems assign_thread_to_chat(MuxState& mux, const std::string& thread_id, const std::string& run_id) {
  OutgoingItems items;
  auto& owners = mux.thread_owners[thread_id];
  if (std::find(owners.begin(), owners.end(), run_id) != owners.end()) return items;
  owners.push_back(run_id);
  mux.orphan_threads.erase(thread_id);
  std::deque<std::pair<std::string, Json>> kept;
  for (auto& entry : mux.unrouted) {
    if (entry.first == thread_id) {
      to_chat(items, run_id, std::move(entry.second));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  mux.unrouted = std::move(kept);
  return items;
}

OutgoingItems broadcast_to_chats(const MuxState& mux, Json message) {
  OutgoingItems items;
  broadcast_into(items, mux, std::move(message));
  return items;
}

std::optional<std::string> find_chat_server_request(const MuxState& mux, const std::string& run_id) {
  for (const auto& [key, owner] : mux.server_requests) {
    if (owner == run_id) return key;
  }
  return std::nullopt;
}

OutgoingItems detach_chat_route(MuxState& mux, const std::string& run_id) {
  OutgoingItems items;
  auto route = mux.chats.find(run_id);
  if (route == mux.chats.end()) return items;
  const std::map<std::string, std::string> active_turns = std::move(route->second.active_turns);
  mux.chats.erase(route);
  std::erase(mux.attach_order, run_id);

  std::set<std::string> interrupted;
  for (const auto& [thread, turn] : active_turns) {
    to_server(items, send_turn_interrupt(mux, thread, turn));
    interrupted.insert(thread);
  }
  for (const auto& [key, start] : mux.pending_turn_starts) {
    if (start.first == run_id) interrupted.insert(start.second);
  }

  std::set<std::string> unsubscribe;  // ascending thread ids
  for (auto it = mux.thread_owners.begin(); it != mux.thread_owners.end();) {
    auto& owners = it->second;
    const auto before = owners.size();
    std::erase(owners, run_id);
    if (!owners.empty()) {
      ++it;
      continue;
    }
    if (interrupted.count(it->first)) mux.orphan_threads.insert(it->first);
    if (before > 0) unsubscribe.insert(it->first);
    it = mux.thread_owners.erase(it);
  }
  for (const auto& thread : unsubscribe) {
    to_server(items, Json{{"id", next_daemon_request_id(mux, "unsubscribe")},
                          {"method", "thread/unsubscribe"},
                          {"params", {{"threadId", thread}}}});
  }

  while (auto key = find_chat_server_request(mux, run_id)) {
    mux.server_requests.erase(*key);
    if (auto id = parse_json_strict(*key)) to_server(items, error_answer(*id, kOwnerClosed));
  }
  return items;
}

namespace {

// Where a string sits in a batch: in its text, or among its decoded strings.
struct TextSpan {
  size_t at = 0;
  size_t size = 0;
  bool decoded = false;
};

// A line of app-server output as the reader made it ready for routing.
struct ReadLine {
  // A notification (a method, no id) routed from its compact text: the
  // text, and what routing reads from it.
  std::optional<TextSpan> text;
  TextSpan method;
  std::optional<TextSpan> thread, parent_thread, turn;
  std::optional<TextSpan> named_session_id;  // what a run without one learns from it
  // Any other line that is not blank, as the parser read it.
  std::optional<LineEvent> event;
};

// The lines of one read, in order.
struct LineBatch {
  std::string text;     // the notifications' compact texts
  std::string decoded;  // the strings of theirs that had escapes, decoded
  std::vector<ReadLine> lines;

  std::string_view view(const TextSpan& span) const {
    return std::string_view(span.decoded ? decoded : text).substr(span.at, span.size);
  }
  std::optional<std::string_view> view(const std::optional<TextSpan>& span) const {
    if (!span) return std::nullopt;
    return view(*span);
  }
  // The room stays for the next lines, unless a long line made it large.
  void clear() {
    lines.clear();
    text.clear();
    decoded.clear();
    if (text.capacity() > kKeptTextBuffer) text = std::string();
    if (decoded.capacity() > kKeptTextBuffer) decoded = std::string();
  }
};

// The string a member's value text (a view of `batch.text`) holds: the
// value's own bytes when it has no escape, else its decoded bytes.
std::optional<TextSpan> string_span(LineBatch& batch, std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  const std::string_view inner = value.substr(1, value.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    return TextSpan{static_cast<size_t>(inner.data() - batch.text.data()), inner.size(), false};
  }
  std::optional<std::string> text = compact_json_string_value(value);
  if (!text) return std::nullopt;
  const size_t at = batch.decoded.size();
  batch.decoded += *text;
  return TextSpan{at, text->size(), true};
}

// "id", then the members that can name the provider's session.
constexpr std::string_view kReadMembers[] = {"id", "method", "params", "result", "session_id", "subtype", "type"};
static_assert(std::equal(std::begin(kSessionNamingMembers), std::end(kSessionNamingMembers), kReadMembers + 1,
                         std::end(kReadMembers)));

// The compact text at `at` in the batch's text, when it is a notification:
// its method, the ids routing reads from its params, and the session id
// that recording it may learn.
bool read_notification(LineBatch& batch, size_t at, ReadLine& line) {
  const std::string_view text = std::string_view(batch.text).substr(at);
  std::optional<std::string_view> found[std::size(kReadMembers)];
  compact_json_members(text, kReadMembers, found);
  if (found[0] || !found[1]) return false;
  const std::optional<TextSpan> method = string_span(batch, *found[1]);
  if (!method) return false;
  line.text = TextSpan{at, text.size(), false};
  line.method = *method;
  if (std::optional<std::string> named = provider_session_id_named(found + 1)) {
    line.named_session_id = TextSpan{batch.decoded.size(), named->size(), true};
    batch.decoded += *named;
  }
  if (!found[2]) return true;
  std::optional<std::string_view> ids[4];  // threadId, thread, conversationId, turn
  compact_json_members(*found[2], {"threadId", "thread", "conversationId", "turn"}, ids);
  std::optional<std::string_view> thread_ids[2];  // id, parentThreadId
  if (ids[1]) compact_json_members(*ids[1], {"id", "parentThreadId"}, thread_ids);
  if (ids[0]) line.thread = string_span(batch, *ids[0]);
  if (!line.thread && thread_ids[0]) line.thread = string_span(batch, *thread_ids[0]);
  if (!line.thread && ids[2]) line.thread = string_span(batch, *ids[2]);
  if (!line.thread) return true;
  if (thread_ids[1]) line.parent_thread = string_span(batch, *thread_ids[1]);
  if (ids[3]) {
    if (auto turn = compact_json_member(*ids[3], {"id"})) line.turn = string_span(batch, *turn);
  }
  return true;
}

// The reader's share of a line, which needs nothing of the server's state:
// rewriting it into compact text, or parsing it, and reading what routing
// asks of it. A blank line adds nothing.
void read_app_server_line(std::string_view raw, LineBatch& batch) {
  ReadLine& line = batch.lines.emplace_back();
  const size_t at = batch.text.size();
  if (compact_provider_record(raw, batch.text) && read_notification(batch, at, line)) return;
  batch.text.resize(at);
  line.event = classify_provider_line(raw);
  if (!line.event) batch.lines.pop_back();
}

// The routing of a line the reader made ready, under the server lock.
void route_read_line(SharedAppServer& server, const LineBatch& batch, ReadLine& line, ChatDeliveries& deliveries) {
  MuxState& mux = server.mux;
  if (line.text) {
    thread_local OutgoingItems items;  // kept from line to line
    items.clear();
    const NotificationIds ids{batch.view(line.thread), batch.view(line.parent_thread), batch.view(line.turn)};
    handle_notification(mux, batch.view(line.method), ids,
                        {std::nullopt, Json(), batch.view(*line.text), batch.view(line.named_session_id)}, items);
    publish_provider_record(server, std::move(items), deliveries);
    items.clear();
    return;
  }
  if (!line.event) return;
  if (!line.event->record) {
    broadcast_app_server_diagnostic(server, *line.event->message, deliveries);
    return;
  }
  Json message = std::move(*line.event->record);
  OutgoingItems items;
  const std::optional<std::string> method = method_of(message);
  const bool has_id = message.contains("id");
  if (!method && !has_id) {
    broadcast_into(items, mux, std::move(message));
  } else if (!method) {
    handle_response(mux, std::move(message), items);
  } else if (!has_id) {
    const NotificationIds ids = notification_ids(message);
    handle_notification(mux, *method, ids, as_item(std::move(message)), items);
  } else {
    handle_server_request(mux, std::move(message), items);
  }
  publish_provider_record(server, std::move(items), deliveries);
}

// Each line of a batch is routed under the server lock, in order.
void route_batch(SharedAppServer& server, LineBatch& batch, ChatDeliveries& deliveries) {
  for (ReadLine& line : batch.lines) {
    std::lock_guard<std::mutex> guard(server.lock);
    route_read_line(server, batch, line, deliveries);
  }
}

// The two batches that go round between the reader and the router: the
// reader fills the empty one with the lines of a read while the router
// routes the other, and waits for it to come back; the app server waits on
// its full pipe meanwhile.
class LineHandOver {
 public:
  static constexpr size_t kBatches = 2;
  // What was read and not yet routed when the process ends (a batch being
  // routed and one filled) stays within one read of kLineReadBytes, as with
  // a reader that routes its own lines: the exit watcher's brief wait for
  // the reader is sized for that.
  static constexpr size_t kReadBytes = kLineReadBytes / kBatches;

  LineHandOver() {
    for (auto& batch : batches_) empty_.push_back(&batch);
    empties_.store(kBatches);
  }

  LineBatch* take_empty() {
    spin_until([&] { return empties_.load(std::memory_order_relaxed) > 0; });
    std::unique_lock<std::mutex> guard(lock_);
    emptied_.wait(guard, [&] { return !empty_.empty(); });
    LineBatch* batch = empty_.back();
    empty_.pop_back();
    empties_.store(empty_.size(), std::memory_order_relaxed);
    return batch;
  }
  void send(LineBatch* batch) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      filled_.push_back(batch);
      fills_.store(filled_.size(), std::memory_order_relaxed);
    }
    sent_.notify_one();
  }
  // The next filled batch; null once the reader has closed and every batch
  // it sent was taken.
  LineBatch* receive() {
    spin_until([&] { return fills_.load(std::memory_order_relaxed) > 0; });
    std::unique_lock<std::mutex> guard(lock_);
    sent_.wait(guard, [&] { return closed_ || !filled_.empty(); });
    if (filled_.empty()) return nullptr;
    LineBatch* batch = filled_.front();
    filled_.pop_front();
    fills_.store(filled_.size(), std::memory_order_relaxed);
    return batch;
  }
  void give_back(LineBatch* batch) {
    batch->clear();
    {
      std::lock_guard<std::mutex> guard(lock_);
      empty_.push_back(batch);
      empties_.store(empty_.size(), std::memory_order_relaxed);
    }
    emptied_.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      closed_ = true;
    }
    sent_.notify_one();
  }

 private:
  // In a flood each side hands the other a batch every few tens of
  // microseconds: waiting awake that long costs less than falling asleep and
  // being woken, a system call on either side.
  template <typename Ready>
  static void spin_until(const Ready& ready) {
    if (ready()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (unsigned i = 1; !ready(); ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  std::mutex lock_;
  std::condition_variable sent_;
  std::condition_variable emptied_;
  std::array<LineBatch, kBatches> batches_;
  std::vector<LineBatch*> empty_;
  std::deque<LineBatch*> filled_;
  bool closed_ = false;
  // The sizes of `empty_` and `filled_`, for waiting without the lock.
  std::atomic<size_t> empties_{0};
  std::atomic<size_t> fills_{0};
};

}  // namespace

void route_app_server_line(SharedAppServer& server, std::string_view raw, ChatDeliveries& deliveries) {
  thread_local LineBatch batch;
  batch.clear();
  read_app_server_line(raw, batch);
  for (ReadLine& line : batch.lines) route_read_line(server, batch, line, deliveries);
}

std::optional<std::string> write_chat_input_locked(SharedAppServer& server, const std::string& run_id,
                                                   std::string_view text, ChatDeliveries& deliveries) {
  if (server.exited) return std::string("structured chat run has already completed");
  auto attached = server.attached.find(run_id);
  if (attached == server.attached.end()) return std::string("structured chat stdin is closed");
  std::string& buffer = attached->second.input_buffer;
  buffer.append(text);
  if (buffer.size() > kMaxChatInputBuffer) {
    buffer.clear();
    buffer.shrink_to_fit();
    return std::string("structured chat input is invalid");
  }
  const size_t last = buffer.rfind('\n');
  if (last == std::string::npos) return std::nullopt;
  std::string taken = buffer.substr(0, last + 1);
  buffer.erase(0, last + 1);

  size_t start = 0;
  for (size_t nl = taken.find('\n'); nl != std::string::npos; start = nl + 1, nl = taken.find('\n', start)) {
    std::string_view piece(taken.data() + start, nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    piece = trim_ascii(piece);
    if (piece.empty()) continue;
    std::optional<Json> parsed = parse_json_strict(piece);
    if (!parsed || !parsed->is_object()) {
      record_chat_diagnostic(server, run_id, kChatInputNotAnObject, deliveries);
      continue;
    }
    if (!server.mux.chats.count(run_id)) continue;
    OutgoingItems items;
    handle_chat_message(server, run_id, std::move(*parsed), items, deliveries);
    publish_provider_record(server, std::move(items), deliveries);
  }
  return std::nullopt;
}

std::optional<std::string> write_chat_input(SharedAppServer& server, const std::string& run_id,
                                            std::string_view text) {
  ChatDeliveries deliveries;
  std::optional<std::string> error;
  std::optional<ChatEventSink> sink;
  {
    std::lock_guard<std::mutex> guard(server.lock);
    error = write_chat_input_locked(server, run_id, text, deliveries);
    sink = server.event_sink;
  }
  deliver_chat_events(std::move(deliveries), sink);
  return error;
}

void run_app_server_mux(std::shared_ptr<SharedAppServer> server, int stdout_fd) {
  std::optional<ChatEventSink> sink;
  {
    std::lock_guard<std::mutex> guard(server->lock);
    sink = server->event_sink;
  }
  // This thread reads the lines and makes them ready while a second one
  // routes, records and delivers the lines of the reads before. The events
  // of the lines one read gave go out together, in order, once the server
  // lock is released.
  LineHandOver hand_over;
  std::thread router;
  try {
    router = std::thread([&] {
      ChatDeliveries deliveries;
      while (LineBatch* batch = hand_over.receive()) {
        route_batch(*server, *batch, deliveries);
        hand_over.give_back(batch);
        deliver_chat_events(std::move(deliveries), sink);
        deliveries.clear();
      }
    });
  } catch (const std::system_error& e) {
    log_line(std::string("could not start the app server routing thread, its reader routes instead: ") + e.what());
  }
  // Without a router this thread routes each read itself.
  LineBatch own_batch;
  ChatDeliveries deliveries;
  LineBatch* batch = router.joinable() ? hand_over.take_empty() : &own_batch;
  read_lines(
      stdout_fd, [&](std::string_view line) { read_app_server_line(line, *batch); },
      [&] {
        if (batch->lines.empty()) return;
        if (router.joinable()) {
          hand_over.send(batch);
          batch = hand_over.take_empty();
          return;
        }
        route_batch(*server, *batch, deliveries);
        batch->clear();
        deliver_chat_events(std::move(deliveries), sink);
        deliveries.clear();
      },
      router.joinable() ? LineHandOver::kReadBytes : kLineReadBytes);
  if (!router.joinable()) return;
  hand_over.close();
  router.join();
}

}  // namespace qm::agent_session::app_server
