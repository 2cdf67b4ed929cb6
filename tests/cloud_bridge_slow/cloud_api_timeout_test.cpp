// A cloud API that never answers: curl's own 20 s limit ends the call.
#include <gtest/gtest.h>

#include <signal.h>

#include "cloud_bridge/cloud_api.h"
#include "support/cloud_api_stand_in.h"

namespace qm::cloud_bridge {
namespace {

TEST(CloudApiSlow, AStalledAnswerIsAPassingOutage) {
  ::signal(SIGPIPE, SIG_IGN);
  test::CloudApiStandIn api;
  api.respond({{"status", 200}, {"body", "{}"}, {"delay", 40}});
  auto r = call_cloud_api(Config{api.origin(), std::string(40, 'r')}, "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01", "GET",
                          "state", Json::object());
  EXPECT_EQ(r.ok() ? "answered" : r.error(), "Cloud workspace access is temporarily unavailable");
}

}  // namespace
}  // namespace qm::cloud_bridge
