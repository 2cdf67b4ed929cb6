// The daemon side of terminal control: finding the app that owns the
// terminal or chat a request comes from, carrying the request to it as a
// `terminal/control` notification with a fresh request id, and handing its
// `terminal/controlResult` back to the waiting request.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "agent_session/agent_registry.h"
#include "base/json.h"
#include "terminal/terminal_registry.h"
#include "terminal_control/pending_replies.h"
#include "wire/notification_sink.h"
#include "wire/rpc.h"

namespace qm::terminal_control {

// Where forwarded requests go: the pending table and the sink slot (with
// the lock that guards the slot).
struct ControlRoute {
  PendingReplyTable& pending;
  std::mutex& sink_lock;
  std::optional<NotificationSink>& sink;
};

// The owner client id of the request's origin, or the error to answer.
std::variant<std::string, RpcError> resolve_control_origin(const Json& params, terminal::TerminalRegistry& terminals,
                                                           agent_session::AgentRegistry& chats);

struct TerminalControlOutcome {
  enum class Kind { kReplied, kNotDelivered, kTimedOut };
  Kind kind = Kind::kNotDelivered;
  RpcResult reply;  // kReplied only
};

// Sends `params` (with a fresh `request_id`) to the owner's control
// connections and waits up to `wait` for the answer.
TerminalControlOutcome forward_terminal_control(ControlRoute route, const std::string& owner_client_id, Json params,
                                                std::chrono::nanoseconds wait);

// The app's `terminal/controlResult`: an empty object, or the error.
RpcResult complete_terminal_control(PendingReplyTable& pending, const std::string& caller_client_id,
                                    const Json& params);

RpcError owner_offline_error();
RpcError control_unconfirmed_error();

// How long `terminal.control` waits for the app: 900 s for an artifact share,
// else `timeout_seconds` held to 60..3600 s (60 s when absent or 0).
std::chrono::seconds terminal_control_wait(const Json& params);

// The app's error object as an error record: its code when it is an integer
// that fits 32 bits (else -32603) and its message (else `fallback_message`).
RpcError error_from_app(const Json* error, const std::string& fallback_message);

}  // namespace qm::terminal_control
