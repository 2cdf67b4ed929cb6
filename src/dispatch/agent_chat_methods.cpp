// The agentChat/ methods: structured chats with agent programs.
#include "dispatch/method_families.h"

namespace qm {

namespace {

// No handlers yet: these methods answer "Method not found".
constexpr MethodRow kAgentChatMethods[] = {
    {"agentChat/start", kExactMatch, kRunsInline, nullptr, OwnershipCheck::kSharedConversationAttach},
    {"agentChat/interrupt", kExactMatch, kRunsInline, nullptr, OwnershipCheck::kConversationControl},
    {"agentChat/write", kExactMatch, kRunsInline, nullptr, OwnershipCheck::kConversationControl},
    {"agentChat/closeInput", kExactMatch, kRunsInline, nullptr, OwnershipCheck::kConversationControl},
    {"agentChat/release", kExactMatch, kRunsInline, nullptr, OwnershipCheck::kConversationControl},
    {"agentChat/events", kExactMatch, kRunsInline, nullptr},
    {"agentChat/list", kExactMatch, kRunsInline, nullptr},
};

}  // namespace

std::span<const MethodRow> agent_chat_methods() { return kAgentChatMethods; }

}  // namespace qm
