// Many device calls at once through one server state's bridge slot, in this
// process (the ThreadSanitizer build runs it too).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "device_slow/device_support.h"
#include "dispatch/request_context.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "support/method_call.h"
#include "support/scoped_env.h"

namespace qm {
namespace {

// Eight threads each list, open, drive and close the same simulator under their own owner name,
// all through one server state. The hub's log of starts must then hold a single line, which shows
// that the callers shared one bridge instead of starting several. Failures are gathered as text
// and checked after the join. Last, the state is dropped and the processes have to end.
TEST(DeviceSlot, ConcurrentCallsShareOneBridge) {
  test::TempDir home("qmvs");
  const std::string hub_dir = home.file("hub");
  test::make_private_dirs(hub_dir);
  test::lay_out_device_tools(home.file(".quillmoret/device-bridge"));
  test::write_file(hub_dir + "/devices.json",
                   R"({"simulators":[{"id":"SIM-1","name":"iPhone 17","version":"iOS 26.1","platform":"ios","booted":true}],)"
                   R"("emulators":[]})");
  test::ScopedEnv env;
  env.set("HOME", home.path());
  env.set("PATH", test::kNode22Bin + ":/usr/bin:/bin");
  env.set("QM_FAKE_HUB_DIR", hub_dir);
  env.set("QM_TEST_NODE_MODULES", QM_TEST_NODE_MODULES);

  std::shared_ptr<ServerState> state = new_server_state();
  SessionTokenRegistry tokens;
  ClientContext client{"device-slot-test", {}, ChannelRole::kControl};
  constexpr int kCallers = 8;
  std::vector<std::string> failures(kCallers);
  std::vector<std::thread> callers;
  for (int n = 0; n < kCallers; ++n) {
    // n is captured by value because the loop changes it while the thread runs; the rest can be
    // references, as the threads are joined before those variables go away.
    callers.emplace_back([&, n] {
      const std::string owner = "term-" + std::to_string(n);
      const std::pair<const char*, Json> calls[] = {
          {"device.list", Json::object()},
          {"device.open", {{"platform", "ios"}, {"id", "SIM-1"}, {"owner", owner}, {"scope", "/w" + owner}}},
          {"device.command", {{"owner", owner}, {"argv", {"snapshot"}}}},
          {"device.close", {{"owner", owner}}},
      };
      for (const auto& [method, params] : calls) {
        RpcResult result = test::call_method_handler(method, params, *state, tokens, client);
        // Each thread writes only to its own string, and the vector was sized beforehand, so no
        // lock is needed.
        if (!result.ok()) failures[n] += std::string(method) + ": " + result.error().message + "\n";
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  const std::string starts = test::slurp(hub_dir + "/starts.jsonl");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1);
  ASSERT_TRUE(state->device_bridge.handle);
  // The pid is taken now because the reset destroys the handle that holds it.
  const pid_t bridge = state->device_bridge.handle->pid();
  // Dropping the state ends the bridge, which stops its hub.
  state.reset();
  EXPECT_TRUE(test::process_ended(bridge));
  EXPECT_TRUE(test::eventually([&] { return test::bridge_processes(home.file(".quillmoret/device-bridge/tools/"), true).empty(); },
                               std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qm
