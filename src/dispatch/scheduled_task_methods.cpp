// The scheduledTask/ methods: one handler serves the whole family and reads the full name.
#include "dispatch/method_families.h"

namespace qm {

namespace {

// No handlers yet: these methods answer "Method not found".
constexpr MethodRow kScheduledTaskMethods[] = {
    {"scheduledTask/", kPrefixMatch, kRunsInline, nullptr},
};

}  // namespace

std::span<const MethodRow> scheduled_task_methods() { return kScheduledTaskMethods; }

}  // namespace qm
