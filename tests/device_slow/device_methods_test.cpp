// The device methods end to end: the daemon, its device bridge on Node 22,
// the stand-in hub and the stand-in automation program.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include "device_slow/device_support.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Given to the calls that may first have to start the bridge and its hub; the requests refused for
// their parameters keep the client's own default wait.
constexpr auto kCallWait = 120s;

const char* kDevices = R"({
  "simulators": [{"id": "SIM-1", "name": "iPhone 17", "version": "iOS 26.1", "platform": "ios", "booted": true}],
  "emulators": [{"id": "emulator-5554", "name": "Pixel 9", "version": "Android 16", "platform": "android", "booted": true}],
  "errors": ["The Android SDK is missing.", {"message": "an object"}, 3]
})";

// Records a failure for a missing response or one without a result, but still returns null so that
// the test goes on. A caller that reads members as strings has to check for an object first.
Json result_of(const std::optional<Json>& response) {
  if (!response) {
    ADD_FAILURE() << "no response";
    return Json();
  }
  EXPECT_TRUE(response->contains("result")) << response->dump();
  return response->value("result", Json());
}

// The device refusals tested here share one code, so the message is what tells them apart. A
// failed ASSERT leaves this helper alone; the calling test carries on with its next case.
void expect_device_error(const std::optional<Json>& response, const std::string& message) {
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->contains("error")) << response->dump();
  EXPECT_EQ((*response)["error"]["code"], -32060) << response->dump();
  EXPECT_EQ((*response)["error"]["message"], message) << response->dump();
}

TEST(DeviceMethods, ParameterErrorsStartNoBridge) {
  DeviceDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  TestClient client = daemon.client();
  // The platform is missing, unknown, or in the wrong case: names are matched exactly, so "IOS" is
  // refused although "ios" is accepted.
  const std::pair<const char*, Json> platform_cases[] = {
      {"device.open", {{"id", "SIM-1"}}},
      {"device.open", {{"platform", "tv"}, {"id", "SIM-1"}}},
      {"device.open", {{"platform", "IOS"}, {"id", "SIM-1"}}},
  };
  for (const auto& [method, params] : platform_cases) {
    expect_device_error(client.call(method, params), "platform must be ios or android");
  }
  // Null stands for leaving the id out. A string of 257 characters gets the same answer as an
  // empty one.
  for (const Json& id : {Json(), Json(""), Json(7), Json(std::string(257, 'x'))}) {
    Json params{{"platform", "ios"}};
    if (!id.is_null()) params["id"] = id;
    expect_device_error(client.call("device.open", params), "id is required");
  }
  expect_device_error(client.call("device.command", {{"argv", "snapshot"}}), "argv must be an array");
  expect_device_error(client.call("device.command", Json::object()), "argv must be an array");
  // An empty list is refused like one with a number in it, and with another message than an argv
  // that is no array at all.
  for (const Json& argv : {Json::array(), Json{"ls", 1}}) {
    expect_device_error(client.call("device.command", {{"argv", argv}}), "argv must contain device command strings");
  }
  // Neither a bridge process nor any text in its script file may exist, so each refusal above came
  // before the daemon set up the bridge.
  EXPECT_TRUE(daemon.bridges().empty());
  EXPECT_EQ(slurp(daemon.script()), "");
}

TEST(DeviceMethods, ConcurrentFirstListsStartOneBridgeAndAKilledOneIsReplaced) {
  DeviceDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  daemon.devices(kDevices);
  TestClient first = daemon.client("first");
  TestClient second = daemon.client("second");
  // send_request doesn't wait for the answer, so both requests are under way before either is
  // read. With call() the second would find a bridge already running and prove nothing.
  const uint64_t a = first.send_request("device.list");
  const uint64_t b = second.send_request("device.list");
  const Json expected = {
      {"devices", Json::parse(R"([
        {"id": "SIM-1", "name": "iPhone 17", "version": "iOS 26.1", "platform": "ios", "booted": true},
        {"id": "emulator-5554", "name": "Pixel 9", "version": "Android 16", "platform": "android", "booted": true}])")},
      {"errors", {"The Android SDK is missing."}},
  };
  EXPECT_EQ(result_of(first.wait_response(a, kCallWait)), expected);
  EXPECT_EQ(result_of(second.wait_response(b, kCallWait)), expected);
  const auto bridges = daemon.bridges();
  ASSERT_EQ(bridges.size(), 1u);
  // The file gets one line for each start and is never reset here, so the number of newlines is
  // the number of hubs started so far.
  auto hub_starts = [&] {
    const std::string starts = slurp(daemon.hub_dir() + "/starts.jsonl");
    return std::count(starts.begin(), starts.end(), '\n');
  };
  EXPECT_EQ(hub_starts(), 1);

  // Read before the kill, while the file still names the first hub. An empty file would give 0,
  // which the check below stops.
  const pid_t old_hub = static_cast<pid_t>(std::atol(slurp(daemon.state() + "/hub.pid").c_str()));
  ASSERT_GT(old_hub, 1);
  ASSERT_EQ(::kill(bridges[0], SIGKILL), 0);
  // Without this wait the next request could still meet the dying bridge.
  ASSERT_TRUE(eventually([&] { return process_ended(bridges[0]); }, 30s));

  EXPECT_EQ(result_of(first.call("device.list", Json::object(), kCallWait)), expected);
  const auto replaced = daemon.bridges();
  // A killed bridge that is still a zombie has an empty command line in /proc, so it isn't counted
  // beside its replacement.
  ASSERT_EQ(replaced.size(), 1u) << slurp(daemon.state() + "/device-bridge.log");
  EXPECT_NE(replaced[0], bridges[0]);
  EXPECT_EQ(hub_starts(), 2);
  // The new bridge stopped the hub the killed one left running.
  EXPECT_TRUE(eventually([&] { return process_ended(old_hub); }, 30s));
}

TEST(DeviceMethods, TwoOwnersOfOneWorktreeShareASessionUntilOneCloses) {
  DeviceDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  daemon.devices(kDevices);
  TestClient client = daemon.client();
  const Json open = {{"platform", "ios"}, {"id", "SIM-1"}, {"scope", "/home/dev/tree"}};
  // Opens the same device and scope for another owner; the copy keeps one owner from leaking into
  // the next call.
  auto open_for = [&](const char* owner) {
    Json params = open;
    params["owner"] = owner;
    return result_of(client.call("device.open", params, kCallWait));
  };
  Json opened_a = open_for("term-a");
  Json opened_b = open_for("chat:run-b");
  // A failed open yields null, and reading the token as a string below would throw on it.
  ASSERT_TRUE(opened_a.is_object());
  EXPECT_EQ(opened_a["device"]["session"], opened_b["device"]["session"]);
  EXPECT_EQ(opened_a["device"]["id"], "SIM-1");
  EXPECT_EQ(opened_a["device"]["name"], "iPhone 17");
  EXPECT_EQ(opened_a["node"], kNode22Bin + "/node");
  EXPECT_EQ(opened_a["agent_cli"],
            daemon.state() + "/tools/" + kToolVersion + "/node_modules/agent-device/bin/agent-device.mjs");
  EXPECT_TRUE(opened_a["port"].is_number_unsigned());
  EXPECT_EQ(opened_a["token"].get<std::string>().size(), 64u);
  // Compares the exact set of members, so adding one to the answer means changing this list too.
  std::set<std::string> keys;
  for (const auto& [key, value] : opened_a.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"agent_cli", "device", "node", "port", "token"}));

  Json ran = result_of(client.call("device.command", {{"owner", "term-a"}, {"argv", {"snapshot"}}, {"cwd", daemon.home()}},
                                   kCallWait));
  EXPECT_EQ(ran, (Json{{"stdout", "ran snapshot"}, {"stderr", "note: done"}, {"exitCode", 0},
                       {"platform", "ios"}, {"deviceId", "SIM-1"}}));
  // The client is the same one, but the request names no owner, and the session opened for term-a
  // isn't used in its place.
  expect_device_error(client.call("device.command", {{"argv", {"snapshot"}}}, kCallWait),
                      "Open a device with dev device open from this terminal or Chat before controlling it.");

  Json closed = result_of(client.call("device.close", {{"owner", "term-a"}}, kCallWait));
  EXPECT_EQ(closed, (Json{{"closed", true}, {"platform", "ios"}, {"deviceId", "SIM-1"}, {"shutdown", false}}));
  // The second owner closed nothing itself, so it is told who ended the session and which command
  // reopens this device, not that it never opened one.
  expect_device_error(client.call("device.command", {{"owner", "chat:run-b"}, {"argv", {"snapshot"}}}, kCallWait),
                      "This device session was closed from another terminal or Chat in this worktree. "
                      "Run dev device open platform=ios id=SIM-1 to continue.");
}

// A boot an earlier bridge left behind is shut down by the bridge the daemon
// starts for it; an empty or unreadable record starts nothing.
TEST(DeviceMethods, TheDaemonResumesReleasesOnlyWhenTheRecordHoldsSome) {
  // The log text that shows a resume; the second half of the test relies on its absence.
  const std::string resuming = "device releases: starting the device bridge";
  {
    // The record is written before the daemon starts, since it is read at startup. An idle time of
    // 0.01 minutes is 0.6 seconds, well within the wait for the shutdown.
    DeviceDaemon daemon({"QUILLMORET_DEVICE_IDLE_MINUTES=0.01"},
                        R"({"version":1,"sessions":[],"selections":{},)"
                        R"("booted":[{"platform":"ios","id":"SIM-1","name":"iPhone 17","bootedAt":1000}]})");
    ASSERT_TRUE(daemon.ready());
    daemon.devices(kDevices);
    EXPECT_TRUE(eventually([&] { return daemon.log().find(resuming) != std::string::npos; }, 30s)) << daemon.log();
    // The hub notes its requests as JSON text, so the search is for the exact member, without
    // spaces.
    EXPECT_TRUE(eventually([&] {
      return slurp(daemon.hub_dir() + "/requests.jsonl").find("\"url\":\"/api/devices/shutdown\"") != std::string::npos;
    }, 120s)) << slurp(daemon.state() + "/device-bridge.log");
    EXPECT_EQ(daemon.bridges().size(), 1u);
  }
  // No boots to release, text that isn't JSON, and valid JSON whose members have the wrong types.
  for (const char* leases : {R"({"version":1,"sessions":[],"selections":{},"booted":[]})", "{not json",
                             R"({"sessions":{"a":1},"booted":"x"})"}) {
    DeviceDaemon daemon({}, leases);
    ASSERT_TRUE(daemon.ready());
    // The check runs before the daemon reports ready.
    ASSERT_TRUE(eventually([&] { return daemon.log().find(" ready (daemon pid=") != std::string::npos; }, 30s));
    EXPECT_EQ(daemon.log().find(resuming), std::string::npos) << leases;
    EXPECT_TRUE(daemon.bridges().empty()) << leases;
  }
}

}  // namespace
}  // namespace qm::test
