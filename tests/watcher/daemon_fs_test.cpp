// The fs/ methods and fs/changed through a running daemon.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/test_client.h"
#include "watcher_fixture.h"

namespace qm::watcher::testing {
namespace {

// One notification can carry several events, so the whole list is searched for an entry where both
// type and path match.
bool notification_has(const Json& n, const std::string& type, const std::string& path) {
  for (const auto& e : n["params"]["events"]) {
    if (e["type"] == type && e["path"] == path) return true;
  }
  return false;
}

TEST(DaemonFs, FilesRoundTripAndChangesReachTheWatchingClient) {
  test::TestDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.read_log();
  auto client = daemon.client("fs-client");
  test::TempDir folder("qmdfs");
  // The file is written before the watch exists, so later touches count as "modified" rather than
  // "created".
  const std::string file = folder.file("note.txt");

  auto written = client.call("fs/writeFile", {{"path", file}, {"content", encode_base64("hello")}});
  ASSERT_TRUE(written);
  // The count is of decoded bytes: "hello" is 5, its base64 form 8.
  EXPECT_EQ((*written)["result"]["bytesWritten"], 5) << *written;
  auto read = client.call("fs/readFile", {{"path", file}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["result"]["content"], encode_base64("hello")) << *read;
  auto missing = client.call("fs/stat", {{"path", folder.file("none")}});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"]["code"], -32001) << *missing;

  auto watched = client.call("fs/watch", {{"path", folder.path()}, {"recursive", true}});
  ASSERT_TRUE(watched);
  ASSERT_TRUE((*watched)["result"]["watchId"].is_string()) << *watched;
  // The watch is installed after the answer: write until a change arrives.
  EXPECT_TRUE(test::eventually([&] {
    touch(file);
    // Each try waits at most 200 ms and may come back empty, so n is tested before use; the next
    // try then touches the file again.
    auto n = client.wait_notification("fs/changed", std::chrono::milliseconds(200));
    return n && notification_has(*n, "modified", file);
  }));

  // Uses the id handed out by fs/watch, not the path. Success is answered with an empty object.
  auto unwatched = client.call("fs/unwatch", {{"watchId", (*watched)["result"]["watchId"]}});
  ASSERT_TRUE(unwatched);
  EXPECT_EQ((*unwatched)["result"], Json::object());
}

}  // namespace
}  // namespace qm::watcher::testing
