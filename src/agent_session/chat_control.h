// Writing to a run's provider and stopping it: the operations behind
// agentChat/write, interrupt, closeInput and release, and the stop of the
// runs bound to a closed terminal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_session/agent_registry.h"

namespace qm::agent_session {

inline constexpr size_t kMaxChatInputBytes = 4194304;
inline constexpr std::chrono::milliseconds kProviderWriteDeadline{10000};

// Nothing on success, else the failure text.
using ChatError = std::optional<std::string>;

// A write checked under the chat lock and carried out after it is released:
// `fd` is a duplicate of the provider's input, so closing the run's own
// descriptor meanwhile cannot redirect the bytes.
struct PendingChatWrite {
  std::shared_ptr<ChatRun> run;
  int fd = -1;
  PendingChatWrite() = default;
  PendingChatWrite(PendingChatWrite&& other) noexcept : run(std::move(other.run)), fd(other.fd) { other.fd = -1; }
  PendingChatWrite& operator=(PendingChatWrite&&) = delete;
  ~PendingChatWrite();
};

// Under the chat lock: the checks of agentChat/write. Gives the write to make
// (no run for a shared run, whose input went through its server) or the
// failure text.
struct ChatWritePlan {
  std::optional<PendingChatWrite> write;
  std::string error;
};
ChatWritePlan prepare_chat_write(AgentRegistry& registry, const std::string& client_id, const std::string& run_id,
                                 std::string_view data);
// Without the chat and run locks; within the 10 s deadline.
ChatError perform_chat_write(PendingChatWrite& write, std::string_view data);
// The raw write to a provider's input, serialised by the run's write lock.
// The error is the system's text.
ChatError write_provider_input(ChatRun& run, int fd, std::string_view data);

// Under the chat lock.
ChatError interrupt_chat(AgentRegistry& registry, const std::string& client_id, const std::string& run_id);
ChatError close_chat_input(AgentRegistry& registry, const std::string& client_id, const std::string& run_id);
ChatError release_chat(AgentRegistry& registry, const std::string& client_id, const std::string& run_id);

// Completes a run that leaves its shared app server (or never had one), when
// it has not completed yet, and delivers the event. Without the run lock.
void finish_chat_run(AgentRegistry& registry, const std::string& run_id, const std::shared_ptr<ChatRun>& run,
                     int32_t exit_code);

// Under the chat lock (and the terminal registry lock): drops the terminal's
// session binding, then stops every live run that continues its provider
// session.
void stop_terminal_chats(AgentRegistry& registry, const std::string& terminal_id);

}  // namespace qm::agent_session
