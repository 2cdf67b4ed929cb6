// The DevTools pipe against a stand-in that sends what a real Chromium
// never does: error replies, junk, and messages at and over the size limit.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "browser_host/cdp.h"
#include "support/test_client.h"

namespace qm::browser {
namespace {

const std::string kFake = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser/fake_chromium.py";

std::string text_of(const CdpResult& r) { return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : ""; }
Json json_of(const CdpResult& r) { return std::holds_alternative<Json>(r) ? std::get<Json>(r) : Json("not a result"); }

class FakeChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    auto launched = launch_chromium(dir_.file("browser.log"), kFake, dir_.file("profile"), false);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ChromiumHandle>>(launched))
        << std::get<LaunchFailure>(launched).message;
    handle_ = std::get<std::shared_ptr<ChromiumHandle>>(launched);
  }
  // Messages near the 32 MiB limit take a debug build on a loaded machine many seconds to
  // write and read; the limit only bounds a fault.
  CdpResult send(const std::string& method, uint64_t limit = 120) {
    return send_cdp_command(*handle_, std::nullopt, method, Json::object(), limit);
  }
  test::TempDir dir_{"qcf"};
  std::shared_ptr<ChromiumHandle> handle_;
};

TEST_F(FakeChromium, RepliesThatARealBrowserDoesNotSend) {
  EXPECT_EQ(text_of(send("Test.errorWithMessage")), "Chromium: boom");
  EXPECT_EQ(text_of(send("Test.errorWithoutMessage")), "Chromium: command failed");
  EXPECT_EQ(json_of(send("Test.noResult")), Json(nullptr));
  // Empty and unparsable messages are skipped.
  EXPECT_EQ(json_of(send("Test.junkFirst")), (Json{{"after", "junk"}}));
  // A reply whose id can be read fails its command at once.
  EXPECT_EQ(text_of(send("Test.unreadable")).rfind("Chromium sent an unreadable reply: ", 0), 0u);
  // A reply after its caller gave up is dropped; the next command is unaffected.
  EXPECT_EQ(text_of(send("Test.late", 1)), "Chromium timed out running Test.late");
  EXPECT_EQ(json_of(send_cdp_command(*handle_, "s1", "Test.echo", Json{{"n", 7}}, 120)), (Json{{"n", 7}}));
  EXPECT_EQ(json_of(send("Test.largestMessage")), (Json{{"after", "largest"}}));
  EXPECT_FALSE(handle_->connection->stopped.load());
}

TEST_F(FakeChromium, AMessageOverTheLimitEndsTheConnection) {
  EXPECT_EQ(text_of(send("Test.oversizedMessage")), kBrowserDisconnectedText);
  EXPECT_TRUE(handle_->connection->stopped.load());
  EXPECT_EQ(text_of(send("Test.echo")), kBrowserStoppedText);
  // The stand-in was killed with its group and is reaped by the close.
  const pid_t pid = handle_->child->pid;
  close_chromium(*handle_);
  EXPECT_TRUE(handle_->child->reaped);
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST_F(FakeChromium, ACommandOverTheLimitIsRefusedAndEndsTheConnection) {
  Json params = Json::object();
  params["pad"] = std::string(kMaxCdpMessageBytes, 'x');
  EXPECT_EQ(text_of(send_cdp_command(*handle_, std::nullopt, "Test.echo", params, 20)),
            "Chromium command exceeds the size limit");
  EXPECT_TRUE(handle_->connection->stopped.load());
}

}  // namespace
}  // namespace qm::browser
