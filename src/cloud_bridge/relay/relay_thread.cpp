/*
 * Runs at most one detached thread per workspace, each with its own io_context on which a loop
 * connects to the relay, waits and connects again. The running_relays set is the shared mark
 * against a second thread: it is set before the thread starts and erased when the loop ends or
 * fails. The loop holds the bridge state weakly between connections, so it can notice that the
 * state is gone. Blocking cloud calls run on a small pool and are awaited, which keeps the
 * io_context free for other coroutines.
 */
#include "cloud_bridge/relay/relay_thread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <exception>
#include <thread>

#include "base/log.h"
#include "cloud_bridge/cloud_api.h"
#include "cloud_bridge/relay/cloud_channel.h"
#include "cloud_bridge/relay/connection.h"
#include "cloud_bridge/shared_conversations.h"

namespace qm::cloud_bridge {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

constexpr std::chrono::seconds kLongestBackoff{30};
constexpr size_t kBlockingThreads = 2;

// Does nothing once the state is gone, because the set went with it.
void forget_running_relay(const std::weak_ptr<CloudBridgeState>& weak, const std::string& workspace_id) {
  auto state = weak.lock();
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->running_relays_lock);
  state->running_relays.erase(workspace_id);
}

}  // namespace

void spawn_relay_thread(const std::shared_ptr<CloudBridgeState>& state, const std::string& workspace_id,
                        RelayTimings timings) {
  {
    std::lock_guard<std::mutex> lock(state->running_relays_lock);
    // A second call for a workspace already in the set returns here and starts nothing.
    if (!state->running_relays.insert(workspace_id).second) return;
  }
  std::weak_ptr<CloudBridgeState> weak = state;
  try {
    std::thread(run_relay_thread, workspace_id, weak, std::move(timings)).detach();
  } catch (const std::exception& e) {
    // Without this the mark would outlive the failed start, and later calls for the workspace
    // would return early.
    forget_running_relay(weak, workspace_id);
    log_line("cloud relay thread for workspace " + workspace_id + " could not start: " + e.what());
  }
}

void spawn_relay_threads(const std::shared_ptr<CloudBridgeState>& state) {
  std::vector<std::string> ids;
  {
    // The ids are copied under records_lock and the threads started after its release, so this
    // function never holds both mutexes at once.
    std::lock_guard<std::mutex> lock(state->records_lock);
    for (const auto& [key, workspace] : state->records.workspaces) {
      if (workspace.relay) ids.push_back(workspace.id);
    }
  }
  for (const std::string& id : ids) spawn_relay_thread(state, id);
}

void run_relay_thread(std::string workspace_id, std::weak_ptr<CloudBridgeState> state, RelayTimings timings) {
  try {
    // The pool is declared last so it is joined before the runtime goes:
    // a blocking call still running posts its result to a live runtime.
    asio::io_context io(1);
    asio::thread_pool pool(kBlockingThreads);
    RelayRuntime runtime(io, pool, std::move(timings));
    asio::co_spawn(io, run_relay_reconnect_loop(runtime, workspace_id, state), asio::detached);
    // Blocks until the reconnect loop and any other work on io has finished.
    io.run();
  } catch (const std::exception& e) {
    forget_running_relay(state, workspace_id);
    log_line("cloud relay runtime for workspace " + workspace_id + " stopped: " + e.what());
  }
}

asio::awaitable<void> run_relay_reconnect_loop(RelayRuntime& runtime, std::string workspace_id,
                                               std::weak_ptr<CloudBridgeState> weak) {
  std::chrono::seconds delay{1};
  asio::steady_timer sleep(runtime.io);
  try {
    for (;;) {
      {
        // The strong reference lives only in this block, so the sleep below does not keep the
        // state alive.
        auto state = weak.lock();
        if (!state) co_return;
        // The workspace is looked up again each round, so new relay settings apply from the next
        // connection.
        auto found = find_local_bridge(*state, workspace_id);
        // Leaves by break, not co_return, so that the mark is erased and a later spawn can start a
        // new thread.
        if (!found.ok() || !found.value().relay) break;
        const Config relay = *found.value().relay;
        RelayEnd end = co_await run_relay_connection(runtime, std::move(found.value()), relay, state);
        if (end.clean) {
          delay = std::chrono::seconds(1);
        } else {
          log_line("Cloud relay disconnected; reconnecting with fresh scoped admission");
        }
      }
      const auto& backoff = runtime.timings.backoff_sleep;
      sleep.expires_after(backoff ? backoff(delay) : std::chrono::milliseconds(delay));
      boost::system::error_code ignored;
      co_await sleep.async_wait(redirect_error(use_awaitable, ignored));
      // Repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds. A clean end resets the delay
      // before the sleep, so it waits 1 second.
      delay = std::min(delay * 2, kLongestBackoff);
    }
  } catch (const std::exception& e) {
    log_line("cloud relay for workspace " + workspace_id + " stopped: " + e.what());
  }
  forget_running_relay(weak, workspace_id);
}

asio::awaitable<void> run_relay_channel_task(RelayRuntime& runtime, RelayChannel channel) {
  TextError failed;
  if (runtime.serve_channel) {
    failed = co_await runtime.serve_channel(channel);
  } else {
    failed = co_await serve_cloud_channel(runtime, channel);
  }
  if (failed) log_line("cloud relay channel " + channel_id_text(channel.channel) + " closed: " + *failed);
  // Sent after success and failure alike; the error text goes only to the log, and the relay gets
  // a fixed message.
  OutgoingFrame close{build_relay_frame(kCloseFrame, channel.channel, "Cloud connection closed"), channel.generation};
  co_await channel.outgoing->async_push(std::move(close), use_awaitable);
}

asio::awaitable<void> run_relay_registry_poller(RelayRuntime& runtime, std::shared_ptr<RegistryPoller> poller,
                                                Workspace workspace, std::weak_ptr<CloudBridgeState> weak) {
  while (!poller->stopped) {
    poller->timer.expires_after(runtime.timings.registry_poll);
    boost::system::error_code ignored;
    co_await poller->timer.async_wait(redirect_error(use_awaitable, ignored));
    // Checked again because the poller may have been stopped during the wait, and a cancelled
    // timer also lands here.
    if (poller->stopped) co_return;
    auto state = weak.lock();
    if (!state) co_return;
    // Arguments of an awaited call are named values, never temporaries:
    // g++ 12 may destroy a temporary closure there twice.
    auto refresh = [state = std::move(state), workspace] {
      try {
        (void)fetch_cloud_session_registry(*state, workspace);
      } catch (const std::exception&) {
      }
      // The value carries no meaning; it only gives run_blocking a result. A fetch that throws is
      // dropped, and the next round tries again.
      return true;
    };
    co_await run_blocking<bool>(runtime, std::move(refresh));
  }
}

asio::awaitable<TextResult<Json>> request_host_ticket_task(RelayRuntime& runtime, Config relay,
                                                           std::string workspace_id) {
  // The closure owns its relay settings and id because it runs on a pool thread. Exceptions become
  // a failure result, so the caller has one error path.
  auto fetch = [relay = std::move(relay), id = std::move(workspace_id)] {
    try {
      return call_cloud_api(relay, id, "POST", "ticket", Json::object());
    } catch (const std::exception& e) {
      return TextResult<Json>::failure(e.what());
    }
  };
  co_return co_await run_blocking<TextResult<Json>>(runtime, std::move(fetch));
}

}  // namespace qm::cloud_bridge
