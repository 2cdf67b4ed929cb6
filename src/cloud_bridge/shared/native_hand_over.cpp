/*
 * Moves the native side of a shared conversation, its chat runs and terminals, to the client that
 * is now active, and returns an updated native reference. The reference is checked first, then the
 * runs and terminals of the same conversation are looked up under the chat lock. Terminal
 * directories are checked before the first terminal moves; terminals and their bindings go over
 * next, and the chat runs last.
 */
#include "cloud_bridge/shared/native_hand_over.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent_session/agent_registry.h"
#include "agent_session/canonical_directory.h"
#include "agent_session/owner_hand_over.h"
#include "agent_session/session_binding.h"
#include "cloud_bridge/shared/json_text.h"
#include "cloud_bridge/shared_conversations.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_registry.h"

namespace qm::cloud_bridge {
namespace {

using Outcome = TextResult<Json>;

constexpr const char kPlainTerminalPrefix[] = "terminal:";

// The conversation a native reference names.
struct Conversation {
  std::string provider_session_id;
  std::string provider;  // normalised
  std::string folder;    // canonical
};

// What was read from a run while its lock was held, so that later steps need not take that lock
// again to choose the live run.
struct MatchingRun {
  std::string id;
  std::shared_ptr<agent_session::ChatRun> run;
  bool live = false;
  uint64_t next_sequence = 0;
};

// The runs of the conversation; the caller holds the chat lock.
std::vector<MatchingRun> matching_runs(agent_session::AgentRegistry& agents, const Conversation& c) {
  std::vector<MatchingRun> found;
  for (const auto& [id, run] : agents.runs) {
    // Taken inside the chat lock, one run at a time. A run belongs to the conversation when
    // session id, normalised provider and folder all agree.
    std::lock_guard<std::mutex> guard(run->lock);
    if (run->provider_session_id != c.provider_session_id) continue;
    if (normalize_provider_name(run->provider) != c.provider) continue;
    if (!agent_session::same_path(run->cwd, c.folder)) continue;
    found.push_back({id, run, !run->completed, run->next_sequence});
  }
  return found;
}

// The terminals bound to the conversation; the caller holds the chat lock.
std::vector<std::string> matching_terminals(const agent_session::AgentRegistry& agents, const Conversation& c) {
  std::vector<std::string> found;
  for (const auto& [terminal_id, binding] : agents.bindings) {
    if (binding.provider_session_id != c.provider_session_id) continue;
    if (normalize_provider_name(binding.provider) != c.provider) continue;
    if (!agent_session::same_path(binding.cwd, c.folder)) continue;
    found.push_back(terminal_id);
  }
  return found;
}

}  // namespace

Outcome hand_over_native_process(CloudBridgeState& state, const std::string& workspace_root,
                                 const std::string& active, const Json& native) {
  const std::string* session_id = text_member(native, "provider_session_id");
  if (!session_id) return Outcome::failure("Missing native conversation");
  const std::string* provider = text_member(native, "provider");
  if (!provider) return Outcome::failure("Missing provider");
  const std::string* cwd = text_member(native, "cwd");
  if (!cwd) return Outcome::failure("Missing conversation directory");
  std::string error;
  // Made canonical before the containment check, so that this check and the later comparisons of
  // folders all use the same path.
  auto folder = agent_session::canonical_directory(*cwd, "cwd", &error);
  if (!folder) return Outcome::failure(error);
  if (!agent_session::path_is_inside(*folder, workspace_root)) {
    return Outcome::failure("The conversation belongs to another workspace");
  }
  const Conversation conversation{*session_id, normalize_provider_name(*provider), *folder};

  // A bridge without native registries has nothing to hand over but still
  // answers every check the same way.
  auto agents = state.agents.lock();
  auto terminals = state.terminals.lock();
  if (!agents) agents = agent_session::new_agent_registry();
  if (!terminals) terminals = terminal::new_terminal_registry();

  // Held until the function returns, so the runs and bindings found here cannot change before they
  // are handed over. The terminal lock is taken inside it.
  std::unique_lock<std::mutex> chat_lock(agents->lock);
  const std::vector<MatchingRun> runs = matching_runs(*agents, conversation);
  const MatchingRun* live_run = nullptr;
  for (const auto& run : runs) {
    if (!run.live) continue;
    // Two live runs leave no single one to name in the reference, so the call fails while nothing
    // has been moved yet. Completed runs do not count.
    if (live_run) {
      return Outcome::failure("More than one live run owns this conversation; close the duplicate before handing off");
    }
    live_run = &run;
  }
  const std::vector<std::string> bound = matching_terminals(*agents, conversation);

  const std::string* plain_terminal = nullptr;
  const std::string* kind = text_member(native, "kind");
  // A plain terminal has no provider session of its own: its session id is the prefix and the
  // terminal id, so terminal_id t1 needs "terminal:t1".
  const bool plain = kind && *kind == "terminal" && session_id->rfind(kPlainTerminalPrefix, 0) == 0;

  // Starts as a copy, so members that are not set below keep their values.
  Json reference = native;
  {
    auto content = terminals->lock();
    // All directories are checked before the first hand-over, so a terminal in the wrong folder is
    // refused before another one has changed hands.
    for (const std::string& id : bound) {
      if (auto failed = terminal::check_shared_terminal_directory(*content, id, *folder)) return Outcome::failure(*failed);
    }
    if (plain) {
      plain_terminal = text_member(native, "terminal_id");
      if (!plain_terminal) return Outcome::failure("Missing terminal");
      if (kPlainTerminalPrefix + *plain_terminal != *session_id) return Outcome::failure("Terminal identity changed");
      if (auto failed = terminal::check_shared_terminal_directory(*content, *plain_terminal, *folder)) {
        return Outcome::failure(*failed);
      }
    }

    if (live_run) {
      reference["run_id"] = live_run->id;
      reference["next_sequence"] = live_run->next_sequence;
      reference["live"] = true;
    } else {
      // A bound terminal alone does not make the conversation live; a live run does, or a plain
      // terminal further down.
      reference["live"] = false;
    }
    for (const std::string& id : bound) {
      if (auto failed = terminal::hand_over_shared_terminal(*content, id, *folder, active)) {
        return Outcome::failure(*failed);
      }
      if (!agent_session::hand_over_session_binding(*agents, id, active)) {
        return Outcome::failure("Native binding disappeared");
      }
      // With several bound terminals the reference ends up naming the last one.
      reference["terminal_id"] = id;
    }
    // A plain terminal counts as live once it is handed over, even when no chat run exists.
    if (plain_terminal) {
      if (auto failed = terminal::hand_over_shared_terminal(*content, *plain_terminal, *folder, active)) {
        return Outcome::failure(*failed);
      }
      reference["live"] = true;
    }
  }
  // Completed runs go over as well as the live one. This waits until the terminal steps, which can
  // still fail, are done.
  for (const auto& run : runs) agent_session::hand_over_chat_run(*run.run, active);
  return reference;
}

}  // namespace qm::cloud_bridge
