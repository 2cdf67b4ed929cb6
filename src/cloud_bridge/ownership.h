// Which Mac may drive a conversation shared through a relay, and which may
// join one: the rules the router applies before a row's handler runs.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "cloud_bridge/registry.h"

namespace qm::agent_session {
class AgentRegistry;
}

namespace qm::cloud_bridge {

// The terminal and Chat run a request names, as the request gives them
// (null when absent; values that are not strings match nothing by name).
struct ConversationCaller {
  Json terminal_id;
  Json run_id;
};

// False when a shared or retired session of a relay workspace is the
// caller's (its native reference names the caller's terminal or run, or the
// caller's provider conversation) and another client holds it. Resolves the
// caller's conversation first (that takes the agent registry's lock), then
// takes the records lock; the caller holds no lock.
bool conversation_control_allowed(CloudBridgeState& bridge, agent_session::AgentRegistry* agents,
                                  const ConversationCaller& caller, const std::string& client_id);

// A Chat joins a shared conversation only from the Mac the session is
// attached to, and only in the session's own folder (`cwd` is compared with
// the native reference's as JSON values). Without a session id there is
// nothing to check; an unknown id is refused. Takes the records lock.
bool shared_conversation_attach_allowed(CloudBridgeState& bridge, const std::optional<std::string>& shared_session_id,
                                        const Json& cwd, const std::string& client_id);

}  // namespace qm::cloud_bridge
