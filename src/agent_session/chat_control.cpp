/*
 * Carries a client's input to a chat run and ends runs on request. Each client operation first
 * looks up the run by client and run id, then takes one of two paths: a run on a shared app server
 * is handled through that server and completed here directly, while other runs are reached through
 * their stdin descriptor and process group. The completed and stopping flags, read and set under
 * the run's lock, keep a run from being stopped or completed twice.
 */
#include "agent_session/chat_control.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/deadline_write.h"
#include "base/log.h"
#include "agent_session/app_server/mux.h"
#include "agent_session/app_server/shared_app_server.h"
#include "agent_session/process_group.h"

namespace qm::agent_session {

namespace {

constexpr const char* kInvalidInput = "structured chat input is invalid";
constexpr const char* kAlreadyCompleted = "structured chat run has already completed";
constexpr const char* kStdinClosed = "structured chat stdin is closed";
constexpr std::string_view kWriteTimedOut = "the provider did not read its input within 10 s";

// Marks the run stopping and answers its group, or nothing when there is
// nothing to stop.
std::optional<pid_t> begin_stop(ChatRun& run, bool skip_completed) {
  std::lock_guard<std::mutex> guard(run.lock);
  if (skip_completed && (run.completed || run.stopping)) return std::nullopt;
  run.stopping = true;
  return run.process_group;
}

// Undoes begin_stop after a failed stop. With the flag left set, a later interrupt_chat would
// report success without signalling anything.
void clear_stopping(ChatRun& run) {
  std::lock_guard<std::mutex> guard(run.lock);
  run.stopping = false;
}

bool is_shared(ChatRun& run) {
  std::lock_guard<std::mutex> guard(run.lock);
  return run.shared_app_server != nullptr;
}

}  // namespace

PendingChatWrite::~PendingChatWrite() {
  if (fd >= 0) ::close(fd);
}

ChatWritePlan prepare_chat_write(AgentRegistry& registry, const std::string& client_id, const std::string& run_id,
                                 std::string_view data) {
  ChatWritePlan plan;
  // The limit is inclusive: 4194304 bytes pass, 4194305 are refused.
  if (data.size() > kMaxChatInputBytes || data.find('\0') != std::string_view::npos) {
    plan.error = kInvalidInput;
    return plan;
  }
  RunLookup found = find_owned_run(registry, client_id, run_id);
  if (!found.run) {
    plan.error = found.error;
    return plan;
  }
  std::unique_lock<std::mutex> guard(found.run->lock);
  if (found.run->completed) {
    plan.error = kAlreadyCompleted;
    return plan;
  }
  // This copy of the pointer keeps the server alive once the run's lock is released.
  if (auto server = found.run->shared_app_server) {
    // The server's multiplexer takes the text; nothing is written here.
    guard.unlock();
    if (auto error = app_server::write_chat_input(*server, run_id, data)) plan.error = *error;
    return plan;
  }
  if (found.run->stdin_fd < 0) {
    plan.error = kStdinClosed;
    return plan;
  }
  // The duplicate is numbered 3 or higher, clear of the standard streams, and close-on-exec, so a
  // program started meanwhile does not inherit it and hold the provider's input open.
  int fd = ::fcntl(found.run->stdin_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    plan.error = "failed to write structured chat stdin: " + os_error_text(errno);
    return plan;
  }
  PendingChatWrite write;
  write.run = found.run;
  write.fd = fd;
  // Moving sets the local's fd to -1, so its destructor does not close the descriptor the plan now
  // owns.
  plan.write.emplace(std::move(write));
  return plan;
}

// Holds write_lock rather than the run's main lock: two inputs cannot interleave, yet a provider
// that is slow to read does not block code that needs the run's state.
ChatError write_provider_input(ChatRun& run, int fd, std::string_view data) {
  std::lock_guard<std::mutex> guard(run.write_lock);
  return write_all_with_deadline(fd, data, kProviderWriteDeadline, kWriteTimedOut);
}

ChatError perform_chat_write(PendingChatWrite& write, std::string_view data) {
  if (auto error = write_provider_input(*write.run, write.fd, data)) {
    return "failed to write structured chat stdin: " + *error;
  }
  return std::nullopt;
}

void finish_chat_run(AgentRegistry& registry, const std::string& run_id, const std::shared_ptr<ChatRun>& run,
                     int32_t exit_code) {
  std::shared_ptr<app_server::SharedAppServer> server;
  {
    std::lock_guard<std::mutex> guard(run->lock);
    server = run->shared_app_server;
  }
  if (server) app_server::detach_chat_from_app_server(server, run_id);
  ChatEvent event;
  {
    std::lock_guard<std::mutex> guard(run->lock);
    // The lock was free during the detach, so another caller may have completed the run by now;
    // only the first one records and delivers an event.
    if (run->completed) return;
    event = record_chat_completion(*run, run_id, exit_code);
  }
  // Delivery reads the owner under the run's lock, so that lock must already be released here or
  // the thread would deadlock.
  deliver_chat_event(*run, registry.event_sink, std::move(event));
}

ChatError interrupt_chat(AgentRegistry& registry, const std::string& client_id, const std::string& run_id) {
  RunLookup found = find_owned_run(registry, client_id, run_id);
  if (!found.run) return found.error;
  {
    std::lock_guard<std::mutex> guard(found.run->lock);
    if (found.run->completed || found.run->stopping) return std::nullopt;
  }
  if (is_shared(*found.run)) {
    finish_chat_run(registry, run_id, found.run, -1);
    return std::nullopt;
  }
  // Checks both flags again, since the run may have completed or begun stopping after the check
  // above let go of the lock.
  auto group = begin_stop(*found.run, true);
  if (!group) return std::nullopt;
  if (auto error = stop_process_group_async(*group)) {
    clear_stopping(*found.run);
    return "failed to interrupt structured chat: " + *error;
  }
  return std::nullopt;
}

ChatError close_chat_input(AgentRegistry& registry, const std::string& client_id, const std::string& run_id) {
  RunLookup found = find_owned_run(registry, client_id, run_id);
  if (!found.run) return found.error;
  if (is_shared(*found.run)) {
    finish_chat_run(registry, run_id, found.run, 0);
    return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(found.run->lock);
  if (found.run->stdin_fd >= 0) ::close(found.run->stdin_fd);
  // With -1 stored, a second close does nothing and later writes are refused as closed. A write
  // already prepared still holds its duplicate, so the provider sees end of input only after that
  // is closed too.
  found.run->stdin_fd = -1;
  return std::nullopt;
}

ChatError release_chat(AgentRegistry& registry, const std::string& client_id, const std::string& run_id) {
  RunLookup found = find_owned_run(registry, client_id, run_id);
  if (!found.run) return found.error;
  if (is_shared(*found.run)) {
    finish_chat_run(registry, run_id, found.run, -1);
    registry.runs.erase(run_id);
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> guard(found.run->lock);
    if (found.run->completed && found.run->drained) {
      // `found` still holds a reference, so the run and its locked mutex outlive the erased entry.
      registry.runs.erase(run_id);
      return std::nullopt;
    }
  }
  // Passing false means a run that is already stopping, or completed but not yet drained, is still
  // terminated. If that fails, the entry stays registered and release can be tried again.
  auto group = begin_stop(*found.run, false);
  if (auto error = terminate_process_group(*group)) {
    clear_stopping(*found.run);
    return "failed to release structured chat: " + *error;
  }
  registry.runs.erase(run_id);
  return std::nullopt;
}

void stop_terminal_chats(AgentRegistry& registry, const std::string& terminal_id) {
  // The terminal's binding goes first, so no new Chat can start on it.
  registry.bindings.erase(terminal_id);
  for (const auto& [id, run] : registry.runs) {
    std::optional<pid_t> group;
    {
      std::lock_guard<std::mutex> guard(run->lock);
      // Marking the run under the same lock as the check makes a later interrupt return early
      // instead of stopping the group again.
      if (run->terminal_id != terminal_id || run->completed || run->stopping) continue;
      run->stopping = true;
      group = run->process_group;
    }
    (void)stop_process_group_async(*group);
  }
}

}  // namespace qm::agent_session
