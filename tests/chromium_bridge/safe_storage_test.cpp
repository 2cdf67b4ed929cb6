/*
 * Checks how the Safe Storage key gets into the Keychain, which service name it is kept under, and
 * how a probe child decides the storage that init reports. The first two tests send prepare to a
 * bridge host whose Keychain contents, call results or bundle path they set through control. The
 * runner test starts ordinary programs straight from the test process. The last three have the
 * host launch its own executable as the probe, steer that child through QM_BRIDGE_HOST_PREPARE,
 * and read the outcome from the host's journal and log.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "chromium_bridge/bridge_host.h"
#include "chromium_bridge/runtime/safe_storage.h"

namespace qm::chromium_bridge::test {
namespace {

namespace fs = std::filesystem;

const char* const kProbeTimedOut =
    "[Chromium] Safe Storage startup probe timed out; continuing with session-only storage.";
const char* const kSessionOnlyLog =
    "[Chromium] macOS Keychain Safe Storage is unavailable; using private session-only browser storage.";

Json item(const std::string& service, const std::string& data) {
  return {{"service", service}, {"account", "Chromium"}, {"label", service}, {"data", qm::encode_base64(data)}};
}

// Matches from the start of the line, so the prefix "[Chromium" takes in both "[Chromium]" and
// "[Chromium Safe Storage]" lines.
std::vector<std::string> log_lines(BridgeHost& host, const std::string& prefix) {
  std::vector<std::string> found;
  const Json log = host.control({{"op", "log"}});
  for (const auto& line : log["lines"]) {
    if (line.get<std::string>().starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Data that does not decode becomes "?", which equals no expected key, so the comparison fails.
std::string bytes_of(const Json& stored) { return qm::decode_base64(stored["data"].get<std::string>()).value_or("?"); }

TEST(ChromiumSafeStorage, InProcessPreparationAgainstTheKeychain) {
  const std::string kBranded = "Quillmoret.dev";
  const std::string kLegacy = "Chromium Safe Storage";
  struct Case {
    const char* label;
    std::vector<Json> items;
    // Forced outcomes for named system calls, set before prepare runs; a script with times 1 is
    // spent on the first call, so a later read sees the stored items.
    std::vector<Json> scripts;
    // 0 when a usable key is in place afterwards, 1 when prepare gave up.
    int result;
    // Compared whole and in order, so an empty list also demands silence: a failing random source
    // gives 1 without a line.
    std::vector<std::string> log;
    // The branded item's bytes afterwards: "-" none, "*" a new random key.
    std::string branded;
  };
  // Empty data means different things by name: an empty legacy item counts as absent and a new key
  // is made, while an empty branded one is an error and stays. The racing duplicate traces as
  // first read -25300, add refused because the item exists, next read finds "theirs", result 0.
  const std::vector<Case> cases{
      {"branded present", {item(kBranded, "existing-key")}, {}, 0, {}, "existing-key"},
      {"legacy copied", {item(kLegacy, "legacy-key-bytes")}, {}, 0, {}, "legacy-key-bytes"},
      {"neither", {}, {}, 0, {}, "*"},
      {"empty legacy", {item(kLegacy, "")}, {}, 0, {}, "*"},
      {"empty branded", {item(kBranded, "")}, {}, 1,
       {"[Chromium Safe Storage] Branded key is unavailable (OSStatus=0)."}, ""},  // left as it is
      {"locked", {}, {{{"call", "SecItemCopyMatching"}, {"status", -25308}}}, 1,
       {"[Chromium Safe Storage] Branded key is unavailable (OSStatus=-25308)."}, "-"},
      {"not data", {item(kBranded, "existing-key")}, {{{"call", "SecItemCopyMatching"}, {"result", "string"}}}, 1,
       {"[Chromium Safe Storage] Branded key is unavailable (OSStatus=-26275)."}, "existing-key"},
      {"no result", {}, {{{"call", "SecItemCopyMatching"}, {"result", "none"}}}, 1,
       {"[Chromium Safe Storage] Branded key is unavailable (OSStatus=-26275)."}, "-"},
      {"add fails", {}, {{{"call", "SecItemAdd"}, {"status", -34018}}}, 1,
       {"[Chromium Safe Storage] Could not create the branded key (OSStatus=-34018)."}, "-"},
      // Another process added the key between the read and the add: the
      // duplicate is accepted, verified and left as it is.
      {"duplicate of a racing add", {item(kBranded, "theirs")},
       {{{"call", "SecItemCopyMatching"}, {"status", -25300}, {"times", 1}}}, 0, {}, "theirs"},
      {"duplicate that cannot be read", {}, {{{"call", "SecItemAdd"}, {"status", -25299}}}, 1,
       {"[Chromium Safe Storage] Could not verify the branded key (OSStatus=-25300)."}, "-"},
      {"random source fails", {}, {{{"call", "SecRandomCopyBytes"}, {"status", -1}}}, 1, {}, "-"},
      {"interaction switch fails", {item(kBranded, "existing-key")},
       {{{"call", "SecKeychainSetUserInteractionAllowed"}, {"status", -61}}}, 1, {}, "existing-key"},
  };
  for (const Case& c : cases) {
    // A new host for each case, so neither items nor scripts carry over to the next.
    BridgeHost host;
    if (!c.items.empty()) host.control({{"op", "keychain"}, {"items", c.items}});
    for (Json script : c.scripts) {
      script["op"] = "script";
      host.control(script);
    }
    EXPECT_EQ(host.send("prepare")["value"], c.result) << c.label;
    EXPECT_EQ(log_lines(host, "[Chromium"), c.log) << c.label;
    const Json held = host.control({{"op", "keychain"}});
    const auto branded = std::find_if(held["items"].begin(), held["items"].end(),
                                      [&](const Json& i) { return i["service"] == kBranded; });
    if (c.branded == "-") {
      EXPECT_EQ(branded, held["items"].end()) << c.label;
      continue;
    }
    ASSERT_NE(branded, held["items"].end()) << c.label;
    EXPECT_EQ((*branded)["account"], "Chromium") << c.label;
    if (c.branded == "*") {
      const std::string key = bytes_of(*branded);
      // The key is itself base64 text: 16 random bytes fill 6 groups of 4 characters, so 24 bytes
      // are stored. bytes_of strips the JSON layer, and the decode below strips the key's own.
      EXPECT_EQ(key.size(), 24u) << c.label;
      EXPECT_EQ(qm::decode_base64(key).value_or("").size(), 16u) << c.label;
      const auto adds = host.calls("SecItemAdd");
      ASSERT_EQ(adds.size(), 1u) << c.label;
      EXPECT_EQ(adds[0]["label"], kBranded) << c.label;
      EXPECT_EQ(adds[0]["accessible"], "after-first-unlock") << c.label;
      EXPECT_EQ(adds[0]["context"]["interaction_not_allowed"], true) << c.label;
      // A second run finds the key and adds nothing.
      EXPECT_EQ(host.send("prepare")["value"], 0) << c.label;
      EXPECT_EQ(host.calls("SecItemAdd").size(), 1u) << c.label;
      const Json again = host.control({{"op", "keychain"}});
      // With a legacy item present the list has two entries; "Chromium Safe Storage" sorts before
      // "Quillmoret.dev", so the branded key is last either way.
      EXPECT_EQ(bytes_of(again["items"].back()), key) << c.label;  // items in (service, account) order
    } else {
      EXPECT_EQ(bytes_of(*branded), c.branded) << c.label;
    }
    if (std::string(c.label) == "branded present") {
      EXPECT_TRUE(host.calls("SecItemAdd").empty());
      const auto reads = host.calls("SecItemCopyMatching");
      // A single read means the legacy item is not looked up once the branded key is found.
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0]["skip_authentication_ui"], true);
      EXPECT_EQ(reads[0]["context"]["interaction_not_allowed"], true);
      EXPECT_EQ(host.calls("SecKeychainSetUserInteractionAllowed")[0]["allowed"], false);
    }
  }
}

// A name from the file is taken when it is ASCII text of 1 to 21 bytes; the other shapes tried
// here fall back to the built-in name. The non-ASCII case is just 11 bytes long, so its characters
// and not its length rule it out.
TEST(ChromiumSafeStorage, ServiceNameFromThePackagedVersionFile) {
  struct Case {
    const char* label;
    std::optional<std::string> file;
    std::string service;
  };
  const std::string k21(21, 'a');
  for (const Case& c : {
           Case{"no file", std::nullopt, "Quillmoret.dev"},
           Case{"malformed", "{\"packaging\": {\"safe_storage_service\": \"Bad\"", "Quillmoret.dev"},
           Case{"21 bytes", "{\"packaging\": {\"safe_storage_service\": \"" + k21 + "\"}}", k21},
           Case{"22 bytes", "{\"packaging\": {\"safe_storage_service\": \"" + k21 + "b\"}}", "Quillmoret.dev"},
           Case{"empty", "{\"packaging\": {\"safe_storage_service\": \"\"}}", "Quillmoret.dev"},
           Case{"non-ASCII", "{\"packaging\": {\"safe_storage_service\": \"Quillm\u00f8ret\"}}", "Quillmoret.dev"},
           Case{"not a text", "{\"packaging\": {\"safe_storage_service\": 7}}", "Quillmoret.dev"},
           Case{"packaging not an object", "{\"packaging\": \"x\"}", "Quillmoret.dev"},
       }) {
    qm::test::TempDir dir("qmss");
    const std::string bundle = dir.path() + "/Host.app";
    // Without a file the bundle directory is not created either, so the path given to the host
    // leads nowhere.
    if (c.file) {
      fs::create_directories(bundle + "/Contents/Resources/Chromium");
      std::ofstream(bundle + "/Contents/Resources/Chromium/cef_version.json") << *c.file;
    }
    BridgeHost host;
    host.control({{"op", "bundle"}, {"path", bundle}});
    EXPECT_EQ(host.send("constants")["resolved"], c.service) << c.label;
    EXPECT_EQ(host.send("constants")["service"], "Quillmoret.dev") << c.label;
    if (c.service != "Quillmoret.dev") {
      ASSERT_EQ(host.send("prepare")["value"], 0) << c.label;
      const Json held = host.control({{"op", "keychain"}})["items"];
      ASSERT_EQ(held.size(), 1u) << c.label;
      EXPECT_EQ(held[0]["service"], c.service) << c.label;
      EXPECT_EQ(held[0]["label"], c.service) << c.label;
    }
  }
}

// The probe runner with ordinary programs: exit statuses pass through, a
// signal, a failed start and refused arguments give 1, and a child that
// outlives the timeout is killed and still reaped.
TEST(ChromiumSafeStorage, ProbeRunnerStatusesAndRefusals) {
  auto sh = [](const std::string& script, double timeout) {
    qm::platform::Ref<NSURL> url = qm::platform::Ref<NSURL>::adopt(NSURL::file_url("/bin/sh", false));
    return QuillmoretChromiumRunSafeStorageProbe(url.get(), {"-c", script}, timeout);
  };
  EXPECT_EQ(sh("exit 0", 5), 0);
  EXPECT_EQ(sh("exit 3", 5), 3);
  // The read meets the end of input at once and the script goes on to 4; on an inherited terminal
  // it would wait for a line.
  EXPECT_EQ(sh("read line; exit 4", 5), 4);  // standard input is the null device
  EXPECT_EQ(sh("kill -TERM $$", 5), 1);
  // The script alone would give 0, so the 1 shows that a timeout of 0, and 10.5 below, is refused.
  EXPECT_EQ(sh("exit 0", 0), 1);
  EXPECT_EQ(sh("exit 0", 10.5), 1);
  qm::platform::Ref<NSURL> relative = qm::platform::Ref<NSURL>::adopt(NSURL::file_url("bin/sh", false));
  EXPECT_EQ(QuillmoretChromiumRunSafeStorageProbe(relative.get(), {"-c", "exit 0"}, 5), 1);
  EXPECT_EQ(QuillmoretChromiumRunSafeStorageProbe(nullptr, {}, 5), 1);
  qm::platform::Ref<NSURL> missing = qm::platform::Ref<NSURL>::adopt(NSURL::file_url("/nonexistent/probe", false));
  EXPECT_EQ(QuillmoretChromiumRunSafeStorageProbe(missing.get(), {}, 5), 1);
  // exec makes the sleep take over the shell's process, so the kill ends it directly instead of
  // leaving an orphaned sleep behind.
  EXPECT_EQ(sh("exec sleep 60", 0.2), 1);
}

class ProbeChildTest : public ::testing::Test {
 protected:
  // The probe's child as the journal names it.
  static std::optional<Json> ended(BridgeHost& host) {
    // Empty until the journal records an end, which lets tests poll it; with several ends the last
    // one counts.
    const auto ends = host.calls("NSTask.terminated");
    return ends.empty() ? std::nullopt : std::optional<Json>(ends.back());
  }
  qm::test::TempDir dir_{"qmss"};
};

TEST_F(ProbeChildTest, ExitStatusesOfTheProbeDecideTheStorage) {
  struct Case {
    const char* prepare;
    int result;
  };
  // An empty setting lets the child finish with status 0, and init returns 1 without the
  // session-only notice; status 3 makes init return 3 with it. The hanging probe below also leads
  // to 3, so there the number is init's own code and not a passed-on exit status.
  for (const Case& c : {Case{"", 1}, Case{"exit:3", 3}}) {
    BridgeHost host({}, {{"QM_BRIDGE_HOST_PREPARE", c.prepare}});
    host.bootstrap();
    EXPECT_EQ(host.send("init " + dir_.path() + "/cache-" + c.prepare)["value"], c.result) << c.prepare;
    const auto launches = host.calls("NSTask.launch");
    ASSERT_EQ(launches.size(), 1u) << c.prepare;
    EXPECT_EQ(launches[0]["executable"], fs::canonical(QM_CHROMIUM_BRIDGE_HOST).string());
    EXPECT_EQ(launches[0]["arguments"], Json::array({"--prepare-chromium-safe-storage"}));
    const auto lines = host.control({{"op", "log"}})["lines"];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kSessionOnlyLog), c.result == 3 ? 1 : 0) << c.prepare;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kProbeTimedOut), 0) << c.prepare;
  }
}

TEST_F(ProbeChildTest, AHangingProbeIsKilledAtItsDeadlineAndReaped) {
  BridgeHost host({}, {{"QM_BRIDGE_HOST_PREPARE", "sleep:60"}});
  host.bootstrap();
  EXPECT_EQ(host.send("init " + dir_.path() + "/cache")["value"], 3);
  // On a loaded machine the 5 s wait may give up first; the probe still logs.
  EXPECT_TRUE(qm::test::eventually([&] { return log_lines(host, kProbeTimedOut).size() == 1; },
                                   std::chrono::seconds(30)));
  EXPECT_EQ(log_lines(host, kSessionOnlyLog).size(), 1u);
  const auto launches = host.calls("NSTask.launch");
  ASSERT_EQ(launches.size(), 1u);
  // A killed child keeps its /proc entry as a zombie until its parent waits for it, so the
  // vanishing of this path proves the reaping.
  const std::string proc = "/proc/" + std::to_string(launches[0]["pid"].get<int>());
  // Killed and reaped: its end is recorded and no zombie stays behind.
  ASSERT_TRUE(qm::test::eventually([&] { return ended(host).has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ((*ended(host))["reason"], "uncaught-signal");
  EXPECT_EQ((*ended(host))["status"], SIGKILL);
  EXPECT_TRUE(qm::test::eventually([&] { return !fs::exists(proc); }, std::chrono::seconds(30)));
}

TEST_F(ProbeChildTest, AnEarlyProbeIsReusedWithoutWaitingAcrossRestarts) {
  BridgeHost host({}, {{"QM_BRIDGE_HOST_PREPARE", ""}});
  host.bootstrap();
  host.send("begin_prepare");
  host.send("begin_prepare");
  // The early job has to be done before init is sent, else the group wait could still find work
  // pending and the check below would depend on timing.
  ASSERT_TRUE(qm::test::eventually([&] { return ended(host).has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ((*ended(host))["status"], 0);
  // The job stores its status and leaves its group right after the child
  // has ended.
  ASSERT_TRUE(qm::test::eventually([&] { return !host.calls("dispatch_group_leave").empty(); },
                                   std::chrono::seconds(30)));
  for (int round = 0; round < 2; ++round) {
    // The early launch is already in the journal; clearing it lets the counts below cover this
    // round alone.
    host.control({{"op", "journal"}, {"clear", true}});
    ASSERT_EQ(host.send("init " + dir_.path() + "/cache")["value"], 1) << round;
    const auto waits = host.calls("dispatch_group_wait");
    ASSERT_EQ(waits.size(), 1u) << round;
    EXPECT_EQ(waits[0]["pending"], false) << round;
    EXPECT_TRUE(host.calls("NSTask.launch").empty()) << round;
    // Shutting down lets the second round start again in the same process, where init must reuse
    // the stored status too.
    EXPECT_EQ(host.send("shutdown")["value"], true) << round;
  }
}

}  // namespace
}  // namespace qm::chromium_bridge::test
