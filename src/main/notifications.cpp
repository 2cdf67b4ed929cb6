/*
 * Turns server events into framed notifications and puts them on the outbound queues of a client's
 * connections. The daemon's sinks go through the client registry, where `deliver` picks the
 * connections by role and drops those whose queue refuses; the stdio sinks pass method and params
 * to an emitter instead. Terminal and chat sinks tell the cloud bridge first, then send. Sinks are
 * built as one set and then installed into the server state, each shared field under its own lock.
 */
#include "main/notifications.h"

#include <unistd.h>

#include <exception>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/json_compact_text.h"
#include "base/log.h"
#include "artifact_outbox/outbox.h"
#include "cloud_bridge/sync_worker.h"
#include "main/terminal_output_frame.h"
#include "wire/frame.h"
#include "wire/rpc.h"
#include "dispatch/server_state.h"
#include "terminal/terminal_registry.h"
#include "worktree_status/service.h"

namespace qm {

namespace {

// Bypasses log_line on purpose: this is a plain line without the timestamp.
void report_serialise_failure(const char* what) {
  std::string line = "Failed to serialize notification: ";
  line += what;
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// The whole frame of the notification, or null.
std::shared_ptr<const std::string> serialise(std::string_view method, const Json& params) {
  // A failure while the frame is built ends here: the callers see null and answer that no
  // connection was reached.
  try {
    return std::make_shared<const std::string>(framed_rpc_message(method, params));
  } catch (const std::exception& e) {
    report_serialise_failure(e.what());
    return nullptr;
  }
}

// `frames` are whole frames, in order, shared by every queue that takes
// them; a queue that refuses one takes none of the rest.
size_t deliver(ClientRegistry& registry, std::string_view method,
               std::span<const std::shared_ptr<const std::string>> frames, const std::string& client_id,
               ChannelRole preferred) {
  // The framed chat sink comes here with no frames when it was given no events or none of them
  // could be written.
  if (frames.empty()) return 0;
  std::vector<NumberedClientSink> sinks = registry.find_client_sinks(client_id);
  auto has_role = [&](ChannelRole role) {
    for (const auto& s : sinks) {
      if (s.sink.role == role) return true;
    }
    return false;
  };
  // One role is served, not both: with a chat and two control connections, a chat notification
  // goes to the chat connection alone. Without the chat connection it goes to both control
  // connections.
  ChannelRole chosen;
  if (has_role(preferred)) {
    chosen = preferred;
  } else if (has_role(ChannelRole::kControl)) {
    chosen = ChannelRole::kControl;
  } else {
    return 0;
  }
  const OutboundLabel label = notification_label(method);
  size_t offered = 0;
  std::vector<uint64_t> refused;
  for (const auto& s : sinks) {
    if (s.sink.role != chosen) continue;
    ++offered;
    // The two calls differ in more than count. A lone frame may be sent on the socket by this very
    // thread when the queue is idle, while a batch is left to the writer thread.
    const bool taken = frames.size() == 1 ? s.sink.queue->enqueue_framed(frames.front(), label)
                                          : s.sink.queue->enqueue_framed_batch(frames, label);
    // A refused batch may have left its first frames in the queue. The connection still counts as
    // not reached, and it is dropped below, so the client does not go on with a gap in its stream.
    if (!taken) refused.push_back(s.sink_number);
  }
  if (!refused.empty()) {
    // A client that cannot keep up is disconnected rather than waited for;
    // it reconnects and resynchronises.
    for (const auto& dropped : registry.drop_sinks(refused)) {
      log_line("dropped backpressured client sink #" + std::to_string(dropped.sink_number) + " (" +
               dropped.sink.client_id + ")");
    }
  }
  // Counts connections, not frames: three offered and one refused gives 2, however many frames
  // each of them took.
  return offered - refused.size();
}

size_t deliver(ClientRegistry& registry, std::string_view method, const std::shared_ptr<const std::string>& framed,
               const std::string& client_id, ChannelRole preferred) {
  // Views the caller's pointer as a span of length one, which is enough because the span is used
  // during this call only.
  return deliver(registry, method, std::span<const std::shared_ptr<const std::string>>(&framed, 1), client_id,
                 preferred);
}

NotificationSink role_sink(std::shared_ptr<ClientRegistry> registry, std::string method, ChannelRole role) {
  // The sink outlives this call, so it owns its method text and a share of the registry.
  return [registry = std::move(registry), method = std::move(method), role](const std::string& client_id,
                                                                          const Json& params) {
    return broadcast_notification(*registry, method, params, client_id, role);
  };
}

// Notifies, after the cloud bridge's part (`before`) has run.
NotificationSink bridged_sink(std::shared_ptr<ClientRegistry> registry, std::weak_ptr<ServerState> state,
                              std::string method, ChannelRole role,
                              void (*before)(const std::weak_ptr<ServerState>&, const Json&)) {
  return [registry = std::move(registry), state = std::move(state), method = std::move(method), role, before](
             const std::string& client_id, const Json& params) {
    // The bridge's part runs even when the client turns out to have no connection, so syncing does
    // not depend on anyone listening.
    before(state, params);
    return broadcast_notification(*registry, method, params, client_id, role);
  };
}

// Answers an empty pointer once the server state is gone. The state is locked just long enough to
// read the member, so a sink does not keep it alive.
std::weak_ptr<cloud_bridge::CloudBridgeState> bridge_of(const std::weak_ptr<ServerState>& state) {
  auto owner = state.lock();
  if (!owner) return {};
  return owner->cloud_bridge_state;
}

}  // namespace

size_t broadcast_notification(ClientRegistry& registry, std::string_view method, const Json& params,
                              const std::string& client_id, ChannelRole preferred) {
  std::shared_ptr<const std::string> framed = serialise(method, params);
  if (!framed) return 0;
  return deliver(registry, method, framed, client_id, preferred);
}

size_t broadcast_to_every_client(ClientRegistry& registry, std::string_view method, const Json& params) {
  // Written once and shared by the queues of every client, so the cost of serialising does not
  // grow with the number of clients.
  std::shared_ptr<const std::string> framed = serialise(method, params);
  if (!framed) return 0;
  size_t reached = 0;
  for (const std::string& client_id : registry.client_ids()) {
    // Adds up connections: two clients with one and two control connections give 3 when all of
    // them take the frame.
    reached += deliver(registry, method, framed, client_id, ChannelRole::kControl);
  }
  return reached;
}

void bridge_note_terminal_output(const std::weak_ptr<ServerState>& state) {
  cloud_bridge::note_bridge_activity(bridge_of(state));
}

void bridge_note_terminal_exit(const std::weak_ptr<ServerState>& state, const Json&) {
  cloud_bridge::start_turn_sync(bridge_of(state));
}

void bridge_note_chat_event(const std::weak_ptr<ServerState>& state, const Json& params) {
  // Params that are not an object, or a kind that is not a string, end as an empty kind and are
  // still noted as activity. The kind's text is viewed inside `params`, so it must not be kept
  // after the call.
  const Json* kind = params.is_object() ? json_member(params, "kind") : nullptr;
  const Json* record = params.is_object() ? json_member(params, "record") : nullptr;
  const std::string_view kind_text = kind && kind->is_string() ? std::string_view(kind->get_ref<const std::string&>())
                                                               : std::string_view();
  bridge_note_chat_event(state, kind_text, record);
}

void bridge_note_chat_event(const std::weak_ptr<ServerState>& state, std::string_view kind, const Json* record) {
  auto bridge = bridge_of(state);
  // Activity is noted before the sync starts, the same order that the framed chat sink keeps for
  // its batches.
  cloud_bridge::note_bridge_activity(bridge);
  if (cloud_bridge::is_turn_boundary_event(kind, record)) cloud_bridge::start_turn_sync(bridge);
}

TerminalOutputSink terminal_output_sink(std::shared_ptr<ClientRegistry> registry, std::weak_ptr<ServerState> state) {
  return [registry = std::move(registry), state = std::move(state)](
             const std::string& client_id, const std::string& terminal_id, uint64_t sequence, std::string_view bytes) {
    bridge_note_terminal_output(state);
    // One frame serves all connections of the client; the queues share it by pointer instead of
    // copying the bytes.
    auto framed = shared_terminal_output_frame(terminal_id, sequence, bytes);
    return deliver(*registry, "terminal/output", framed, client_id, ChannelRole::kTerminal);
  };
}

NotificationSink terminal_exit_sink(std::shared_ptr<ClientRegistry> registry, std::weak_ptr<ServerState> state) {
  return bridged_sink(std::move(registry), std::move(state), "terminal/exit", ChannelRole::kTerminal,
                      bridge_note_terminal_exit);
}

NotificationSink agent_chat_event_sink(std::shared_ptr<ClientRegistry> registry, std::weak_ptr<ServerState> state) {
  // bridge_note_chat_event is overloaded; the function pointer type of the last parameter selects
  // the overload that takes whole params.
  return bridged_sink(std::move(registry), std::move(state), "agentChat/event", ChannelRole::kChat,
                      bridge_note_chat_event);
}

agent_session::FramedChatEventSink agent_chat_event_framed_sink(std::shared_ptr<ClientRegistry> registry,
                                                                std::weak_ptr<ServerState> state) {
  // Handles a batch in two steps: every event is first shown to the bridge and turned into a
  // frame, then all frames are delivered together. A turn sync can therefore start before the
  // batch has been queued.
  return [registry = std::move(registry), state = std::move(state)](
             const std::string& client_id, const std::vector<const agent_session::ChatEvent*>& events) -> size_t {
    constexpr std::string_view kMethod = agent_session::kChatEventMethod;
    std::vector<std::shared_ptr<const std::string>> frames;
    frames.reserve(events.size());
    // The bridge hears of the activity before each turn sync it starts and
    // after the last event, as often as that needs rather than for every event.
    const std::weak_ptr<cloud_bridge::CloudBridgeState> bridge = bridge_of(state);
    // True while an event has been seen since the last activity note. For the events plain, plain,
    // boundary, plain, the bridge gets one note before the sync and one after the loop, so two
    // notes instead of four.
    bool unnoted = false;
    auto note_event = [&](std::string_view kind, const Json* record) {
      unnoted = true;
      if (!cloud_bridge::is_turn_boundary_event(kind, record)) return;
      cloud_bridge::note_bridge_activity(bridge);
      unnoted = false;
      cloud_bridge::start_turn_sync(bridge);
    };
    // The record can come as a parsed value, as text or not at all. The bridge is told in each
    // case, whether or not the event's frame can be written later.
    for (const agent_session::ChatEvent* event : events) {
      if (event->record) {
        note_event(event->kind, &*event->record);
      } else if (const auto text = agent_session::chat_record_text(*event)) {
        // A record that came as text: the members the bridge reads, from it.
        // A flood repeats the same method: the object made from the same
        // member texts as the last time is used again.
        constexpr size_t kKeptMemberText = 256;
        // Kept per thread, so no lock is needed. All framed sinks running on a thread share these
        // values, which is sound because `members` depends on the two member texts alone and not
        // on client or state.
        thread_local std::optional<std::string> last_found[2];  // the texts of method and type
        thread_local bool last_kept = false;
        thread_local Json members = Json::object();
        // These view the event's own text and are compared as raw text, before any string is
        // decoded.
        std::optional<std::string_view> found[2];
        compact_json_members(*text, {"method", "type"}, found);
        // Without last_kept, an event lacking both members would match the emptied last_found
        // while `members` still held the values of an earlier, overlong text.
        bool same = last_kept;
        for (size_t i = 0; i < 2 && same; ++i) {
          // Presence has to agree as well as text: an absent type matches only a remembered absent
          // type.
          same = found[i] ? last_found[i] && *found[i] == *last_found[i] : !last_found[i];
        }
        if (!same) {
          members = Json::object();
          // A member whose text does not give a string is left out of the object, though its text
          // is still remembered for the comparison.
          std::optional<std::string> method = found[0] ? compact_json_string_value(*found[0]) : std::nullopt;
          std::optional<std::string> type = found[1] ? compact_json_string_value(*found[1]) : std::nullopt;
          if (method) members["method"] = std::move(*method);
          if (type) members["type"] = std::move(*type);
          // One long text is enough to keep neither. A method text of 300 bytes clears both
          // entries, so the next event rebuilds the object, and no large string stays behind in
          // the thread.
          last_kept = (!found[0] || found[0]->size() <= kKeptMemberText) &&
                      (!found[1] || found[1]->size() <= kKeptMemberText);
          for (size_t i = 0; i < 2; ++i) {
            last_found[i] = last_kept && found[i] ? std::optional<std::string>(*found[i]) : std::nullopt;
          }
        }
        // `members` is reused by the next event, so the pointer is good for this call only.
        note_event(event->kind, &members);
      } else {
        note_event(event->kind, nullptr);
      }
      // An event that already carries its frame is shared as it is, which avoids writing the
      // params again.
      if (event->frame) {
        frames.push_back(event->frame);
        continue;
      }
      try {
        frames.push_back(std::make_shared<const std::string>(framed_rpc_message_written(
            kMethod, [&](std::string& out) { agent_session::append_chat_event_params(*event, out); })));
      } catch (const std::exception& e) {
        // A failed event is left out and the rest of the batch still goes out, so `frames` can be
        // shorter than `events`.
        report_serialise_failure(e.what());
      }
    }
    // Covers the events after the last turn boundary, or the whole batch when it had none.
    if (unnoted) cloud_bridge::note_bridge_activity(bridge);
    return deliver(*registry, kMethod, std::span<const std::shared_ptr<const std::string>>(frames), client_id,
                   ChannelRole::kChat);
  };
}

NotificationSink fs_changed_sink(std::shared_ptr<ClientRegistry> registry) {
  return role_sink(std::move(registry), "fs/changed", ChannelRole::kControl);
}

NotificationSink worktree_status_changed_sink(std::shared_ptr<ClientRegistry> registry) {
  return role_sink(std::move(registry), "git/worktreeStatusChanged", ChannelRole::kControl);
}

NotificationSink scheduled_task_changed_sink(std::shared_ptr<ClientRegistry> registry) {
  // The params are the same for everyone, so the client id is left unnamed and the delivery goes
  // by the registry's list of ids.
  return [registry = std::move(registry)](const std::string&, const Json& params) {
    return broadcast_to_every_client(*registry, "scheduledTask/changed", params);
  };
}

NotificationSink agent_rename_sink(std::shared_ptr<ClientRegistry> registry) {
  return role_sink(std::move(registry), "agent/rename", ChannelRole::kControl);
}

NotificationSink terminal_control_sink(std::shared_ptr<ClientRegistry> registry) {
  return role_sink(std::move(registry), "terminal/control", ChannelRole::kControl);
}

ClientPredicate is_client_connected_predicate(std::shared_ptr<ClientRegistry> registry) {
  // Asks the registry at each call, so the answer follows connections as they come and go after
  // the sinks are installed.
  return [registry = std::move(registry)](const std::string& client_id) {
    return registry->is_client_connected(client_id);
  };
}

ClientPredicate has_client_sink_predicate(std::shared_ptr<ClientRegistry> registry) {
  return [registry = std::move(registry)](const std::string& client_id) {
    return registry->has_client_sink(client_id);
  };
}

NotificationSinks daemon_notification_sinks(std::shared_ptr<ClientRegistry> registry,
                                            std::weak_ptr<ServerState> state) {
  // Every member is filled here. The factories get a share of the registry but a weak pointer to
  // the state: the state will hold these sinks, and a strong pointer back would keep both alive
  // for good.
  NotificationSinks sinks;
  sinks.terminal_output = terminal_output_sink(registry, state);
  sinks.terminal_exit = terminal_exit_sink(registry, state);
  sinks.agent_chat_event = agent_chat_event_sink(registry, state);
  sinks.agent_chat_event_framed = agent_chat_event_framed_sink(registry, state);
  sinks.fs_changed = fs_changed_sink(registry);
  sinks.worktree_status_changed = worktree_status_changed_sink(registry);
  sinks.worktree_client_check = has_client_sink_predicate(registry);
  sinks.scheduled_task_changed = scheduled_task_changed_sink(registry);
  sinks.agent_rename = agent_rename_sink(registry);
  sinks.terminal_control = terminal_control_sink(registry);
  sinks.outbox_connected = is_client_connected_predicate(registry);
  return sinks;
}

NotificationSinks stdio_notification_sinks(NotificationEmitter emit, std::weak_ptr<ServerState> state) {
  // Builds a sink that ignores the client id and answers 1, since there is no queue here that
  // could refuse. Each sink has its own copy of the emitter.
  auto sink_for = [emit](std::string method) -> NotificationSink {
    return [emit, method = std::move(method)](const std::string&, const Json& params) -> size_t {
      emit(method, params);
      return 1;
    };
  };
  // Does for emitter sinks what bridged_sink does for registry sinks: the bridge's part first,
  // then the notification.
  auto bridged = [state](NotificationSink sink, void (*before)(const std::weak_ptr<ServerState>&, const Json&)) {
    return [sink = std::move(sink), state, before](const std::string& client_id, const Json& params) {
      before(state, params);
      return sink(client_id, params);
    };
  };
  NotificationSinks sinks;
  sinks.terminal_output = [sink = sink_for("terminal/output"), state](const std::string& client_id,
                                                                      const std::string& terminal_id,
                                                                      uint64_t sequence, std::string_view bytes) {
    bridge_note_terminal_output(state);
    // Goes through params because the emitter takes JSON, whereas the daemon's sink writes the
    // terminal frame directly.
    return sink(client_id, terminal_output_params(terminal_id, sequence, bytes));
  };
  sinks.terminal_exit = bridged(sink_for("terminal/exit"), bridge_note_terminal_exit);
  // The framed member stays empty in this mode, so chat events go through the JSON sink.
  sinks.agent_chat_event = bridged(sink_for("agentChat/event"), bridge_note_chat_event);
  sinks.fs_changed = sink_for("fs/changed");
  sinks.worktree_status_changed = sink_for("git/worktreeStatusChanged");
  sinks.worktree_client_check = [](const std::string&) { return true; };
  sinks.agent_rename = sink_for("agent/rename");
  sinks.terminal_control = sink_for("terminal/control");
  return sinks;
}

// Locks are taken one at a time and each is released before the next step, so installing sets up
// no lock order. Empty members are skipped one by one.
void install_notification_sinks(ServerState& state, const NotificationSinks& sinks) {
  if (sinks.outbox_connected) {
    artifact_outbox::set_outbox_connected_test(*state.artifact_outbox_state, sinks.outbox_connected);
  }
  if (sinks.scheduled_task_changed) {
    std::lock_guard<std::mutex> guard(state.scheduled_task_store->lock);
    // A new object replaces the old pointer under the store's lock, so a thread that copied the
    // earlier pointer can finish its call with it.
    state.scheduled_task_store->event_sink = std::make_shared<NotificationSink>(sinks.scheduled_task_changed);
  }
  {
    // Both sinks are guarded by sink_lock; code that reads them has to take the same lock.
    std::lock_guard<std::mutex> guard(state.sink_lock);
    if (sinks.agent_rename) state.agent_rename_sink = sinks.agent_rename;
    if (sinks.terminal_control) state.terminal_control_sink = sinks.terminal_control;
  }
  if (sinks.terminal_output) state.terminals->set_output_sink(sinks.terminal_output);
  if (sinks.terminal_exit) state.terminals->set_exit_sink(sinks.terminal_exit);
  if (sinks.worktree_status_changed) {
    worktree_status::set_worktree_change_sink(*state.worktree_status_service, sinks.worktree_status_changed);
  }
  if (sinks.worktree_client_check) {
    worktree_status::set_worktree_client_check(*state.worktree_status_service, sinks.worktree_client_check);
  }
  // The framed sink is installed along with the JSON one: a set that fills only
  // agent_chat_event_framed changes nothing here.
  if (sinks.agent_chat_event) {
    std::lock_guard<std::mutex> chat(state.agents->lock);
    state.agents->event_sink = agent_session::ChatEventSink(sinks.agent_chat_event, sinks.agent_chat_event_framed);
  }
}

Json terminal_output_params(const std::string& terminal_id, uint64_t sequence, std::string_view bytes) {
  Json params = Json::object();
  params["terminalId"] = terminal_id;
  params["sequence"] = sequence;
  // Terminal output is raw bytes and a chunk can end inside a UTF-8 character, which a JSON string
  // could not carry. The bytes "hi" become "aGk=".
  params["data"] = encode_base64(bytes);
  return params;
}

Json terminal_exit_params(const std::string& terminal_id, std::optional<int> exit_code) {
  Json params = Json::object();
  params["terminalId"] = terminal_id;
  // A reader cannot tell a missing code from a real -1; insert_json_exit_code_field keeps the two
  // apart with null.
  params["exitCode"] = exit_code.value_or(-1);
  return params;
}

void insert_json_exit_code_field(Json& object, std::optional<int> exit_code) {
  // The field is written in both cases and replaces an existing one. `object` has to be a JSON
  // object or null, as the library throws for other types.
  if (exit_code) {
    object["exitCode"] = *exit_code;
  } else {
    object["exitCode"] = nullptr;
  }
}

}  // namespace qm
