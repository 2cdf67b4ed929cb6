#include "scheduled_tasks/terminal.h"

#include <mutex>

#include "agent_session/chat_control.h"
#include "terminal/terminal_ops.h"

namespace qm::scheduled_tasks {

void shutdown_run_terminal(const RunHost& host, const std::string& terminal_id) {
  if (host.agents && host.terminals) {
    std::lock_guard<std::mutex> agents(host.agents->lock);
    bool closed = false;
    {
      auto registry = host.terminals->lock();
      closed = !terminal::close_terminal(*registry, terminal_id).has_value();
    }
    if (closed) agent_session::stop_terminal_chats(*host.agents, terminal_id);
  }
  if (host.store) {
    std::lock_guard<std::mutex> guard(host.store->lock);
    clear_execution_terminal_refs(*host.store, terminal_id);
  }
}

}  // namespace qm::scheduled_tasks
