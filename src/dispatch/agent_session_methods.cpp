// The agentSession/ methods: the agent sessions that run in terminals and their frontends.
#include "dispatch/method_families.h"

namespace qm {

namespace {

// No handlers yet: these methods answer "Method not found".
constexpr MethodRow kAgentSessionMethods[] = {
    {"agentSession/discover", kExactMatch, kRunsInline, nullptr},
    {"agentSession/register", kExactMatch, kRunsInline, nullptr},
    {"agentSession/snapshot", kExactMatch, kRunsInline, nullptr},
    {"agentSession/foregroundSnapshot", kExactMatch, kRunsInline, nullptr},
    {"agentSession/history", kExactMatch, kRunsInline, nullptr},
    {"agentSession/stopTerminalFrontend", kExactMatch, kRunsInline, nullptr, OwnershipCheck::kConversationControl},
    {"agentSession/startTerminalFrontend", kExactMatch, kRunsInline, nullptr, OwnershipCheck::kConversationControl},
};

}  // namespace

std::span<const MethodRow> agent_session_methods() { return kAgentSessionMethods; }

}  // namespace qm
