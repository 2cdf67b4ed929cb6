// The agentChat/ methods: each holds the chat lock for its call (a provider
// write and the initial input go out after it is released) and answers its
// failures with the method's message and the reason as data.
#include <mutex>
#include <optional>
#include <string>

#include "agent_session/chat_control.h"
#include "agent_session/chat_start.h"
#include "base/json.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"
#include "dispatch/server_state.h"

namespace qm {

namespace {

using agent_session::AgentRegistry;

constexpr const char* kStartFailed = "Failed to start structured provider chat";
constexpr const char* kInterruptFailed = "Failed to interrupt structured provider chat";
constexpr const char* kWriteFailed = "Failed to write structured provider input";
constexpr const char* kCloseFailed = "Failed to close structured provider input";
constexpr const char* kReleaseFailed = "Failed to release structured provider chat";
constexpr const char* kReplayFailed = "Failed to replay structured provider events";

// The reason's text decides the code: exactly kRunNotFound gives kChatRunNotFound, and any other
// reason gives kNotConfirmed. An operation that worded a missing run differently would therefore
// get the general code.
RpcResult chat_failure(const char* message, const std::string& reason) {
  const int32_t code = reason == agent_session::kRunNotFound ? rpc_code::kChatRunNotFound : rpc_code::kNotConfirmed;
  return RpcResult::failure(code, message, reason);
}

std::string run_id_param(const RequestContext& ctx) { return string_param(ctx.params(), "runId"); }

RpcResult handle_agent_chat_start(const RequestContext& ctx) {
  std::string error;
  // Parsed before the lock is taken, so a malformed request does not wait for other chat calls. It
  // is answered with its own message instead of kStartFailed.
  auto request = agent_session::read_start_request(ctx.params(), &error);
  if (!request) return RpcResult::failure(rpc_code::kNotConfirmed, "Invalid structured chat request", error);
  AgentRegistry& registry = *ctx.state.agents;
  // A unique_lock, not a lock_guard, because start_structured_chat receives the lock itself and
  // can let go of it during the start.
  std::unique_lock<std::mutex> chat(registry.lock);
  auto outcome = agent_session::start_structured_chat(registry, chat, ctx.client_id(), std::move(*request));
  // unlock throws std::system_error on a lock that is not held, so start_structured_chat has to
  // return with it held, after a failure too.
  chat.unlock();
  if (!outcome.started) return chat_failure(kStartFailed, outcome.error);
  Json result = Json::object();
  result["runId"] = outcome.started->run_id;
  result["nextSequence"] = outcome.started->next_sequence;
  result["executable"] = outcome.started->executable;
  // "version" and "sharedAppServer" are left out when they do not apply; a client must not expect
  // a null or false in their place.
  if (outcome.started->version) result["version"] = *outcome.started->version;
  if (outcome.started->shared_app_server) result["sharedAppServer"] = true;
  return RpcResult::success(std::move(result));
}

// Works in two steps: under the lock prepare_chat_write checks the request and plans the write,
// then the write itself is done without the lock. A provider that is slow to take its input thus
// does not hold up the other chat methods.
RpcResult handle_agent_chat_write(const RequestContext& ctx) {
  const std::string data = string_param(ctx.params(), "data");
  AgentRegistry& registry = *ctx.state.agents;
  std::unique_lock<std::mutex> chat(registry.lock);
  auto plan = agent_session::prepare_chat_write(registry, ctx.client_id(), run_id_param(ctx), data);
  chat.unlock();
  if (!plan.error.empty()) return chat_failure(kWriteFailed, plan.error);
  // A plan with neither an error nor a write is a success that leaves nothing to send here.
  if (plan.write) {
    // Another call may change or release the run between the unlock and this line, so the plan
    // must carry what the write needs and not rely on the registry.
    if (auto error = agent_session::perform_chat_write(*plan.write, data)) return chat_failure(kWriteFailed, *error);
  }
  return RpcResult::success(Json::object());
}

// The shared body of interrupt, closeInput and release, which differ only in the operation and the
// failure message. The operation is a template argument, so a function with another signature is
// refused at compile time. It runs with the chat lock held and must not take that lock itself.
template <agent_session::ChatError (*Operation)(AgentRegistry&, const std::string&, const std::string&)>
RpcResult run_stop_method(const RequestContext& ctx, const char* failure_message) {
  AgentRegistry& registry = *ctx.state.agents;
  std::lock_guard<std::mutex> chat(registry.lock);
  if (auto error = Operation(registry, ctx.client_id(), run_id_param(ctx))) return chat_failure(failure_message, *error);
  return RpcResult::success(Json::object());
}

RpcResult handle_agent_chat_interrupt(const RequestContext& ctx) {
  return run_stop_method<agent_session::interrupt_chat>(ctx, kInterruptFailed);
}
RpcResult handle_agent_chat_close_input(const RequestContext& ctx) {
  return run_stop_method<agent_session::close_chat_input>(ctx, kCloseFailed);
}
RpcResult handle_agent_chat_release(const RequestContext& ctx) {
  return run_stop_method<agent_session::release_chat>(ctx, kReleaseFailed);
}

RpcResult handle_agent_chat_events(const RequestContext& ctx) {
  // Without a usable sinceSequence the replay is asked for from 0.
  const uint64_t since = unsigned_param(ctx.params(), "sinceSequence").value_or(0);
  AgentRegistry& registry = *ctx.state.agents;
  // Declared outside the locked block so that the page outlives the lock: it is moved out of the
  // registry call's outcome, and its text is built afterwards without keeping other chat calls
  // waiting.
  std::optional<agent_session::ChatEventsPage> page;
  {
    std::lock_guard<std::mutex> chat(registry.lock);
    auto outcome = agent_session::read_chat_events(registry, ctx.client_id(), run_id_param(ctx), since);
    // Returning from inside the block releases the lock as well, through the guard's destructor.
    if (!outcome.page) return chat_failure(kReplayFailed, outcome.error);
    page = std::move(outcome.page);
  }
  return RpcResult::success_text(agent_session::chat_events_page_text(*page));
}

RpcResult handle_agent_chat_list(const RequestContext& ctx) {
  AgentRegistry& registry = *ctx.state.agents;
  Json result = Json::object();
  // Held until the handler returns, so the list is built from one state of the registry. There is
  // no failure answer.
  std::lock_guard<std::mutex> chat(registry.lock);
  result["runs"] = agent_session::list_chat_runs(registry, ctx.client_id());
  return RpcResult::success(std::move(result));
}

// The five methods that start or act on a run name an ownership check in their row. The events and
// list rows name none; their handlers pass the caller's client id to the agent_session functions,
// as the others do. A new method that changes a run needs its check chosen here.
constexpr MethodRow kAgentChatMethods[] = {
    {"agentChat/start", kExactMatch, kRunsInline, handle_agent_chat_start, OwnershipCheck::kSharedConversationAttach},
    {"agentChat/interrupt", kExactMatch, kRunsInline, handle_agent_chat_interrupt, OwnershipCheck::kConversationControl},
    {"agentChat/write", kExactMatch, kRunsInline, handle_agent_chat_write, OwnershipCheck::kConversationControl},
    {"agentChat/closeInput", kExactMatch, kRunsInline, handle_agent_chat_close_input,
     OwnershipCheck::kConversationControl},
    {"agentChat/release", kExactMatch, kRunsInline, handle_agent_chat_release, OwnershipCheck::kConversationControl},
    {"agentChat/events", kExactMatch, kRunsInline, handle_agent_chat_events},
    {"agentChat/list", kExactMatch, kRunsInline, handle_agent_chat_list},
};

}  // namespace

std::span<const MethodRow> agent_chat_methods() { return kAgentChatMethods; }

}  // namespace qm
