// "open" of a desktop whose tools are missing, on a host of the built
// program whose PATH holds only the provisioning stand-ins: the computer
// answers in setup at once, and a provisioning that fails shows stage
// "error" with its text.
#include <gtest/gtest.h>

#include "computer_host/host_tools.h"
#include "support/computer_host_support.h"
#include "support/computer_stand_ins.h"

namespace qm::test {
namespace {

TEST(SetupPath, OpenWithToolsMissingThenAFailedProvisioning) {
  StandInBin bin;
  bin.shell_basics();
  for (const char* s : {"apt-get", "sudo", "id"}) bin.stand_in(s);
  TestComputerHost host({"PATH=" + bin.bin(), "QM_STAND_IN_LOG=" + bin.log_path(), "QM_STAND_IN_UID=1000",
                         "QM_STAND_IN_SUDO_REFUSE=1"});
  ASSERT_TRUE(host.ready());
  TempDir worktree("qcsw");
  Json opened = outcome(host.command({"open"}, worktree.path()));
  ASSERT_FALSE(opened.contains("failed")) << opened.dump();
  const std::string id = opened["computer_id"];
  EXPECT_EQ(opened["state"], "setup");
  EXPECT_EQ(opened["setup"]["stage"], "installing");
  EXPECT_EQ(opened["setup"]["message"], "Installing the desktop tools on " + computer::host_display_name() +
                                            " (TigerVNC, Openbox, xterm, ffmpeg). The first time takes a minute or two.");
  EXPECT_EQ(opened["generation"], 1);
  EXPECT_EQ(opened["viewer"]["computer_id"], id);

  const std::string refused =
      "Could not install the Linux desktop tools. Desktop dependency failed: Installing the desktop tools needs root "
      "or passwordless sudo. Ask an administrator to run: sudo apt-get install tigervnc-standalone-server openbox "
      "dbus-x11 xauth x11-xserver-utils ffmpeg xterm\n";
  Json status;
  ASSERT_TRUE(eventually(
      [&] {
        status = outcome(host.command({"status", "--id", id}, worktree.path()));
        return status["setup"].is_object() && status["setup"]["stage"] == "error";
      },
      std::chrono::seconds(120)))
      << status.dump();
  EXPECT_EQ(status["state"], "setup");
  EXPECT_EQ(status["setup"]["message"], refused);
  const Json saved = Json::parse(slurp(host.computer_home() + "/sessions/" + id + "/session.json"));
  EXPECT_EQ(saved["setup"]["stage"], "error");
  // Commands that need the desktop say why they cannot run.
  EXPECT_EQ(outcome(host.command({"record", "start", "--id", id}, worktree.path()))["failed"],
            "Computer setup is pending (error): " + refused);
  Json stopped = outcome(host.command({"stop", "--id", id}, worktree.path()));
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["setup"], nullptr);
  EXPECT_EQ(bin.log(), "sudo -n true\n");
}

}  // namespace
}  // namespace qm::test
