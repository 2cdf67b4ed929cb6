// Requests the daemon sends on to the app (terminal.control, agent.rename) and the app's answers to them.
#include "artifact_outbox/delivery.h"
#include "artifact_outbox/outbox.h"
#include "dispatch/method_families.h"
#include "dispatch/server_state.h"
#include "terminal_control/agent_rename.h"
#include "terminal_control/forwarding.h"

namespace qm {

namespace {

using terminal_control::ControlRoute;
using terminal_control::TerminalControlOutcome;

// A mutex cannot be copied, so the route refers to the state's own lock and must not outlive the
// state. This route and `rename_route` share that lock but differ in reply table and sink slot.
ControlRoute control_route(ServerState& state) {
  return ControlRoute{state.pending_terminal_controls, state.sink_lock, state.terminal_control_sink};
}

// Renames wait in their own table, so an answer to agent/renameResult is matched against pending
// renames and not against terminal controls.
ControlRoute rename_route(ServerState& state) {
  return ControlRoute{state.pending_agent_renames, state.sink_lock, state.agent_rename_sink};
}

// Coordination requests that may wait in the outbox while their app is away.
bool is_holdable(const Json& params) {
  // The object test comes first because `value()` throws on other kinds of JSON. A missing or
  // non-text `action` just compares unequal and makes the request not holdable.
  if (!params.is_object() || params.value("action", Json()) != "coordination") return false;
  const Json method = params.value("method", Json());
  if (method == "artifact.publish") return true;
  const Json inner = params.value("params", Json());
  // The id has to be present, a string and not empty. An agent.message with `message_id` "" or 7
  // is therefore not holdable, nor is one whose inner `params` is not an object.
  auto nonempty_text = [&](const char* key) {
    const Json* v = inner.is_object() ? json_member(inner, key) : nullptr;
    return v && v->is_string() && !v->get_ref<const std::string&>().empty();
  };
  if (method == "agent.message") return nonempty_text("message_id");
  if (method == "agent.create") return nonempty_text("request_id");
  return false;
}

// Finds the owning client, then either queues the request in the outbox or forwards it and waits
// for the app's reply. A request that is not holdable never enters the outbox and reports its
// delivery problem as a failure.
RpcResult handle_terminal_control(const RequestContext& ctx) {
  ServerState& state = ctx.state;
  const Json& params = ctx.params();
  // The test override wins when it is set; otherwise the wait is worked out from the request
  // itself.
  const std::chrono::nanoseconds wait = artifact_outbox::control_wait_for_tests().value_or(
      terminal_control::terminal_control_wait(params));
  auto origin = terminal_control::resolve_control_origin(params, *state.terminals, *state.agents);
  if (auto* error = std::get_if<RpcError>(&origin)) return RpcResult::failure(*error);
  // A reference into `origin`, which must stay alive and unchanged until the handler returns.
  const std::string& owner = std::get<std::string>(origin);

  const bool holdable = is_holdable(params);
  auto& outbox = *state.artifact_outbox_state;
  // A request behind a held one of its order group waits behind it.
  if (holdable && artifact_outbox::holds_order_group(outbox, artifact_outbox::outbox_dedupe_key(owner, params))) {
    return artifact_outbox::hold_request_in_outbox(outbox, owner, params, terminal_control::owner_offline_error());
  }
  auto outcome = terminal_control::forward_terminal_control(control_route(state), owner, params, wait);
  switch (outcome.kind) {
    case TerminalControlOutcome::Kind::kReplied:
      // The app's own reply is passed through as it is, and it may itself be an error.
      return outcome.reply;
    case TerminalControlOutcome::Kind::kNotDelivered:
      if (holdable) {
        return artifact_outbox::hold_request_in_outbox(outbox, owner, params, terminal_control::owner_offline_error());
      }
      return RpcResult::failure(terminal_control::owner_offline_error());
    // The request went out but no answer came within `wait`, so it is unknown whether the app
    // acted on it. That is why the error differs from the offline one.
    case TerminalControlOutcome::Kind::kTimedOut:
      if (holdable) {
        return artifact_outbox::hold_request_in_outbox(outbox, owner, params,
                                                       terminal_control::control_unconfirmed_error());
      }
      return RpcResult::failure(terminal_control::control_unconfirmed_error());
  }
  // Reached just when `kind` holds none of the three values above; the outcome then counts as
  // unconfirmed.
  return RpcResult::failure(terminal_control::control_unconfirmed_error());
}

// The other half of `handle_terminal_control`: the app's answer arrives as a request of its own
// and completes the entry in the shared pending table, with the answering client's id passed
// along.
RpcResult handle_terminal_control_result(const RequestContext& ctx) {
  return terminal_control::complete_terminal_control(ctx.state.pending_terminal_controls, ctx.client_id(),
                                                     ctx.params());
}

RpcResult handle_agent_rename(const RequestContext& ctx) {
  return terminal_control::request_agent_rename(rename_route(ctx.state), *ctx.state.terminals, ctx.params());
}

RpcResult handle_agent_rename_result(const RequestContext& ctx) {
  return terminal_control::complete_agent_rename(ctx.state.pending_agent_renames, ctx.client_id(), ctx.params());
}

// The two requests wait for the app and so run on a worker. The two result methods run inline, so
// an answer needs no free worker while those are taken up by waiting requests.
constexpr MethodRow kTerminalControlMethods[] = {
    {"terminal.control", kExactMatch, kRunsOnWorker, handle_terminal_control},
    {"terminal/controlResult", kExactMatch, kRunsInline, handle_terminal_control_result},
    {"agent.rename", kExactMatch, kRunsOnWorker, handle_agent_rename},
    {"agent/renameResult", kExactMatch, kRunsInline, handle_agent_rename_result},
};

}  // namespace

std::span<const MethodRow> terminal_control_methods() { return kTerminalControlMethods; }

}  // namespace qm
