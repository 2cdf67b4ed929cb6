// The agentSession/ methods: the agent sessions that run in terminals and their frontends.
// Each holds the chat lock (and, when it inspects the terminal, the terminal
// registry lock after it) for its whole call, file checks included.
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "agent_session/agent_activity.h"
#include "agent_session/history.h"
#include "agent_session/session_registration.h"
#include "agent_session/terminal_frontend.h"
#include "base/json.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"
#include "dispatch/record_params.h"
#include "dispatch/server_state.h"
#include "terminal/foreground.h"

namespace qm {

namespace {

using agent_session::AgentRegistry;

// Builds the failures of this file's handlers, so they all carry the code kNotConfirmed. The
// message is a fixed phrase naming the step that failed, and the reason holds the specific cause.
RpcResult session_failure(const char* message, const std::string& reason) {
  return RpcResult::failure(rpc_code::kNotConfirmed, message, reason);
}

// Fills the request from the params, or returns nullopt with the reader's text in *error. Nothing
// here touches the registry, so it can run before a lock is taken.
std::optional<agent_session::RegisterAgentSessionRequest> read_register_request(const Json& params,
                                                                                std::string* error) {
  // The number given to each read below is a position in this list: 0 is terminalId, 6 is
  // historyRootPath. Inserting or moving a name means renumbering the reads, or values land in the
  // wrong fields.
  RecordReader reader(params, {"terminalId", "launchId", "provider", "providerSessionId", "cwd", "historyPath",
                               "historyRootPath", "sessionLogPath", "resumeCommandPrefix"});
  agent_session::RegisterAgentSessionRequest r;
  reader.text(0, r.terminal_id);
  reader.text(1, r.launch_id);
  reader.text(2, r.provider);
  reader.text(3, r.provider_session_id);
  reader.text(4, r.cwd);
  reader.text(5, r.history_path);
  reader.optional_text(6, r.history_root_path);
  reader.optional_text(7, r.session_log_path);
  reader.optional_text(8, r.resume_command_prefix);
  *error = reader.error();
  // The reads are not checked one by one. The reader remembers a failure, and this single test
  // after the last read decides for the whole record.
  if (!reader.ok()) return std::nullopt;
  return r;
}

// Works as read_register_request does, but the caller does not know the session yet, so there is
// no providerSessionId or historyPath. The positions therefore differ: cwd is 3 here and 4 there,
// historyRootPath is 4 here and 6 there.
std::optional<agent_session::DiscoverAgentSessionRequest> read_discover_request(const Json& params,
                                                                                std::string* error) {
  RecordReader reader(params, {"terminalId", "launchId", "provider", "cwd", "historyRootPath", "sessionLogPath",
                               "resumeCommandPrefix"});
  agent_session::DiscoverAgentSessionRequest r;
  reader.text(0, r.terminal_id);
  reader.text(1, r.launch_id);
  reader.text(2, r.provider);
  reader.text(3, r.cwd);
  reader.optional_text(4, r.history_root_path);
  reader.optional_text(5, r.session_log_path);
  reader.optional_text(6, r.resume_command_prefix);
  *error = reader.error();
  if (!reader.ok()) return std::nullopt;
  return r;
}

// Verifies the terminal under both locks and runs `Service` on it; the
// three failure messages are the read, verify and service ones.
template <typename Request, typename Reader, typename Service, typename Answer>
RpcResult run_terminal_service(const RequestContext& ctx, Reader read, const char* invalid, Service service,
                               const char* failed, Answer answer) {
  std::string error;
  // Parsing comes before both locks, so a malformed request is refused without waiting for other
  // chat or terminal work.
  std::optional<Request> request = read(ctx.params(), &error);
  if (!request) return session_failure(invalid, error);
  AgentRegistry& registry = *ctx.state.agents;
  // The chat lock comes first and the terminal lock second, the same order as in the foreground
  // snapshot. Taking them the other way round in one place could deadlock the two. Both are held
  // until the return, so the terminal cannot change between its verification and the service's use
  // of it.
  std::lock_guard<std::mutex> chat(registry.lock);
  auto terminals = ctx.state.terminals->lock();
  auto verified = terminal::verify_agent_terminal(*terminals, request->terminal_id, ctx.client_id());
  // A string in the variant means failure, here and in the service's outcome below.
  if (auto* e = std::get_if<std::string>(&verified)) return session_failure("Failed to verify remote terminal", *e);
  auto outcome = service(registry, ctx.client_id(), std::get<terminal::VerifiedAgentTerminal>(verified), *request);
  if (auto* e = std::get_if<std::string>(&outcome)) return session_failure(failed, *e);
  // The answer function runs only once the error string has been ruled out, which is what lets the
  // callers' lambdas use std::get without a check of their own.
  return RpcResult::success(answer(outcome));
}

// Supplies the reader, service and answer for registration; the locking, verification and error
// handling are those of run_terminal_service.
RpcResult handle_agent_session_register(const RequestContext& ctx) {
  return run_terminal_service<agent_session::RegisterAgentSessionRequest>(
      ctx, read_register_request, "Invalid provider-session registration", agent_session::register_provider_session,
      "Failed to register provider session", [](const agent_session::RegistrationResult& r) {
        return agent_session::session_binding_snapshot_json(std::get<agent_session::SessionBindingSnapshot>(r));
      });
}

// Takes the same path as registration, but the answer is a discovery outcome instead of a binding
// snapshot.
RpcResult handle_agent_session_discover(const RequestContext& ctx) {
  return run_terminal_service<agent_session::DiscoverAgentSessionRequest>(
      ctx, read_discover_request, "Invalid provider-session discovery request",
      agent_session::discover_provider_session, "Failed to discover provider session",
      [](const agent_session::DiscoverProviderResult& r) {
        return agent_session::discovery_outcome_to_json(std::get<agent_session::DiscoveryOutcome>(r));
      });
}

// Reports the stored binding without looking at the terminal, so the chat lock alone is enough.
RpcResult handle_agent_session_snapshot(const RequestContext& ctx) {
  const std::string terminal_id = string_param(ctx.params(), "terminalId");
  AgentRegistry& registry = *ctx.state.agents;
  std::lock_guard<std::mutex> chat(registry.lock);
  std::string error;
  // The binding is a pointer, not a copy, so it is used only while the chat lock is held.
  auto* binding = agent_session::find_terminal_binding(registry, ctx.client_id(), terminal_id, &error);
  if (!binding) return session_failure("Provider session was not found", error);
  return RpcResult::success(
      agent_session::session_binding_snapshot_json(agent_session::snapshot_session_binding(*binding)));
}

// The foreground is still the registered agent of the caller's binding.
bool matches_registered_session(AgentRegistry& registry, const std::string& client_id, const std::string& terminal_id,
                                const terminal::ForegroundProcess& foreground) {
  // No error text is asked for: a missing binding is an ordinary "no match" here, not a failure of
  // the call.
  auto* binding = agent_session::find_terminal_binding(registry, client_id, terminal_id, nullptr);
  if (!binding) return false;
  std::string frontend;
  {
    // This is a third lock, taken inside the chat and terminal locks. It covers the activity check
    // and the copy of the frontend name; the comparison below works on the copy after it is
    // released.
    std::lock_guard<std::mutex> guard(binding->frontend->lock);
    if (!agent_session::derive_agent_activity(*binding).evidence_matches) return false;
    frontend = binding->frontend->frontend;
  }
  // All four conditions must hold. The group id alone is not enough because the system reuses ids:
  // if group 4200 was registered with one start marker and a later process gets 4200 with another,
  // the answer is false.
  return frontend == agent_session::kFrontendTerminal &&
         binding->terminal_process_group_id == foreground.process_group_id &&
         binding->terminal_process_start_marker == foreground.start_marker &&
         foreground.detected_provider == binding->provider;
}

RpcResult handle_agent_session_foreground_snapshot(const RequestContext& ctx) {
  const std::string terminal_id = string_param(ctx.params(), "terminalId");
  AgentRegistry& registry = *ctx.state.agents;
  std::lock_guard<std::mutex> chat(registry.lock);
  // Held together with the chat lock so that the foreground and the binding it is compared with
  // are read as one consistent state.
  auto terminals = ctx.state.terminals->lock();
  auto inspected = terminal::inspect_terminal_foreground(*terminals, terminal_id, ctx.client_id());
  if (auto* e = std::get_if<std::string>(&inspected)) {
    return session_failure("Failed to inspect terminal foreground process", *e);
  }
  Json result = Json::object();
  result["executionContextId"] = registry.execution_context_id;
  // These defaults stay when the inspection succeeds but finds no foreground process. That case is
  // a success with null and false, not an error.
  result["foreground"] = nullptr;
  result["matchesRegisteredSession"] = false;
  if (auto* fg = std::get_if<terminal::ForegroundProcess>(&inspected)) {
    result["foreground"] = terminal::foreground_process_to_json(*fg);
    result["matchesRegisteredSession"] = matches_registered_session(registry, ctx.client_id(), terminal_id, *fg);
  }
  return RpcResult::success(std::move(result));
}

RpcResult handle_agent_session_history(const RequestContext& ctx) {
  const Json& params = ctx.params();
  // The fields are filled by position, so this order must follow the member order of
  // HistoryWindowRequest.
  agent_session::HistoryWindowRequest request{string_param(params, "terminalId"), string_param(params, "launchId"),
                                              string_param(params, "providerSessionId"),
                                              unsigned_param(params, "offset"), unsigned_param(params, "maxBytes")};
  AgentRegistry& registry = *ctx.state.agents;
  std::lock_guard<std::mutex> chat(registry.lock);
  auto answer = agent_session::read_provider_history_answer(registry, ctx.client_id(), request, kRpcEnvelopeRoom);
  if (!answer) return session_failure("Failed to read provider history", answer.error().message);
  // The history answer is already written text and is passed on as such, without being parsed and
  // written again.
  return RpcResult::success_text(std::move(*answer));
}

// Stop and start both identify their session through this, so the two calls name it by the same
// three ids.
agent_session::TerminalFrontendRequest read_frontend_request(const Json& params) {
  return {string_param(params, "terminalId"), string_param(params, "launchId"),
          string_param(params, "providerSessionId")};
}

RpcResult handle_agent_session_stop_terminal_frontend(const RequestContext& ctx) {
  constexpr const char* kInvalidPlan = "Invalid terminal resume plan";
  RecordReader reader(ctx.params(), {"resumeCommand", "environment"});
  agent_session::TerminalRestartRequest plan;
  // The plan is read before the lock and before anything is stopped, so a malformed one leaves the
  // running frontend alone.
  reader.string_list(0, plan.resume_command, true);
  reader.string_map(1, plan.environment);
  if (!reader.ok()) return session_failure(kInvalidPlan, reader.error());
  AgentRegistry& registry = *ctx.state.agents;
  std::lock_guard<std::mutex> chat(registry.lock);
  // The terminal registry is passed unlocked, unlike in run_terminal_service, so its locking is
  // left to the callee, inside the chat lock held here.
  auto outcome = agent_session::stop_terminal_frontend(registry, *ctx.state.terminals, ctx.client_id(),
                                                       read_frontend_request(ctx.params()), std::move(plan));
  if (auto* failure = std::get_if<agent_session::SuspendFailure>(&outcome)) {
    // A plan refused by the service gets the same message as one refused by the reader, so the
    // client sees one kind of plan error wherever it was found.
    return session_failure(failure->invalid_plan ? kInvalidPlan : "Failed to suspend terminal agent frontend",
                           failure->text);
  }
  return RpcResult::success(agent_session::session_binding_snapshot_json(
      std::get<agent_session::SessionBindingSnapshot>(outcome)));
}

// Takes only the three ids; the resume command and environment are parameters of the stop call.
// The terminal registry is again passed unlocked.
RpcResult handle_agent_session_start_terminal_frontend(const RequestContext& ctx) {
  AgentRegistry& registry = *ctx.state.agents;
  std::lock_guard<std::mutex> chat(registry.lock);
  auto snapshot = agent_session::start_terminal_frontend(registry, *ctx.state.terminals, ctx.client_id(),
                                                         read_frontend_request(ctx.params()));
  if (!snapshot) return session_failure("Failed to resume terminal agent frontend", snapshot.error().message);
  return RpcResult::success(agent_session::session_binding_snapshot_json(*snapshot));
}

// The handlers are local to this file and are reached through these rows. Stop and start change
// who drives the conversation's terminal and so name an ownership check; the other rows leave that
// field at its default.
constexpr MethodRow kAgentSessionMethods[] = {
    {"agentSession/discover", kExactMatch, kRunsInline, handle_agent_session_discover},
    {"agentSession/register", kExactMatch, kRunsInline, handle_agent_session_register},
    {"agentSession/snapshot", kExactMatch, kRunsInline, handle_agent_session_snapshot},
    {"agentSession/foregroundSnapshot", kExactMatch, kRunsInline, handle_agent_session_foreground_snapshot},
    {"agentSession/history", kExactMatch, kRunsInline, handle_agent_session_history},
    {"agentSession/stopTerminalFrontend", kExactMatch, kRunsInline, handle_agent_session_stop_terminal_frontend,
     OwnershipCheck::kConversationControl},
    {"agentSession/startTerminalFrontend", kExactMatch, kRunsInline, handle_agent_session_start_terminal_frontend,
     OwnershipCheck::kConversationControl},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run.
std::span<const MethodRow> agent_session_methods() { return kAgentSessionMethods; }

}  // namespace qm
