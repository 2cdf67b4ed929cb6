// Runs relay connections and reconnect loops of the cloud bridge in the test
// process, on a runtime of their own, with timings a test chooses.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cloud_bridge/relay/connection.h"
#include "cloud_bridge/relay/relay_thread.h"

namespace qm::test {

// Milliseconds for every timer, so a test waits on conditions, not clocks.
inline cloud_bridge::RelayTimings quick_relay_timings() {
  cloud_bridge::RelayTimings t;
  t.handshake = std::chrono::milliseconds(2000);
  t.connect = std::chrono::milliseconds(5000);
  t.keep_alive = std::chrono::milliseconds(50);
  t.silence = std::chrono::seconds(600);
  t.registry_poll = std::chrono::milliseconds(50);
  t.backoff_sleep = [](std::chrono::seconds) { return std::chrono::milliseconds(0); };
  return t;
}

class RelayRuntimeHarness {
 public:
  explicit RelayRuntimeHarness(cloud_bridge::RelayTimings timings = quick_relay_timings())
      : runtime_(io_, pool_, std::move(timings)) {}
  ~RelayRuntimeHarness() {
    // Everything a test starts ends by itself once its relay is gone; a
    // runtime still busy after that is stopped.
    if (thread_.joinable()) {
      if (finished_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) io_.stop();
      thread_.join();
    }
  }

  cloud_bridge::RelayRuntime& runtime() { return runtime_; }

  // One connection; its end comes through the returned future.
  std::future<cloud_bridge::RelayEnd> connect(cloud_bridge::Workspace workspace,
                                              std::shared_ptr<cloud_bridge::CloudBridgeState> state) {
    auto done = std::make_shared<std::promise<cloud_bridge::RelayEnd>>();
    auto end = done->get_future();
    const cloud_bridge::Config relay = *workspace.relay;
    boost::asio::co_spawn(io_, connect_and_report(runtime_, std::move(workspace), relay, std::move(state), done),
                          boost::asio::detached);
    start();
    return end;
  }

  // The reconnect loop of one workspace, as its thread runs it.
  void reconnect(const std::string& workspace_id, std::weak_ptr<cloud_bridge::CloudBridgeState> state) {
    boost::asio::co_spawn(io_, cloud_bridge::run_relay_reconnect_loop(runtime_, workspace_id, std::move(state)),
                          boost::asio::detached);
    start();
  }

  // True once the runtime has run out of work.
  bool wait_finished(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return finished_.wait_for(limit) == std::future_status::ready;
  }

 private:
  static boost::asio::awaitable<void> connect_and_report(cloud_bridge::RelayRuntime& runtime,
                                                         cloud_bridge::Workspace workspace, cloud_bridge::Config relay,
                                                         std::shared_ptr<cloud_bridge::CloudBridgeState> state,
                                                         std::shared_ptr<std::promise<cloud_bridge::RelayEnd>> done) {
    done->set_value(co_await cloud_bridge::run_relay_connection(runtime, std::move(workspace), relay, state));
  }

  void start() {
    if (thread_.joinable()) return;
    auto ran = std::make_shared<std::promise<void>>();
    finished_ = ran->get_future();
    thread_ = std::thread([this, ran] {
      io_.run();
      ran->set_value();
    });
  }

  boost::asio::io_context io_{1};
  boost::asio::thread_pool pool_{2};
  cloud_bridge::RelayRuntime runtime_;
  std::thread thread_;
  std::future<void> finished_;
};

}  // namespace qm::test
