// The snapshot requests of a Mac end to end over the daemon's socket, on a
// real checkout made by the test.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/json.h"
#include "cloud_bridge/snapshot_support.h"
#include "support/test_client.h"

namespace qm {
namespace {

using cloud_bridge::test_support::run_git_here;
using cloud_bridge::test_support::write_file;
using test::TestClient;
using test::TestDaemon;
namespace fs = std::filesystem;

// Drives one daemon with two clients over its socket: mac-a registers a git checkout and mac-b
// does not. The requests follow the order a mirror needs, from register through capture, delta,
// manifest and read to acknowledge. The generation returned by the first capture is the thread
// through the later requests, so these steps can't be reordered. Replies pass through a helper
// that turns success or failure into one string, and the end of the test looks at the records on
// disk and at a capture that fails.
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";

// Folds a reply into one comparable string: a missing reply, the error's message, or "ok". An
// error must also carry code -32602; another code fails the test but still returns the message, so
// the caller's comparison runs too.
std::string outcome(const std::optional<Json>& response) {
  if (!response) return "no response";
  if (response->contains("error")) {
    EXPECT_EQ((*response)["error"]["code"], -32602);
    return (*response)["error"]["message"];
  }
  return "ok";
}

std::vector<std::string> paths_of(const Json& files) {
  std::vector<std::string> out;
  for (const Json& entry : files) out.push_back(entry["path"]);
  return out;
}

TEST(SnapshotMethods, CaptureManifestReadAndAckThroughTheDaemon) {
  test::TempDir files{"qmsm"};
  const std::string root = files.path() + "/work";
  fs::create_directories(root);
  run_git_here(root, {"init", "-q", "-b", "main"});
  write_file(root + "/README.md", "# readme\n");
  write_file(root + "/tool.sh", "#!/bin/sh\n", 0755);
  run_git_here(root, {"add", "README.md", "tool.sh"});
  run_git_here(root, {"commit", "-q", "-m", "base"});
  // Neither file is added to git. notes.txt must still be captured, while .env must turn up in
  // neither the files nor the ignored list.
  write_file(root + "/.env", "SECRET=1");
  write_file(root + "/notes.txt", "untracked but not ignored");

  TestDaemon daemon({"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + files.path() + "/outbox"});
  ASSERT_TRUE(daemon.ready());
  TestClient mac = daemon.client("mac-a");
  TestClient stranger = daemon.client("mac-b");
  ASSERT_EQ(outcome(mac.call("cloud.bridge.register", {{"workspace_id", kWorkspace},
                                                        {"root", root},
                                                        {"token", std::string(32, 't')},
                                                        {"device", "Studio"}})),
            "ok");
  const Json ws = {{"workspace_id", kWorkspace}};

  // Registration counts per client: mac-b is refused for a workspace that mac-a has just
  // registered. The refusal uses up no revision, as the capture that follows gets revision 1.
  EXPECT_EQ(outcome(stranger.call("cloud.bridge.capture", ws)), "This Mac has no mirror for the workspace");
  auto full = mac.call("cloud.bridge.capture", ws);
  ASSERT_EQ(outcome(full), "ok");
  const Json& snapshot = (*full)["result"];
  EXPECT_THAT(paths_of(snapshot["files"]), ::testing::ElementsAre("README.md", "notes.txt", "tool.sh"));
  EXPECT_EQ(snapshot["revision"], 1);
  EXPECT_EQ(snapshot["ignored"], Json::array());
  EXPECT_EQ(snapshot["files"][2]["executable"], true);
  const std::string generation = snapshot["generation"];

  // A delta from the generation the Mac has, with paths it asks for.
  write_file(root + "/notes.txt", "changed");
  Json params = ws;
  params["base"] = generation;
  // README.md is unchanged but comes back in "changed" because it is asked for; gone.txt doesn't
  // exist, so it comes back in "removed". notes.txt is listed without being asked for, since its
  // content differs from the base.
  params["paths"] = {"README.md", "gone.txt"};
  auto delta = mac.call("cloud.bridge.capture", params);
  ASSERT_EQ(outcome(delta), "ok");
  EXPECT_EQ((*delta)["result"]["base"], generation);
  EXPECT_THAT(paths_of((*delta)["result"]["changed"]), ::testing::ElementsAre("README.md", "notes.txt"));
  EXPECT_EQ((*delta)["result"]["removed"], Json::array({"gone.txt"}));
  // The count covers the whole new snapshot, three files, and not the two entries of the delta.
  EXPECT_EQ((*delta)["result"]["count"], 3);
  EXPECT_EQ((*delta)["result"]["revision"], 2);

  // The first generation, asked for by name.
  params = ws;
  params["generation"] = generation;
  auto saved = mac.call("cloud.bridge.manifest", params);
  ASSERT_EQ(outcome(saved), "ok");
  // The second capture has left the first manifest as it was, its revision 1 included.
  EXPECT_EQ((*saved)["result"], snapshot);
  EXPECT_EQ(outcome(mac.call("cloud.bridge.manifest", ws)), "Missing generation");

  params["digest"] = snapshot["files"][0]["digest"];
  auto read = mac.call("cloud.bridge.read", params);
  ASSERT_EQ(outcome(read), "ok");
  // params still names the first generation. The file's 9 bytes fit in one reply, so next_offset
  // equals its size.
  EXPECT_EQ((*read)["result"], (Json{{"data", encode_base64("# readme\n")}, {"next_offset", 9}}));

  // Registers again with the same values to learn the epoch, which the acknowledgement has to send
  // along.
  auto daemon_epoch = (*mac.call("cloud.bridge.register", {{"workspace_id", kWorkspace},
                                                           {"root", root},
                                                           {"token", std::string(32, 't')},
                                                           {"device", "Studio"}}))["result"]["epoch"];
  params = ws;
  params["generation"] = generation;
  params["epoch"] = daemon_epoch;
  // Revision 1 belongs to the first generation. The Mac acknowledges that one although revision 2
  // has been captured since.
  params["revision"] = 1;
  auto ack = mac.call("cloud.bridge.ack", params);
  ASSERT_EQ(outcome(ack), "ok");
  EXPECT_EQ((*ack)["result"], Json::object());
  // Read from disk instead of asked of the daemon, to show that the acknowledgement was stored.
  const Json records = parse_json_strict(test::slurp(files.path() + "/outbox/cloud-bridge/records.json")).value();
  const Json& mirror = records["workspaces"][kWorkspace]["mirrors"]["mac-a"];
  EXPECT_EQ(mirror["acknowledged"], generation);
  EXPECT_EQ(mirror["acknowledged_status"], "applied");

  // A name that is not UTF-8 fails the capture and the daemon serves on.
  write_file(root + "/bad-\xFF", "x");
  EXPECT_EQ(outcome(mac.call("cloud.bridge.capture", ws)), "Source filenames must be UTF-8");
  EXPECT_EQ(outcome(mac.call("cloud.bridge.manifest", params)), "ok");
}

}  // namespace
}  // namespace qm
