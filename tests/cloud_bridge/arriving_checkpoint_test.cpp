// Where a presentation.put request's checkpoint begins, told from the first
// bytes of the request while the rest still arrives.
#include <gtest/gtest.h>

#include "cloud_bridge/shared/presentations.h"

namespace qm::cloud_bridge {
namespace {

TEST(ArrivingCheckpoint, FoundOnlyInAPutWhoseMethodComesFirst) {
  const std::string put = R"({"id":1,"jsonrpc":"2.0","method":"cloud.bridge.presentation.put","params":)";
  struct Case {
    std::string head;
    ArrivingCheckpoint expected;  // when found: at the head's last `{`
  } cases[] = {
      {put + R"({"epoch":7,"presentation":{"p":"xx)", ArrivingCheckpoint::kFound},
      {put + R"( { "a" : [1, {"presentation": 2}, "]}\"" ], "presentation" :  {)", ArrivingCheckpoint::kFound},
      {R"( {"x":{"method":"y"},"method" : "cloud.bridge.presentation.put", "params":{"presentation":{)",
       ArrivingCheckpoint::kFound},
      // Not yet told: cut inside a key, a value, a skipped container.
      {put + R"({"epoch":7,"presenta)", ArrivingCheckpoint::kNotYet},
      {put + R"({"epoch":7,"presentation":)", ArrivingCheckpoint::kNotYet},
      {put + R"({"a":{"b":[1,"}",)", ArrivingCheckpoint::kNotYet},
      {R"({"id":1,"meth)", ArrivingCheckpoint::kNotYet},
      {"", ArrivingCheckpoint::kNotYet},
      // No such request, or not laid out so.
      {R"({"id":1,"method":"cloud.bridge.presentation.get","params":{"presentation":{)", ArrivingCheckpoint::kNone},
      {R"({"id":1,"params":{"presentation":{"p":1}},"method":"cloud.bridge.presentation.put"})",
       ArrivingCheckpoint::kNone},
      {put + R"({"presentation":[1,2]})", ArrivingCheckpoint::kNone},
      {put + R"({"epoch":7})", ArrivingCheckpoint::kNone},
      {put + "[]", ArrivingCheckpoint::kNone},
      {"[1,2]", ArrivingCheckpoint::kNone},
      {put + R"({"a":")" + std::string(70000, 'a') + R"(","presentation":{)", ArrivingCheckpoint::kNone},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    EXPECT_EQ(find_arriving_checkpoint(c.head, &at), c.expected) << c.head.substr(0, 120);
    if (c.expected == ArrivingCheckpoint::kFound) {
      EXPECT_EQ(at, c.head.rfind('{')) << c.head;
    }
  }
}

}  // namespace
}  // namespace qm::cloud_bridge
