// The admin/ methods: stopping the daemon for an upgrade when it is idle.
#include "dispatch/admin_methods.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "agent_session/app_server/shared_app_server.h"
#include "dispatch/method_families.h"
#include "dispatch/server_state.h"

namespace qm {

namespace {

// The handler returns its answer while the exit thread sleeps this long, so the client can still
// receive it.
constexpr std::chrono::milliseconds kShutdownDelay{200};

// Held while the counter runs as well, so the counter must not call set_connected_client_counter:
// this mutex is not recursive.
std::mutex g_client_counter_lock;
std::function<size_t()> g_client_counter;

std::optional<size_t> live_client_count() {
  std::lock_guard<std::mutex> guard(g_client_counter_lock);
  if (!g_client_counter) return std::nullopt;
  return g_client_counter();
}

// One client is allowed because the one asking for the shutdown is connected itself.
bool is_idle(const RunningWork& work, size_t clients) { return clients <= 1 && work.none(); }

// Body of the detached thread started by an idle answer. The state lives for
// the whole process, so the reference stays good until the exit.
void exit_after_delay(ServerState* state, std::string client_id) {
  std::this_thread::sleep_for(kShutdownDelay);
  // Counted afresh, since the handler's counts are as old as the delay and work may have begun
  // meanwhile.
  RunningWork work = count_running_work(*state);
  // Without a counter one client is assumed, which leaves the decision to the work counts.
  size_t clients = live_client_count().value_or(1);
  if (!is_idle(work, clients)) {
    log_line("shutdown for upgrade cancelled: work started after the idle answer to client " + client_id);
    return;
  }
  // Other threads may hold locks or be mid-write; nothing of theirs needs
  // flushing, so leave without running destructors.
  ::_exit(0);
}

// A busy daemon is not an RPC error: the answer is a success result whose "success" member is
// false, with the counts that show what is in the way. An idle one answers true and exits later
// from a separate thread, which may still call it off.
RpcResult handle_admin_shutdown_if_idle(const RequestContext& ctx) {
  RunningWork work = count_running_work(ctx.state);
  size_t clients = ctx.connected_client_count;
  if (!is_idle(work, clients)) {
    Json result = Json::object();
    result["success"] = false;
    result["terminals"] = work.terminals;
    result["chatRuns"] = work.chat_runs;
    result["sharedAppServers"] = work.shared_app_servers;
    result["scheduledExecutions"] = work.scheduled_executions;
    result["clients"] = static_cast<uint64_t>(clients);
    return RpcResult::success(std::move(result));
  }
  log_line("shutting down for upgrade (idle; requested by client " + ctx.client_id() + ")");
  try {
    // Detached because nobody joins it. The client id is copied into the thread, as `ctx` may be
    // gone by the time it is logged.
    std::thread(exit_after_delay, &ctx.state, ctx.client_id()).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("could not start the shutdown thread: ") + e.what());
  }
  return RpcResult::success(Json{{"success", true}});
}

constexpr MethodRow kAdminMethods[] = {
    {"admin/shutdownIfIdle", kExactMatch, kRunsInline, handle_admin_shutdown_if_idle},
};

}  // namespace

// The locks are taken in turn, so the counts are not a snapshot of one moment: work may start in
// one registry while the next is being counted. Callers that act on the result later have to count
// again, as exit_after_delay does.
RunningWork count_running_work(ServerState& state) {
  RunningWork work;
  work.terminals = state.terminals->live_terminal_count();
  {
    // One hold covers both counts, so the chat runs and app servers belong to the same state of
    // the registry.
    std::lock_guard<std::mutex> chat(state.agents->lock);
    work.chat_runs = agent_session::count_live_chat_runs(*state.agents);
    work.shared_app_servers = agent_session::app_server::count_running_app_servers(*state.agents);
  }
  {
    std::lock_guard<std::mutex> guard(state.scheduled_task_store->lock);
    work.scheduled_executions = state.scheduled_task_store->running.size();
  }
  return work;
}

void set_connected_client_counter(std::function<size_t()> counter) {
  std::lock_guard<std::mutex> guard(g_client_counter_lock);
  g_client_counter = std::move(counter);
}

// The span refers to a constant array that lives as long as the process, so it may be kept.
std::span<const MethodRow> admin_methods() { return kAdminMethods; }

}  // namespace qm
