// The one shared object of a daemon or a stdio session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent_session/agent_registry.h"
#include "artifact_outbox/outbox.h"
#include "cloud_bridge/registry.h"
#include "device/device_bridge.h"
#include "wire/notification_sink.h"
#include "wire/rpc.h"
#include "scheduled_tasks/store.h"
#include "terminal/listening_ports.h"
#include "terminal/terminal_registry.h"
#include "terminal_control/pending_replies.h"
#include "watcher/file_watcher.h"
#include "worktree_status/service.h"

namespace qm {

// Each subsystem's object guards its own state; the members that belong to
// no subsystem carry their own locks here.
struct ServerState {
  std::shared_ptr<cloud_bridge::CloudBridgeState> cloud_bridge_state;
  std::shared_ptr<agent_session::AgentRegistry> agents;
  std::shared_ptr<terminal::TerminalRegistry> terminals;
  std::shared_ptr<terminal::ListeningPortCache> listening_ports;
  std::shared_ptr<watcher::FileWatcher> file_watcher;
  // Guards both sink slots; no sink calls the other, so sharing it is safe.
  std::mutex sink_lock;
  std::optional<NotificationSink> agent_rename_sink;
  std::optional<NotificationSink> terminal_control_sink;
  PendingReplyTable pending_terminal_controls;
  PendingReplyTable pending_agent_renames;
  // Releasing the slot's handle stops the bridge process.
  device::DeviceBridgeSlot device_bridge;
  std::shared_ptr<scheduled_tasks::ScheduledTaskStore> scheduled_task_store;
  std::shared_ptr<worktree_status::WorktreeStatusService> worktree_status_service;
  std::shared_ptr<artifact_outbox::ArtifactOutbox> artifact_outbox_state;

  std::string execution_context_id;  // "remote:<uuid>", also held by `agents`
  std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
};

// Builds the state from the environment; never fails (file problems fall back
// to defaults).
std::shared_ptr<ServerState> new_server_state();

// The persistent execution context id ("remote:<uuid>") kept in
// `execution-context-id` inside `state_dir`, created there when absent or
// unusable. When the folder or file cannot be used the id is new and lives
// for this process only.
std::string load_or_create_execution_context_id(const std::string& state_dir);

}  // namespace qm
