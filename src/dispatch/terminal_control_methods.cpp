// Requests the daemon sends on to the app (terminal.control, agent.rename) and the app's answers to them.
#include "dispatch/method_families.h"

namespace qm {

namespace {

// No handlers yet: these methods answer "Method not found".
constexpr MethodRow kTerminalControlMethods[] = {
    {"terminal.control", kExactMatch, kRunsOnWorker, nullptr},
    {"terminal/controlResult", kExactMatch, kRunsInline, nullptr},
    {"agent.rename", kExactMatch, kRunsOnWorker, nullptr},
    {"agent/renameResult", kExactMatch, kRunsInline, nullptr},
};

}  // namespace

std::span<const MethodRow> terminal_control_methods() { return kTerminalControlMethods; }

}  // namespace qm
