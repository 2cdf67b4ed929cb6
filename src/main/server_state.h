// The one shared object of a daemon or a stdio session.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_session/agent_registry.h"
#include "artifact_outbox/outbox.h"
#include "cloud_bridge/registry.h"
#include "main/notification_sink.h"
#include "scheduled_tasks/store.h"
#include "terminal/listening_ports.h"
#include "terminal/terminal_registry.h"
#include "watcher/file_watcher.h"
#include "worktree_status/service.h"

namespace qm {

// Each subsystem's object guards its own state; the sink slots below are the
// ones the router and the terminal-control methods fill at start-up.
struct ServerState {
  std::shared_ptr<cloud_bridge::CloudBridgeState> cloud_bridge_state;
  std::shared_ptr<agent_session::AgentRegistry> agents;
  std::shared_ptr<terminal::TerminalRegistry> terminals;
  std::shared_ptr<terminal::ListeningPortCache> listening_ports;
  std::shared_ptr<watcher::FileWatcher> file_watcher;
  std::mutex sink_lock;
  std::optional<NotificationSink> agent_rename_sink;
  std::optional<NotificationSink> terminal_control_sink;
  std::shared_ptr<scheduled_tasks::ScheduledTaskStore> scheduled_task_store;
  std::shared_ptr<worktree_status::WorktreeStatusService> worktree_status_service;
  std::shared_ptr<artifact_outbox::ArtifactOutbox> artifact_outbox_state;

  std::string execution_context_id;  // "remote:<uuid>"
  std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
};

// Builds the state from the environment; never fails (file problems fall back
// to defaults).
std::shared_ptr<ServerState> new_server_state();

}  // namespace qm
