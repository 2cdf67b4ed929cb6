#include "dispatch/server_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "cloud_bridge/shared_conversations.h"

namespace qm {
namespace {

// A folder in the shared temporary folder could have been made by anyone, so
// it is used only when it is (or can now be made) a private folder of ours.
std::string private_temp_fallback(const std::string& dir, const std::string& feature) {
  std::string why;
  if (ensure_private_dir(dir, &why)) return dir;
  log_line(feature + " disabled: " + why);
  return {};
}

std::string artifact_outbox_dir() {
  if (auto dir = env_nonempty("QUILLMORET_ARTIFACT_OUTBOX_DIR")) return *dir;
  if (auto home = env_nonempty("HOME")) return join_path(join_path(*home, ".quillmoret"), "artifact-outbox");
  return private_temp_fallback(join_path(temp_dir(), "quillmoret-artifact-outbox"), "artifact outbox");
}

// The bridge folder is not created here; when it exists it must be private,
// since its registry decides who controls shared conversations.
std::string cloud_bridge_dir(const std::string& outbox_dir) {
  if (outbox_dir.empty()) return {};
  std::string dir = join_path(outbox_dir, "cloud-bridge");
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return dir;
    log_line("cloud bridge disabled: cannot inspect " + dir + ": " + system_error_text(errno));
    return {};
  }
  std::string why;
  if (ensure_private_dir(dir, &why)) return dir;
  log_line("cloud bridge disabled: " + why);
  return {};
}

std::string process_only_id(const std::string& why) {
  log_line("execution context id is kept for this process only: " + why);
  return "remote:" + new_uuid_v4();
}

}  // namespace

std::string load_or_create_execution_context_id(const std::string& state_dir) {
  const std::string path = join_path(state_dir, "execution-context-id");
  std::string why;
  struct stat st;
  bool dir_exists = ::lstat(state_dir.c_str(), &st) == 0;
  if (!dir_exists && errno != ENOENT) {
    return process_only_id("cannot inspect " + state_dir + ": " + system_error_text(errno));
  }
  if (dir_exists && !ensure_private_dir(state_dir, &why)) return process_only_id(why);

  std::string text;
  int err = dir_exists ? read_file(path, text) : ENOENT;
  if (err == 0) {
    std::string_view trimmed = trim_ascii(text);
    if (is_valid_uuid(trimmed)) return "remote:" + std::string(trimmed);
    if (move_state_file_aside(path).empty()) return process_only_id(path + " holds no id and stays as it is");
  } else if (err != ENOENT) {
    return process_only_id("cannot read " + path + ": " + system_error_text(err));
  }

  const std::string id = new_uuid_v4();
  if (!ensure_private_dir(state_dir, &why)) {
    log_line("execution context id is kept for this process only: " + why);
    return "remote:" + id;
  }
  if (int werr = write_file_atomically(path, id, 0600); werr != 0) {
    log_line("execution context id is kept for this process only: cannot write " + path + ": " +
             system_error_text(werr));
  }
  return "remote:" + id;
}

std::shared_ptr<ServerState> new_server_state() {
  auto state = std::make_shared<ServerState>();
  const std::string outbox_dir = artifact_outbox_dir();
  state->cloud_bridge_state = cloud_bridge::new_cloud_bridge_state(cloud_bridge_dir(outbox_dir));
  state->execution_context_id = load_or_create_execution_context_id(quillmoret_state_dir());
  state->agents = agent_session::new_agent_registry(state->execution_context_id);
  state->terminals = terminal::new_terminal_registry();
  state->cloud_bridge_state->agents = state->agents;
  state->cloud_bridge_state->terminals = state->terminals;
  // Held weakly: the bridge state is part of the state it reaches through.
  std::weak_ptr<ServerState> weak = state;
  state->cloud_bridge_state->forward_to_mac = [weak](const std::string& workspace_id,
                                                     const cloud_bridge::Mirror& mirror, const std::string& method,
                                                     const Json& params, uint64_t seconds) -> RpcResult {
    auto owner = weak.lock();
    if (!owner) return RpcResult::failure(cloud_bridge::kAttachedMacUnavailable,
                                          "local_unavailable: the attached Mac is not connected");
    return cloud_bridge::forward_to_attached_mac(
        terminal_control::ControlRoute{owner->pending_terminal_controls, owner->sink_lock, owner->terminal_control_sink},
        workspace_id, mirror, method, params, seconds);
  };
  state->listening_ports = terminal::new_listening_port_cache();
  state->file_watcher = watcher::new_file_watcher();
  state->worktree_status_service = worktree_status::new_worktree_status_service();
  state->scheduled_task_store = scheduled_tasks::new_scheduled_task_store(scheduled_tasks::resolve_scheduled_tasks_dir());
  state->artifact_outbox_state = artifact_outbox::new_artifact_outbox(outbox_dir);
  return state;
}

}  // namespace qm
