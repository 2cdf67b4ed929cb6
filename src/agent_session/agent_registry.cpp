/*
 * Finds, lists, counts and expires the chat runs in a registry's `runs` map. The chat lock guards
 * the map and each run's own lock guards its fields, taken in that order. The lookups rely on a
 * chat lock the caller already holds, while the reclaim pass takes it itself.
 */
#include "agent_session/agent_registry.h"

#include <thread>

#include "base/log.h"

namespace qm::agent_session {

std::shared_ptr<AgentRegistry> new_agent_registry(std::string execution_context_id) {
  auto registry = std::make_shared<AgentRegistry>();
  registry->execution_context_id = std::move(execution_context_id);
  return registry;
}

RunLookup find_owned_run(AgentRegistry& registry, const std::string& client_id, const std::string& run_id) {
  auto it = registry.runs.find(run_id);
  if (it == registry.runs.end()) return {nullptr, kRunNotFound};
  std::lock_guard<std::mutex> guard(it->second->lock);
  if (it->second->owner_client_id != client_id) return {nullptr, kRunOfAnotherClient};
  return {it->second, {}};
}

EventsOutcome read_chat_events(AgentRegistry& registry, const std::string& client_id, const std::string& run_id,
                               uint64_t since_sequence) {
  RunLookup found = find_owned_run(registry, client_id, run_id);
  if (!found.run) return {std::nullopt, found.error};
  // The lookup released this non-recursive lock on returning, so it can be taken again here.
  std::lock_guard<std::mutex> guard(found.run->lock);
  return {copy_chat_events(*found.run, since_sequence), {}};
}

Json list_chat_runs(AgentRegistry& registry, const std::string& client_id) {
  // `runs` is ordered by id, which is the byte order the list is sorted in.
  Json runs = Json::array();
  for (const auto& [id, run] : registry.runs) {
    std::lock_guard<std::mutex> guard(run->lock);
    if (run->owner_client_id == client_id) runs.push_back(chat_run_summary_to_json(id, *run));
  }
  return runs;
}

// Counts across every client, unlike the listing above.
uint64_t count_live_chat_runs(AgentRegistry& registry) {
  uint64_t count = 0;
  for (const auto& [id, run] : registry.runs) {
    std::lock_guard<std::mutex> guard(run->lock);
    if (!run->completed) ++count;
  }
  return count;
}

size_t reclaim_completed_runs(AgentRegistry& registry, std::chrono::steady_clock::time_point now,
                              std::chrono::seconds age) {
  std::lock_guard<std::mutex> chat(registry.lock);
  size_t removed = 0;
  for (auto it = registry.runs.begin(); it != registry.runs.end();) {
    // The run lock must be released before the erase, which may drop the last reference and
    // destroy the run with its mutex.
    bool expired;
    {
      std::lock_guard<std::mutex> guard(it->second->lock);
      // A completed run without a completion time is kept; one exactly `age` old goes.
      expired = it->second->completed && it->second->completed_at && now - *it->second->completed_at >= age;
    }
    if (expired) {
      it = registry.runs.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void reclaim_chat_replay_buffers(std::shared_ptr<AgentRegistry> registry) {
  for (;;) {
    // Sleeping first puts the first pass 600 s after the start. With the default age of 86400 s, a
    // run stays for up to about 87000 s.
    std::this_thread::sleep_for(std::chrono::seconds(600));
    const size_t removed = reclaim_completed_runs(*registry, std::chrono::steady_clock::now());
    if (removed > 0) {
      log_line("reclaimed " + std::to_string(removed) + " completed structured chat replay buffer(s)");
    }
  }
}

}  // namespace qm::agent_session
