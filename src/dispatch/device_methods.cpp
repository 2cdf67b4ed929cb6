// The device. methods: devices attached to this host, reached through the device bridge.
#include "dispatch/method_families.h"

namespace qm {

namespace {

// No handlers yet: these methods answer "Method not found".
constexpr MethodRow kDeviceMethods[] = {
    {"device.list", kExactMatch, kRunsOnWorker, nullptr},
    {"device.open", kExactMatch, kRunsOnWorker, nullptr},
    {"device.command", kExactMatch, kRunsOnWorker, nullptr},
    {"device.close", kExactMatch, kRunsOnWorker, nullptr},
};

}  // namespace

std::span<const MethodRow> device_methods() { return kDeviceMethods; }

}  // namespace qm
