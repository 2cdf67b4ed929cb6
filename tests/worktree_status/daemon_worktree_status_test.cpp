// The worktree status service behind a real daemon: its change notifications
// reach the subscribed client's connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/test_client.h"

namespace qm::test {
namespace {

// Gives the raw status of std::system, where 0 means that the whole command line succeeded.
int sh(const std::string& command) { return std::system(command.c_str()); }

TEST(DaemonWorktreeStatus, SubscriberReceivesChangesOverItsConnection) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  const std::string repo = daemon.home() + "/repo";
  // The identity is passed on the command line so that commits work on a machine without any git
  // configuration.
  const std::string git = "git -C " + repo + " -c user.name=t -c user.email=t@e ";
  ASSERT_EQ(sh("git init -q -b main " + repo), 0);
  std::ofstream(repo + "/a.txt") << "one\n";
  ASSERT_EQ(sh(git + "add a.txt && " + git + "commit -qm first"), 0);

  TestClient app = daemon.client("app");
  // The subscription must be answered before the file changes, so that the edit below comes after
  // the state the client was given.
  auto sub = app.call("git/worktreeStatusSubscribe", {{"repo", repo}}, std::chrono::seconds(60));
  ASSERT_TRUE(sub && sub->contains("result")) << (sub ? sub->dump() : "no answer");

  std::ofstream(repo + "/a.txt") << "one\ntwo\nthree\n";
  // Only a file was edited and no hint was sent, so the daemon has to notice the change itself.
  auto note = app.wait_notification("git/worktreeStatusChanged", std::chrono::seconds(90));
  ASSERT_TRUE(note) << "no git/worktreeStatusChanged";
  EXPECT_EQ((*note)["params"]["repo"], repo);
}

}  // namespace
}  // namespace qm::test
