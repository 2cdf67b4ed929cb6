// The scheduledTask/ methods: one handler serves the whole family, reads the
// full name and the parameters, and hands the work to the scheduled-task
// operations. All of them run inline.
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"
#include "dispatch/server_state.h"
#include "scheduled_tasks/rpc.h"

namespace qm {

namespace {

namespace st = scheduled_tasks;

RpcResult reply_to_result(st::TaskReply reply) {
  if (reply.ok()) return RpcResult::success(std::move(*reply.value));
  const int32_t code =
      reply.error->kind == st::TaskErrorKind::kNotFound ? rpc_code::kScheduledTaskFailed : rpc_code::kInvalidParams;
  return RpcResult::failure(code, std::move(reply.error->message));
}

// A string that is not blank, trimmed; nothing when missing or blank.
std::optional<std::string> trimmed_string_param(const Json& params, std::string_view key) {
  const std::optional<std::string> value = optional_string_param(params, key);
  if (!value) return std::nullopt;
  std::string_view text = trim_unicode_white_space(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

RpcResult missing(std::string_view key) {
  return RpcResult::failure(rpc_code::kInvalidParams, std::string(key) + " is required");
}

RpcResult handle_scheduled_task_rpc(const std::string& method, const Json& params, ServerState& state,
                                    const std::string& client_id) {
  const st::RunHost host{state.agents, state.terminals, state.scheduled_task_store};
  st::ScheduledTaskStore& store = *state.scheduled_task_store;
  const std::string_view name = std::string_view(method).substr(std::string_view("scheduledTask/").size());

  if (name == "terminals") return reply_to_result(st::list_scheduled_terminals(host, client_id));
  if (name == "list") return RpcResult::success(st::list_scheduled_tasks(store));
  if (name == "executions") {
    return RpcResult::success(
        st::list_scheduled_executions(store, trimmed_string_param(params, "taskId"), unsigned_param(params, "limit")));
  }
  if (name == "save") {
    const Json* task = json_member(params, "task");
    if (!task) return missing("task");
    return reply_to_result(st::save_scheduled_task(store, *task));
  }
  if (name == "delete" || name == "run" || name == "pause" || name == "resume") {
    auto id = trimmed_string_param(params, "id");
    if (!id) return missing("id");
    if (name == "delete") return reply_to_result(st::delete_scheduled_task(host, *id));
    if (name == "run") return reply_to_result(st::run_scheduled_task(store, *id));
    return reply_to_result(st::set_scheduled_task_paused(store, *id, name == "pause"));
  }
  if (name == "attachTerminal" || name == "cancelExecution" || name == "executionEvents" || name == "executionLog") {
    auto id = trimmed_string_param(params, "executionId");
    if (!id) return missing("executionId");
    if (name == "attachTerminal") return reply_to_result(st::attach_scheduled_terminal(host, client_id, *id));
    if (name == "cancelExecution") return reply_to_result(st::cancel_scheduled_execution(host, *id));
    if (name == "executionEvents") {
      return reply_to_result(st::read_execution_events(host, *id, unsigned_param(params, "since").value_or(0)));
    }
    return reply_to_result(st::read_execution_log(store, *id, unsigned_param(params, "maxBytes")));
  }
  return RpcResult::failure(rpc_code::kMethodNotFound, "Method not found: " + method);
}

RpcResult handle_scheduled_task_request(const RequestContext& ctx) {
  return handle_scheduled_task_rpc(ctx.method(), ctx.params(), ctx.state, ctx.client_id());
}

constexpr MethodRow kScheduledTaskMethods[] = {
    {"scheduledTask/", kPrefixMatch, kRunsInline, handle_scheduled_task_request},
};

}  // namespace

std::span<const MethodRow> scheduled_task_methods() { return kScheduledTaskMethods; }

}  // namespace qm
