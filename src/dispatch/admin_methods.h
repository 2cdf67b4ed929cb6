// The admin/ methods: what other code and tests reach of them.
#pragma once

#include <cstdint>
#include <functional>

namespace qm {

struct ServerState;

// Work that keeps the daemon from stopping for an upgrade.
struct RunningWork {
  uint64_t terminals = 0;
  uint64_t chat_runs = 0;
  uint64_t shared_app_servers = 0;
  uint64_t scheduled_executions = 0;

  bool none() const { return terminals == 0 && chat_runs == 0 && shared_app_servers == 0 && scheduled_executions == 0; }
};

// Takes the counts one registry after the other, never two locks at once.
RunningWork count_running_work(ServerState& state);

// The server may give the live number of connected client ids, so that an
// idle shutdown is called off when a client connected during its delay.
void set_connected_client_counter(std::function<size_t()> counter);

}  // namespace qm
