// The chat registry: every structured chat run of the server behind one
// lock, the chat lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_session/chat_run.h"
#include "agent_session/session_binding.h"
#include "base/json.h"

namespace qm::agent_session {

// A probed program version, kept per executable until its file changes.
struct CachedVersion {
  int64_t mtime_seconds = 0;
  int64_t mtime_nanoseconds = 0;
  std::optional<std::string> version;
};

class AgentRegistry {
 public:
  std::mutex lock;  // the chat lock: taken before every terminal, server and run lock
  std::string execution_context_id;  // "remote:<uuid>"
  // Runs not yet released or reclaimed; a handle outlives its removal.
  std::map<std::string, std::shared_ptr<ChatRun>> runs;
  // At most one provider-session binding per terminal id.
  std::map<std::string, SessionBinding> bindings;
  std::unordered_map<std::string, CachedVersion> version_cache;
  // Shared app servers by identity key; a key lists several when none of
  // its servers could take a Chat. Stopped ones leave at the next lookup.
  std::map<std::string, std::vector<std::shared_ptr<app_server::SharedAppServer>>> app_servers;
  // Filled once at start-up; empty: events are recorded, not pushed.
  std::optional<ChatEventSink> event_sink;
};
using ChatRegistry = AgentRegistry;

// Creates the empty AgentRegistry held by ServerState.
std::shared_ptr<AgentRegistry> new_agent_registry(std::string execution_context_id = {});

inline constexpr const char* kRunNotFound = "structured chat run was not found";
inline constexpr const char* kRunOfAnotherClient = "structured chat run belongs to another remote client";

// The run of `run_id` when the caller owns it; else the failure text. The
// caller holds the chat lock.
struct RunLookup {
  std::shared_ptr<ChatRun> run;
  std::string error;
};
RunLookup find_owned_run(AgentRegistry& registry, const std::string& client_id, const std::string& run_id);

// Replay and listing; the caller holds the chat lock.
struct EventsOutcome {
  std::optional<ChatEventsPage> page;
  std::string error;
};
EventsOutcome read_chat_events(AgentRegistry& registry, const std::string& client_id, const std::string& run_id,
                               uint64_t since_sequence);
// The caller's run summaries, sorted by run id.
Json list_chat_runs(AgentRegistry& registry, const std::string& client_id);

// Runs that are not completed; the caller holds the chat lock.
uint64_t count_live_chat_runs(AgentRegistry& registry);

// Forgets runs completed at least `age` before `now`; answers how many. The
// caller must not hold the chat lock.
size_t reclaim_completed_runs(AgentRegistry& registry, std::chrono::steady_clock::time_point now,
                              std::chrono::seconds age = std::chrono::seconds(86400));
// The reclaimer thread's body: a pass every 600 s, for ever.
[[noreturn]] void reclaim_chat_replay_buffers(std::shared_ptr<AgentRegistry> registry);

}  // namespace qm::agent_session
