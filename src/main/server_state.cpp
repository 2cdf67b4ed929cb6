/*
 * Makes one ServerState and fills each subsystem pointer from that subsystem's own factory. Both
 * sinks and execution_context_id are still empty on return; started_at is the moment of
 * construction.
 */
#include "main/server_state.h"

namespace qm {

std::shared_ptr<ServerState> new_server_state() {
  auto state = std::make_shared<ServerState>();
  state->cloud_bridge_state = cloud_bridge::new_cloud_bridge_state();
  state->agents = agent_session::new_agent_registry();
  state->terminals = terminal::new_terminal_registry();
  state->listening_ports = terminal::new_listening_port_cache();
  state->file_watcher = watcher::new_file_watcher();
  state->scheduled_task_store = scheduled_tasks::new_scheduled_task_store();
  state->worktree_status_service = worktree_status::new_worktree_status_service();
  state->artifact_outbox_state = artifact_outbox::new_artifact_outbox();
  return state;
}

}  // namespace qm
