// A screen that stays locked after the app unlocked it: `dev computer`
// polls its status for 12 s, then answers the last status.
#include <gtest/gtest.h>

#include "support/dev_computer_harness.h"

namespace qm::test {
namespace {

TEST(DevComputerUnlockWait, AScreenStillLockedAfterTheWaitGivesTheLastStatus) {
  DevComputerHarness h;
  ASSERT_TRUE(h.ready());
  const Json locked = {{"computer_id", "c7"},
                       {"state", "setup"},
                       {"setup", {{"stage", "locked"}, {"message", "Locked."}}},
                       {"viewer", {{"computer_id", "c7"}, {"port", 1}, {"token", "t"}}}};
  Json last = locked;
  last.erase("viewer");
  last["frame_number"] = 9;
  h.host_answers({{{"result", locked}}, {{"result", last}}});
  auto run = h.run({"open"}, [](const Json& p) {
    if (p["action"] == "computer_unlock") return app_ok({{"unlocked", true}});
    return app_refuses("The Mac shows no viewers now");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  Json expected = last;
  expected["unlock"] = {{"unlocked", true}, {"message", nullptr}};
  expected["presentation_error"] = "The Mac shows no viewers now";
  EXPECT_EQ(run.out, expected.dump(2) + "\n");
  ASSERT_EQ(run.controls.size(), 2u);
  EXPECT_EQ(run.controls[0]["action"], "computer_unlock");
  // One poll a second within the wait: the first answer, then several looks.
  auto seen = h.host_params();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_LE(seen.size(), 14u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i]["argv"], Json({"status", "--id", "c7"})) << i;
}

}  // namespace
}  // namespace qm::test
