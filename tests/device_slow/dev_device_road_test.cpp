// `dev device` typed into a real bash terminal of the daemon: the daemon's
// device bridge on Node 22 with the stand-in hub and automation program,
// and a test client playing the app that owns the terminal and answers its
// viewer requests.
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "device_slow/device_support.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// A whole round trip runs here: text is typed into a daemon-owned bash, the command it starts asks
// the app for a viewer, and the test, connected as that app, answers while it collects the
// terminal's output. type_dev does this for one command and returns the printed text and exit
// status. The test opens a device, takes the session name out of the reply, and checks that a
// later snapshot runs with that same session before it closes the device.
const std::string kViewerTab = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

class DevDeviceRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready());
    daemon_.devices(R"({"simulators": [{"id": "SIM-1", "name": "iPhone 17", "version": "iOS 26.1",)"
                    R"( "platform": "ios", "booted": true}], "emulators": []})");
    // The commands are typed with this path, so the built program runs under the name dev.
    ASSERT_EQ(::symlink(binary_path().c_str(), dev_path().c_str()), 0);
    app_ = std::make_unique<TestClient>(daemon_.client("app-1"));
    auto created = app_->call("terminal/create", {{"shell", "/bin/bash"}});
    ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "");
    terminal_id_ = (*created)["result"]["terminalId"];
  }
  std::string dev_path() const { return links_.file("dev"); }

  // Types `dev words` into the terminal, answers each viewer request the
  // app is sent with `answer` and gives what the command printed and its
  // status; the requests go to `seen`.
  std::pair<std::string, std::string> type_dev(const std::string& words, const Json& answer, std::vector<Json>* seen) {
    // Numbering the runs gives each command its own markers, so late output of an earlier one
    // cannot be mistaken for the current result.
    const std::string n = std::to_string(++runs_);
    const std::string start = "start" + n + "\n";
    const std::string marker = "status" + n + "=";
    // Both markers are split in the typed line, so only the output holds
    // them whole; what the command printed lies between them.
    const std::string line = "echo \"sta\"\"rt" + n + "\"; " + dev_path() + " " + words + "; echo \"stat\"\"us" + n +
                             "=$?\"\n";
    auto wrote = app_->call("terminal/write", {{"terminalId", terminal_id_}, {"data", encode_base64(line)}});
    EXPECT_TRUE(wrote && wrote->contains("result"));
    std::string printed;
    // The terminal ends lines with \r\n, and the start marker, which includes its newline, would
    // not be found unless the \r were removed.
    auto cleaned = [&] {
      std::string text;
      for (char c : printed) {
        if (c != '\r') text += c;
      }
      return text;
    };
    const bool ended = eventually(
        [&] {
          // No check needs a test/none note; the call gives the other notifications up to 50 ms to
          // arrive before they are taken.
          app_->wait_notification("test/none", 50ms);
          for (const auto& note : app_->take_notifications("terminal/control")) {
            seen->push_back(note["params"]);
            Json reply = {{"ok", true}, {"result", answer}, {"request_id", note["params"]["request_id"]}};
            // The answer has to go out inside this loop: the command waits for it before it prints
            // its result, so waiting for the end marker first would never finish.
            app_->call("terminal/controlResult", reply);
          }
          for (const auto& note : app_->take_notifications("terminal/output")) {
            printed += *decode_base64(note["params"]["data"].get<std::string>());
          }
          const std::string text = cleaned();
          const auto at = text.rfind(marker);
          // The newline after the marker is required too, or a chunk that breaks off right behind
          // "status1=" would give an empty or partial status.
          return at != std::string::npos && text.find('\n', at) != std::string::npos;
        },
        180s);
    EXPECT_TRUE(ended) << printed << slurp(daemon_.state() + "/device-bridge.log");
    const std::string text = cleaned();
    const auto from = text.find(start);
    const auto at = text.rfind(marker);
    // With a marker missing, the whole text comes back with an empty status, so the caller's
    // comparison with "0" fails and shows the text.
    if (from == std::string::npos || at == std::string::npos || at < from) return {text, ""};
    // For "start1\nhello\nstatus1=0\n", from is 0 and at is 13. The output is the 6 characters
    // from 7, "hello\n"; the status starts at 21 and ends before the newline at 22, which leaves
    // "0".
    return {text.substr(from + start.size(), at - from - start.size()),
            text.substr(at + marker.size(), text.find('\n', at) - at - marker.size())};
  }

  TempDir links_{"qmvl"};
  TempDir records_{"qmvr"};
  // Has to stay below records_, whose path it uses while being built. Destruction runs the other
  // way, so the app's client goes first, then the daemon, then the folders.
  DeviceDaemon daemon_{{"QM_FAKE_AGENT_RECORD=" + records_.file("agent.jsonl")}};
  std::unique_ptr<TestClient> app_;
  std::string terminal_id_;
  int runs_ = 0;
};

TEST_F(DevDeviceRoad, OpenDriveAndCloseADeviceFromATerminal) {
  std::vector<Json> seen;
  auto [out, status] = type_dev("device open platform=ios id=SIM-1 --focus", {{"browser_id", kViewerTab}}, &seen);
  ASSERT_EQ(status, "0") << out;
  const auto opened = parse_json_strict(out);
  ASSERT_TRUE(opened) << out;
  EXPECT_EQ((*opened)["device_id"], "SIM-1");
  EXPECT_EQ((*opened)["platform"], "ios");
  EXPECT_EQ((*opened)["browser_id"], kViewerTab);
  const std::string agent_cli =
      daemon_.state() + "/tools/" + kToolVersion + "/node_modules/agent-device/bin/agent-device.mjs";
  const std::string command = (*opened)["agent_device_command"];
  const std::string prefix = "'" + kNode22Bin + "/node' '" + agent_cli + "' <command> --platform ios --udid 'SIM-1' --session '";
  ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
  // The prefix ends with an opening quote and the command with the closing one; the extra 1 takes
  // that last quote off.
  const std::string session = command.substr(prefix.size(), command.size() - prefix.size() - 1);
  EXPECT_FALSE(session.empty());

  ASSERT_EQ(seen.size(), 1u);
  const Json& viewer = seen[0];
  EXPECT_EQ(viewer["action"], "device_open");
  EXPECT_EQ(viewer["terminal_id"], terminal_id_);
  EXPECT_EQ(viewer["device_id"], "SIM-1");
  EXPECT_EQ(viewer["device_name"], "iPhone 17");
  EXPECT_EQ(viewer["focus"], true);
  EXPECT_TRUE(viewer["port"].is_number_unsigned());
  EXPECT_EQ(viewer["token"].get<std::string>().size(), 64u);

  // The automation program runs with the session's pinned target flags.
  seen.clear();
  // No viewer request is expected for a snapshot, so the null answer stays unused, and the check
  // that seen is empty confirms it.
  std::tie(out, status) = type_dev("device snapshot -i", nullptr, &seen);
  EXPECT_EQ(status, "0") << out;
  EXPECT_EQ(out, "ran snapshot\nnote: done\n");
  EXPECT_TRUE(seen.empty());
  std::vector<Json> snapshots;
  const std::string records = slurp(records_.file("agent.jsonl"));
  // Walks the lines by their newlines: in "a\nb\n" at is 0, then 2, then 4, where no newline is
  // left and the loop ends. Text without a final newline is not read.
  for (size_t at = 0, end; (end = records.find('\n', at)) != std::string::npos; at = end + 1) {
    auto record = parse_json_strict(records.substr(at, end - at));
    if (record && (*record)["argv"][0] == "snapshot") snapshots.push_back((*record)["argv"]);
  }
  // The user typed only "snapshot -i"; the platform, device and session were added on the way, and
  // the session must equal the one cut from the open reply.
  EXPECT_EQ(snapshots,
            (std::vector<Json>{{"snapshot", "-i", "--platform", "ios", "--udid", "SIM-1", "--session", session}}))
      << records;

  std::tie(out, status) = type_dev("device close", {{"viewer_closed", true}}, &seen);
  EXPECT_EQ(status, "0") << out;
  EXPECT_EQ(out, "{\"closed\":true,\"shutdown\":false,\"viewer_closed\":true}\n");
  // The list was empty before this command, so the one entry belongs to the close.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["action"], "device_close");
  EXPECT_EQ(seen[0]["terminal_id"], terminal_id_);
}

}  // namespace
}  // namespace qm::test
