// The cloud.bridge. methods: the encrypted relay and the shared conversations.
// One handler serves every name of the family and reads the full name; the
// names it serves and where each runs are listed here.
#include "dispatch/method_families.h"

namespace qm {

namespace {

struct CloudBridgeName {
  std::string_view name;
  MethodPlace place;
};

constexpr CloudBridgeName kCloudBridgeNames[] = {
    {"cloud.bridge.call", kRunsOnWorker},
    {"cloud.bridge.register", kRunsInline},
    {"cloud.bridge.identity", kRunsInline},
    {"cloud.bridge.enableRelay", kRunsOnWorker},
    {"cloud.bridge.claim", kRunsOnWorker},
    {"cloud.bridge.sharedState", kRunsOnWorker},
    {"cloud.bridge.presentation.get", kRunsOnWorker},
    {"cloud.bridge.presentation.put", kRunsOnWorker},
    {"cloud.bridge.capture", kRunsOnWorker},
    {"cloud.bridge.manifest", kRunsOnWorker},
    {"cloud.bridge.read", kRunsInline},
    {"cloud.bridge.ack", kRunsInline},
};

const CloudBridgeName* find_cloud_bridge_name(std::string_view method) {
  for (const auto& entry : kCloudBridgeNames) {
    if (entry.name == method) return &entry;
  }
  return nullptr;
}

MethodPlace cloud_bridge_method_place(std::string_view method) {
  const CloudBridgeName* entry = find_cloud_bridge_name(method);
  return entry ? entry->place : kRunsInline;
}

std::optional<RpcError> refuse_unknown_cloud_bridge_name(std::string_view method) {
  if (find_cloud_bridge_name(method)) return std::nullopt;
  return RpcError{rpc_code::kInvalidParams, "Unsupported cloud bridge operation", std::nullopt};
}

// No handler yet: the family answers "Method not found".
constexpr MethodRow kCloudBridgeMethods[] = {
    {"cloud.bridge.", kPrefixMatch, kRunsInline, nullptr, OwnershipCheck::kNone, nullptr, cloud_bridge_method_place,
     refuse_unknown_cloud_bridge_name},
};

}  // namespace

std::span<const MethodRow> cloud_bridge_methods() { return kCloudBridgeMethods; }

}  // namespace qm
