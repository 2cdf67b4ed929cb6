// The bridge program ends a transport child that outlives its request's
// time, and reaps it.
#include <signal.h>

#include <gtest/gtest.h>

#include "remote_dev_cli/system_script_support.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

TEST(SystemScriptBridge, TransportChildIsKilledAndReapedAfterItsTime) {
  ScriptHome home;
  FakeApp& app = home.app("a");
  const std::string slow = home.file("slow-transport");
  write_text(slow, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 1000\n", 0700);
  // local status allows 30 seconds, so the child is killed after 50.
  auto run = home.run({"local", "status"}, {"QUILLMORET_DEV_RPC_TRANSPORT=" + slow}, "", 120s);
  EXPECT_EQ(run.status, 75);
  EXPECT_EQ(run.err, "error: bridge transport failed\n");
  const std::string pid = slurp(slow + ".pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the transport child is gone";
  (void)app;
}

}  // namespace
}  // namespace qm::test
