// Server notifications: each sink builds one JSON-RPC notification and queues
// it on the connections of one client id, chosen by channel role.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_session/chat_run.h"
#include "main/client_registry.h"
#include "wire/handshake.h"
#include "base/json.h"
#include "wire/notification_sink.h"

namespace qm {

struct ServerState;

// Queues the notification on every connection of `client_id` that has the
// preferred role, else on its control connections, else nowhere. A connection
// whose queue refuses is dropped from the registry (its socket shut down).
// Answers the number of connections that took the notification.
size_t broadcast_notification(ClientRegistry& registry, std::string_view method, const Json& params,
                              const std::string& client_id, ChannelRole preferred);

// Once to each connected client id, on its control connections.
size_t broadcast_to_every_client(ClientRegistry& registry, std::string_view method, const Json& params);

// Sink factories. Each returned sink takes the target client id and the
// notification's params and answers how many connections it reached (the
// callers of "agent/rename", "terminal/control" and
// "git/worktreeStatusChanged" read that as "delivered"). The sinks with a
// state hold it weakly: the state owns them.
// Writes each chunk's frame once (terminal_output_frame) and shares it among
// the receiving connections.
TerminalOutputSink terminal_output_sink(std::shared_ptr<ClientRegistry> registry, std::weak_ptr<ServerState> state);
NotificationSink terminal_exit_sink(std::shared_ptr<ClientRegistry> registry, std::weak_ptr<ServerState> state);
NotificationSink agent_chat_event_sink(std::shared_ptr<ClientRegistry> registry, std::weak_ptr<ServerState> state);
// The same notification for an event as it stands: its params are written
// straight into the frame, the record's kept text spliced in.
agent_session::FramedChatEventSink agent_chat_event_framed_sink(std::shared_ptr<ClientRegistry> registry,
                                                                std::weak_ptr<ServerState> state);
NotificationSink fs_changed_sink(std::shared_ptr<ClientRegistry> registry);
NotificationSink worktree_status_changed_sink(std::shared_ptr<ClientRegistry> registry);
// Ignores its client id argument: goes to every connected client id.
NotificationSink scheduled_task_changed_sink(std::shared_ptr<ClientRegistry> registry);
NotificationSink agent_rename_sink(std::shared_ptr<ClientRegistry> registry);
NotificationSink terminal_control_sink(std::shared_ptr<ClientRegistry> registry);

// The cloud bridge's part of the terminal and chat sinks of the daemon and
// the stdio server: output and chat events move its activity clock; a
// terminal exit, and a chat event that ends a turn, kick a turn sync. A
// record of a null chat event counts as absent.
void bridge_note_terminal_output(const std::weak_ptr<ServerState>& state);
void bridge_note_terminal_exit(const std::weak_ptr<ServerState>& state, const Json& params);
void bridge_note_chat_event(const std::weak_ptr<ServerState>& state, const Json& params);
void bridge_note_chat_event(const std::weak_ptr<ServerState>& state, std::string_view kind, const Json* record);

using ClientPredicate = std::function<bool(const std::string& client_id)>;
// True while a control connection of exactly that client id is registered.
ClientPredicate is_client_connected_predicate(std::shared_ptr<ClientRegistry> registry);
// True while any connection of exactly that client id is registered.
ClientPredicate has_client_sink_predicate(std::shared_ptr<ClientRegistry> registry);

// Every sink of one mode, built in one place. An empty member is not
// installed: the subsystem keeps what it has.
struct NotificationSinks {
  TerminalOutputSink terminal_output;
  NotificationSink terminal_exit;
  NotificationSink agent_chat_event;
  agent_session::FramedChatEventSink agent_chat_event_framed;  // used instead of agent_chat_event when set
  NotificationSink fs_changed;  // not installed: handed to the watcher's start
  NotificationSink worktree_status_changed;
  ClientPredicate worktree_client_check;
  NotificationSink scheduled_task_changed;
  NotificationSink agent_rename;
  NotificationSink terminal_control;
  ClientPredicate outbox_connected;
};

// The daemon's sinks: over the client registry, by channel role.
NotificationSinks daemon_notification_sinks(std::shared_ptr<ClientRegistry> registry,
                                            std::weak_ptr<ServerState> state);

// The stdio server's: every notification goes to `emit` for its one client,
// and the sinks that report delivery always answer "delivered". Scheduled
// task changes and the outbox's connected test are left out, and every
// client counts as watching worktree status.
using NotificationEmitter = std::function<void(std::string_view method, const Json& params)>;
NotificationSinks stdio_notification_sinks(NotificationEmitter emit, std::weak_ptr<ServerState> state);

// Hands each sink to its subsystem in `state`. Called once at start-up,
// before requests are served.
void install_notification_sinks(ServerState& state, const NotificationSinks& sinks);

// Params of "terminal/output": the bytes go out as padded standard Base64.
Json terminal_output_params(const std::string& terminal_id, uint64_t sequence, std::string_view bytes);
// Params of "terminal/exit": a terminal without an exit code reports -1.
Json terminal_exit_params(const std::string& terminal_id, std::optional<int> exit_code);
// "exitCode" with the code, or null when there is none.
void insert_json_exit_code_field(Json& object, std::optional<int> exit_code);

}  // namespace qm
