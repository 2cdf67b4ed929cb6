// The agent/ methods: finding, describing, configuring, installing and preparing agent programs.
#include "dispatch/method_families.h"

namespace qm {

namespace {

// No handlers yet: these methods answer "Method not found".
constexpr MethodRow kAgentMethods[] = {
    {"agent/detect", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/catalog", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/providerSettings", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/setProviderRoute", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/setProviderKey", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/saveQuillmoretSession", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/install", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/readiness", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/prepare", kExactMatch, kRunsOnWorker, nullptr},
};

}  // namespace

std::span<const MethodRow> agent_methods() { return kAgentMethods; }

}  // namespace qm
