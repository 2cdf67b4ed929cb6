/*
 * Looks up terminals by id under two levels of lock: the registry lock guards the map and the
 * sinks, and each terminal's own lock guards its changing fields. Where both are needed the
 * registry lock comes first, so code holding a terminal's lock must not then ask for the registry
 * lock. The free lookup functions take the content by reference without locking the registry, so
 * call them while a Locked guard is held.
 */
#include "terminal/terminal_registry.h"

#include <unistd.h>

namespace qm::terminal {

Terminal::~Terminal() {
  if (writer_fd >= 0) ::close(writer_fd);
}

void TerminalRegistry::set_output_sink(TerminalOutputSink sink) {
  std::lock_guard<std::mutex> guard(lock_);
  content_.output_sink = std::move(sink);
}

void TerminalRegistry::set_exit_sink(NotificationSink sink) {
  std::lock_guard<std::mutex> guard(lock_);
  content_.exit_sink = std::move(sink);
}

size_t TerminalRegistry::live_terminal_count() {
  std::lock_guard<std::mutex> guard(lock_);
  size_t live = 0;
  for (const auto& [id, terminal] : content_.terminals) {
    std::lock_guard<std::mutex> terminal_guard(terminal->lock);
    if (!terminal->exited) ++live;
  }
  return live;
}

std::shared_ptr<TerminalRegistry> new_terminal_registry() { return std::make_shared<TerminalRegistry>(); }

Fallible<TerminalHandle> find_terminal(const TerminalRegistryContent& content, const std::string& id) {
  auto it = content.terminals.find(id);
  if (it == content.terminals.end()) return Fallible<TerminalHandle>::failure("Terminal not found");
  return Fallible<TerminalHandle>::success(it->second);
}

std::optional<std::string> terminal_owner_client(const TerminalRegistryContent& content, const std::string& id) {
  auto it = content.terminals.find(id);
  if (it == content.terminals.end()) return std::nullopt;
  std::lock_guard<std::mutex> guard(it->second->lock);
  // An exited terminal that is still registered has no owner here, so request_agent_rename answers
  // for it as for an unknown id.
  if (it->second->exited) return std::nullopt;
  return it->second->owner_client_id;
}

}  // namespace qm::terminal
