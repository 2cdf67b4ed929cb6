// Windows of a bound provider session's history file, with the generation
// marker that tells a reader when the file grew or was replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent_session/agent_registry.h"
#include "base/result.h"

namespace qm::agent_session {

inline constexpr uint64_t kDefaultHistoryWindow = 1048576;
inline constexpr uint64_t kMaxHistoryWindow = 4194304;

struct HistoryWindowRequest {
  std::string terminal_id;
  std::string launch_id;
  std::string provider_session_id;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> max_bytes;
};

// One window: `data` holds the bytes from `start_offset` to `next_offset`
// already in Base64. A history the provider has not written yet has the
// generation "missing" and no bytes.
struct HistoryWindow {
  std::string generation;
  uint64_t start_offset = 0;
  uint64_t next_offset = 0;
  uint64_t file_size = 0;
  std::string data;
};

// Called between the file's status and its read; tests change the file
// there.
using HistoryReadHook = std::function<void(const std::string& canonical_path)>;

// The caller's binding of the terminal must still name the launch and the
// session; its history must still be the registered file inside its root
// (the root that confined it at registration when none was given). Reads
// at most 4 MiB, exactly the window, from a descriptor opened without
// following a link; a file that shrank or was replaced meanwhile fails.
// The caller holds the chat lock.
Result<HistoryWindow> read_provider_history(AgentRegistry& registry, const std::string& client_id,
                                            const HistoryWindowRequest& request,
                                            const HistoryReadHook& before_read = {});
// The same window as the answer's compact JSON (members in name order), the
// Base64 written straight into it, in a buffer with `spare_room` bytes to
// spare for the envelope written around it.
Result<std::string> read_provider_history_answer(AgentRegistry& registry, const std::string& client_id,
                                                 const HistoryWindowRequest& request, size_t spare_room,
                                                 const HistoryReadHook& before_read = {});

}  // namespace qm::agent_session
