// Reading and writing JSON as the system serialiser does for the bridge.
#include "platform/json_serialization.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::platform {
namespace {

TEST(JsonSerialization, ReadsContainersKeepsTheLastRepeatedKeyAndWritesCompactly) {
  struct Case {
    std::string text;
    const char* read;  // nullptr: refused
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the first case fails if integers
  // pass through floating point. Its keys also come back sorted. The long case nests 600 arrays:
  // well formed, but refused for its depth.
  const Case cases[] = {
      {"{\"id\":9007199254740993,\"a\":[1,2]}", "{\"a\":[1,2],\"id\":9007199254740993}"},
      {" [true , null] ", "[true,null]"},
      {"{\"m\":\"a\",\"m\":\"b\"}", "{\"m\":\"b\"}"},
      {"\"text\"", nullptr},
      {"12", nullptr},
      {"{\"a\":1} x", nullptr},
      {"{\"a\":\"\xff\"}", nullptr},
      {"", nullptr},
      {std::string(600, '[') + std::string(600, ']'), nullptr},
  };
  for (const Case& c : cases) {
    const auto value = json_object_with_data(c.text.data(), c.text.size());
    if (!c.read) {
      EXPECT_FALSE(value) << c.text.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(data_with_json_object(*value), c.read);
  }
  // The length 8 covers the text exactly, since the reader is given a size and not a terminated
  // string.
  EXPECT_TRUE(json_object_with_data("{\"id\":1}", 8)->at("id").is_number_integer());
  EXPECT_FALSE(json_object_with_data(nullptr, 4));
}

}  // namespace
}  // namespace qm::platform
