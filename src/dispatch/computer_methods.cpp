// The computer. methods: remote desktops.
#include "dispatch/method_families.h"

namespace qm {

namespace {

// No handlers yet: these methods answer "Method not found".
constexpr MethodRow kComputerMethods[] = {
    {"computer.command", kExactMatch, kRunsOnWorker, nullptr},
    {"computer.policy", kExactMatch, kRunsOnWorker, nullptr},
};

}  // namespace

std::span<const MethodRow> computer_methods() { return kComputerMethods; }

}  // namespace qm
