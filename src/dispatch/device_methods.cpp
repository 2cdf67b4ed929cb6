// The device. methods: simulators and emulators of this host, reached through
// the device bridge.
#include "device/bridge_client.h"
#include "device/device_bridge.h"
#include "dispatch/method_families.h"
#include "dispatch/server_state.h"

namespace qm {

namespace {

RpcResult device_failure(std::string message) {
  return RpcResult::failure(rpc_code::kDeviceFailed, std::move(message));
}

const Json* member(const Json& params, std::string_view key) { return json_member(params, key); }

// The terminal or Chat that asked; anything else is the desktop.
Json owner_of(const Json& params) {
  const Json* owner = member(params, "owner");
  return owner && owner->is_string() ? *owner : Json("desktop");
}

// The bridge's own values travel with the answer because device.open has to report how to reach
// the bridge, while the other methods use the answer alone.
struct BridgeAnswer {
  Json answer;
  device::DeviceBridgeValues bridge;
};

// Starts (or reuses) the bridge, then one exchange with it.
Result<BridgeAnswer> ask_bridge(const RequestContext& ctx, const char* method, const char* path,
                                std::optional<Json> body) {
  // A failed start and a failed exchange both come back as the error of the Result, so callers
  // test once and turn it into a device failure.
  auto bridge = device::start_device_bridge(ctx.state.device_bridge);
  if (!bridge) return bridge.error();
  auto answer = device::device_bridge_request(*bridge, method, path, body);
  if (!answer) return answer.error();
  return BridgeAnswer{std::move(*answer), std::move(*bridge)};
}

// Takes the Result by value so that the answer can be moved out. It serves the methods that add
// nothing to what the bridge said.
RpcResult answer_unchanged(Result<BridgeAnswer> asked) {
  if (!asked) return device_failure(asked.error().message);
  return RpcResult::success(std::move(asked->answer));
}

RpcResult handle_device_list(const RequestContext& ctx) {
  auto asked = ask_bridge(ctx, "GET", "/managed/list", std::nullopt);
  if (!asked) return device_failure(asked.error().message);
  const Json& listing = asked->answer;
  Json devices = Json::array();
  // Both kinds end up in one array, simulators first. A kind that is missing or is not an array
  // adds nothing and does not fail the request.
  for (const char* key : {"simulators", "emulators"}) {
    const Json* list = member(listing, key);
    if (!list || !list->is_array()) continue;
    for (const auto& device : *list) devices.push_back(device);
  }
  Json errors = Json::array();
  if (const Json* list = member(listing, "errors"); list && list->is_array()) {
    for (const auto& error : *list) {
      // Only text is passed on as an error; entries of another type are dropped, whereas the
      // devices above are copied as they came.
      if (error.is_string()) errors.push_back(error);
    }
  }
  return RpcResult::success(Json{{"devices", std::move(devices)}, {"errors", std::move(errors)}});
}

RpcResult handle_device_open(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const Json* platform = member(params, "platform");
  // A JSON value of another type compares unequal to these strings, so a number or null is refused
  // here without a separate type test.
  if (!platform || !(*platform == "ios" || *platform == "android")) {
    return device_failure("platform must be ios or android");
  }
  const Json* id = member(params, "id");
  // The type test must come first, because get_ref on a value that is not a string is an error.
  // The size is counted in bytes, so an id of 256 bytes passes and one of 257 is refused.
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 256) {
    return device_failure("id is required");
  }
  const Json* scope = member(params, "scope");
  // A missing scope is sent as null, and a given one is forwarded whatever its type.
  Json body{{"platform", *platform}, {"id", *id}, {"owner", owner_of(params)}, {"scope", scope ? *scope : Json()}};
  auto asked = ask_bridge(ctx, "POST", "/managed/open", std::move(body));
  if (!asked) return device_failure(asked.error().message);
  // The answer and the bridge are separate members, so moving the answer out below leaves this
  // reference intact.
  const auto& bridge = asked->bridge;
  return RpcResult::success(Json{{"device", std::move(asked->answer)},
                                 {"port", bridge.port},
                                 {"token", bridge.token},
                                 {"agent_cli", bridge.agent_cli},
                                 {"node", bridge.node}});
}

RpcResult handle_device_command(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const Json* argv = member(params, "argv");
  if (!argv || !argv->is_array()) return device_failure("argv must be an array");
  // Starting from "not empty" lets an empty argv fall into the same refusal as one with a
  // non-string word: [] and ["tap", 3] both fail.
  bool strings = !argv->empty();
  for (const auto& word : *argv) strings = strings && word.is_string();
  if (!strings) return device_failure("argv must contain device command strings");
  const Json* cwd = member(params, "cwd");
  // A missing or mistyped cwd is sent as an empty string instead of failing the request.
  Json body{{"owner", owner_of(params)}, {"argv", *argv}, {"cwd", cwd && cwd->is_string() ? *cwd : Json("")}};
  return answer_unchanged(ask_bridge(ctx, "POST", "/managed/command", std::move(body)));
}

// Also starts a bridge when none runs: releasing the owner's sessions needs one.
RpcResult handle_device_close(const RequestContext& ctx) {
  return answer_unchanged(ask_bridge(ctx, "POST", "/managed/close", Json{{"owner", owner_of(ctx.params())}}));
}

// Each of these methods goes through ask_bridge, which may have to start the bridge before it can
// exchange anything, so they all run on a worker.
constexpr MethodRow kDeviceMethods[] = {
    {"device.list", kExactMatch, kRunsOnWorker, handle_device_list},
    {"device.open", kExactMatch, kRunsOnWorker, handle_device_open},
    {"device.command", kExactMatch, kRunsOnWorker, handle_device_command},
    {"device.close", kExactMatch, kRunsOnWorker, handle_device_close},
};

}  // namespace

std::span<const MethodRow> device_methods() { return kDeviceMethods; }

}  // namespace qm
