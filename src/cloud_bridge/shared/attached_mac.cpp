// Requests for the Mac attached to a mirror, carried as terminal control.
#include <chrono>
#include <limits>

#include "cloud_bridge/shared_conversations.h"

namespace qm::cloud_bridge {
namespace {

RpcResult not_connected() {
  return RpcResult::failure(kAttachedMacUnavailable, "local_unavailable: the attached Mac is not connected");
}

}  // namespace

// Wraps the method and its parameters in one control request for the mirror's client and waits for
// the outcome. A reply is passed on as it is, whether it reports success or failure.
RpcResult forward_to_attached_mac(terminal_control::ControlRoute route, const std::string& workspace_id,
                                  const Mirror& mirror, const std::string& method, const Json& params,
                                  uint64_t seconds) {
  Json request = Json::object();
  request["action"] = "cloud_bridge";
  request["workspace_id"] = workspace_id;
  request["attachment_token"] = mirror.token;
  request["method"] = method;
  request["params"] = params;
  // About 9223372036 seconds, the most that a signed 64-bit count of nanoseconds can hold.
  constexpr uint64_t kLongestWait =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  // Converting a larger number of seconds would overflow, so such waits are capped.
  const std::chrono::nanoseconds wait =
      seconds >= kLongestWait ? std::chrono::nanoseconds::max() : std::chrono::seconds(seconds);
  auto outcome = terminal_control::forward_terminal_control(route, mirror.client_id, std::move(request), wait);
  switch (outcome.kind) {
    case terminal_control::TerminalControlOutcome::Kind::kReplied:
      return outcome.reply;
    case terminal_control::TerminalControlOutcome::Kind::kNotDelivered:
      return not_connected();
    case terminal_control::TerminalControlOutcome::Kind::kTimedOut:
      // After a timeout the Mac may still have carried out the request, so the answer differs from
      // the one for a request that was not delivered.
      break;
  }
  return RpcResult::failure(kAttachedMacUnconfirmed,
                            "local_unconfirmed: inspect the sync or job status before retrying");
}

RpcResult forward_to_mirror(CloudBridgeState& state, const std::string& workspace_id, const Mirror& mirror,
                            const std::string& method, const Json& params, uint64_t seconds) {
  // A state without a forwarding function answers just like a Mac that cannot be reached.
  if (!state.forward_to_mac) return not_connected();
  return state.forward_to_mac(workspace_id, mirror, method, params, seconds);
}

}  // namespace qm::cloud_bridge
