// The setup path of "open" with real X servers: a host whose PATH holds the
// provisioning stand-ins installs the desktop tools in the background (the
// stand-in apt-get links the real Xvnc, Openbox and xauth) and then opens the
// desktop; two opens install once; a stop during provisioning discards the
// open that finishes later.
#include <fstream>

#include <gtest/gtest.h>

#include "support/computer_host_support.h"
#include "support/computer_stand_ins.h"
#include "support/rfb_support.h"

namespace qm::test {
namespace {

class SetupDesktopTest : public ::testing::Test {
 protected:
  DisplayTestLock displays_;
  TempDir worktree_{"qsdw"};
  StandInBin bin_;

  void SetUp() override {
    bin_.shell_basics();
    for (const char* s : {"apt-get", "sudo", "id"}) bin_.stand_in(s);
  }
  // A host that provisions with the stand-ins; installs wait for the gate file.
  std::vector<std::string> host_env() const {
    return {"PATH=" + bin_.bin(), "QM_STAND_IN_LOG=" + bin_.log_path(), "QM_STAND_IN_APT_GATE=" + bin_.file("gate")};
  }
  void open_gate() const { std::ofstream(bin_.file("gate")) << ""; }
  Json command(TestComputerHost& host, const std::vector<std::string>& argv) {
    return outcome(host.command(argv, worktree_.path()));
  }
  Json open_in_setup(TestComputerHost& host) {
    Json opened = command(host, {"open"});
    EXPECT_EQ(opened["state"], "setup") << opened.dump();
    EXPECT_EQ(opened["setup"]["stage"], "installing");
    return opened;
  }
};

TEST_F(SetupDesktopTest, TwoOpensInstallOnceThenRun) {
  TestComputerHost host(host_env());
  ASSERT_TRUE(host.ready());
  const std::string a = open_in_setup(host)["computer_id"];
  // The first install waits at the gate, so the tools are still missing.
  ASSERT_TRUE(eventually([&] { return bin_.log().find("apt-get install") != std::string::npos; },
                         std::chrono::seconds(60)));
  const std::string b = open_in_setup(host)["computer_id"];
  open_gate();
  for (const auto& id : {a, b}) {
    Json status;
    ASSERT_TRUE(eventually(
        [&] {
          status = command(host, {"status", "--id", id});
          return status["state"] == "running";
        },
        std::chrono::seconds(120)))
        << status.dump();
    EXPECT_EQ(status["setup"], nullptr);
    EXPECT_EQ(status["width"], 1440);
    EXPECT_TRUE(status["display"].is_string());
    EXPECT_GE(status["frame_number"], 1);
  }
  const std::string log = bin_.log();
  EXPECT_EQ(log.find("apt-get installed"), log.rfind("apt-get installed")) << log;
  for (const auto& id : {a, b}) EXPECT_EQ(command(host, {"stop", "--id", id})["state"], "stopped");
  EXPECT_TRUE(child_processes(host.process().pid()).empty());
}

TEST_F(SetupDesktopTest, StopDuringProvisioningDiscardsTheOpen) {
  TestComputerHost host(host_env());
  ASSERT_TRUE(host.ready());
  const std::string id = open_in_setup(host)["computer_id"];
  const std::string dir = host.computer_home() + "/sessions/" + id;
  ASSERT_TRUE(eventually([&] { return bin_.log().find("apt-get install") != std::string::npos; },
                         std::chrono::seconds(60)));
  Json stopped = command(host, {"stop", "--id", id});
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["generation"], 2);
  open_gate();
  // The X server of the late open starts (its log fills), then is ended.
  ASSERT_TRUE(eventually([&] { return !slurp(dir + "/desktop.log").empty(); }, std::chrono::seconds(120)));
  EXPECT_TRUE(eventually([&] { return child_processes(host.process().pid()).empty(); }, std::chrono::seconds(60)));
  Json status = command(host, {"status", "--id", id});
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["generation"], 2);
  EXPECT_EQ(status["display"], nullptr);
  EXPECT_EQ(status["frame_number"], 0);
}

}  // namespace
}  // namespace qm::test
