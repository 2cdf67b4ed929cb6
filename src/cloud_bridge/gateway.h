// cloud.bridge.call: how an agent in a cloud workspace reaches the Mac that
// mirrors it. The call's context (the caller's terminal or Chat run, its
// registered workspace, its shared conversation and the target Mac) is
// resolved first; then the inner method answers from the registry, records
// a snapshot and asks the Mac to apply it, or runs a local command job on
// the Mac.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/shared/text_result.h"
#include "wire/rpc.h"

namespace qm::agent_session {
class AgentRegistry;
}
namespace qm::terminal {
class TerminalRegistry;
}

namespace qm::cloud_bridge {

inline constexpr int32_t kNoRegisteredMirror = -32004;
inline constexpr size_t kLocalCommandRequestLimit = 262144;
inline constexpr uint64_t kBridgeStatusSeconds = 10;
inline constexpr uint64_t kSyncRequestSeconds = 120;
inline constexpr uint64_t kLocalCommandSeconds = 15;

// Serves the outer parameters of one cloud.bridge.call (any JSON value;
// missing members read as null). The Mac's answers and refusals come back
// unchanged. Holds the registry lock only for its short reads and
// read-change-saves, never across a capture or a request to a Mac.
RpcResult handle_cloud_bridge_call(const Json& params, CloudBridgeState& state, terminal::TerminalRegistry& terminals,
                                   agent_session::AgentRegistry& agents);

// "terminal_id:<id>" or "chat_run_id:<id>" from the first of the two outer
// keys that holds a non-empty text, else "Run this command inside a cloud
// agent's terminal or Chat".
TextResult<std::string> resolve_job_caller(const Json& params);

}  // namespace qm::cloud_bridge
