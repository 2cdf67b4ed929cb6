#include "cloud_bridge/cloud_api.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <future>
#include <string>

#include "base/log.h"
#include "support/cloud_api_stand_in.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::cloud_bridge {
namespace {

using test::CloudApiStandIn;

// 44 characters, inside the accepted range of 32 to 128, and with an underscore and a hyphen, so
// calls using it also show that both are allowed.
const std::string kToken = "rt_0123456789abcdefghijklmnopqrstuvwxyz-ABCD";
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";

class CloudApiTest : public ::testing::Test {
 protected:
  // Writing to a pipe or socket whose reader has gone raises SIGPIPE, which ends the process by
  // default. Ignored, the write fails with EPIPE instead, and one broken call cannot stop the
  // whole test run.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  Config config() const { return Config{api.origin(), kToken}; }
  TextResult<Json> get_state() const { return call_cloud_api(config(), kWorkspace, "GET", "state", Json::object()); }

  CloudApiStandIn api;
};

TEST(CloudApiOrigin, AcceptsOnlyHttpsOriginsAndLoopbackHttp) {
  const char* kHttps = "Cloud sharing requires HTTPS";
  const char* kOrigin = "Expected a cloud API origin";
  const char* kAddress = "Invalid cloud API address";
  struct Case {
    const char* origin;
    const char* error;  // null: accepted
  } cases[] = {
      {"https://cloud.example", nullptr},
      {"https://cloud.example/", nullptr},
      {"https://cloud.example:8443", nullptr},
      {"HTTPS://Cloud.Example", nullptr},
      {"http://localhost:1234", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://[::1]:9", nullptr},
      {"http://cloud.example", kHttps},
      {"http://127.0.0.2:80", kHttps},
      {"http://localhost.cloud.example", kHttps},
      {"ftp://cloud.example", kHttps},
      {"https://cloud.example/api", kOrigin},
      {"https://cloud.example//", kOrigin},
      {"https://cloud.example/?a=1", kOrigin},
      {"https://cloud.example?a=1", kOrigin},
      {"https://cloud.example#part", kOrigin},
      {"https:cloud.example", kOrigin},
      {"https://", kOrigin},
      {"", kAddress},
      {"cloud.example", kAddress},
      {"://cloud.example", kAddress},
      {"https://cloud example", kAddress},
      {"https://cloud.example:99999", kAddress},
      {"https://cloud.example:80x", kAddress},
  };
  for (const auto& c : cases) {
    auto error = validate_cloud_api_origin(c.origin);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, which is when error holds
      // a value to dereference.
      EXPECT_FALSE(error) << c.origin << ": " << *error;
    } else {
      // An origin accepted by mistake shows up as "accepted" in the failure message, with no empty
      // optional being read.
      EXPECT_EQ(error.value_or("accepted"), c.error) << c.origin;
    }
  }
}

TEST(CloudApiOrigin, UrlsUseTheCanonicalWorkspaceIdAndOneSlash) {
  const Config plain{"https://cloud.example", kToken};
  const Config slashed{"https://cloud.example/", kToken};
  const std::string expected = "https://cloud.example/v1/cloud-bridge/runtime/" + kWorkspace + "/state";
  EXPECT_EQ(cloud_api_url(plain, kWorkspace, "state").value(), expected);
  EXPECT_EQ(cloud_api_url(slashed, kWorkspace, "state").value(), expected);
  // Upper case without hyphens and the form in braces both come out as the lower-case hyphenated
  // id, so one workspace has one URL however its id was written.
  EXPECT_EQ(cloud_api_url(plain, "0C1F4A527A434A8E9A4B2F7F1B9D0A01", "state").value(), expected);
  EXPECT_EQ(cloud_api_url(plain, "{0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01}", "state").value(), expected);
  EXPECT_EQ(cloud_api_url(plain, "not-a-uuid", "state").error(), "Invalid shared workspace");
  EXPECT_EQ(call_cloud_api(plain, "not-a-uuid", "GET", "state", Json::object()).error(), "Invalid shared workspace");
}

TEST(CloudApiOrigin, ConfigValuesAreJsonStrings) {
  EXPECT_EQ(quote_curl_config_value("plain").value(), "\"plain\"");
  // The quote and the backslash each gain a backslash, so five characters become nine with the
  // outer quotes.
  EXPECT_EQ(quote_curl_config_value("a\"b\\c").value(), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_curl_config_value("line\nbreak\x01").value(), "\"line\\nbreak\\u0001\"");
  EXPECT_EQ(quote_curl_config_value("/path/ünï").value(), "\"/path/ünï\"");
  // The byte 0xff cannot occur in UTF-8. Such a value is refused, not altered.
  EXPECT_FALSE(quote_curl_config_value("bad \xff byte").ok());
}

TEST(CloudApiOrigin, TokensAreCheckedOnEveryCall) {
  // Lengths 31 and 129 lie just outside the range. The tokens ending in a dot and a space are 32
  // long, so only the character check can refuse them.
  for (const std::string& token : {std::string(31, 'a'), std::string(129, 'a'), std::string(31, 'a') + ".",
                                  std::string(31, 'a') + " ", std::string()}) {
    EXPECT_FALSE(is_valid_runtime_token(token)) << token;
    auto r = call_cloud_api(Config{"https://cloud.example", token}, kWorkspace, "GET", "state", Json::object());
    EXPECT_EQ(r.error(), "Invalid scoped runtime credential");
  }
  EXPECT_TRUE(is_valid_runtime_token(std::string(32, 'a')));
  EXPECT_TRUE(is_valid_runtime_token(std::string(128, 'Z')));
  EXPECT_EQ(call_cloud_api(Config{"http://cloud.example", kToken}, kWorkspace, "GET", "state", Json::object()).error(),
            "Cloud sharing requires HTTPS");
}

TEST_F(CloudApiTest, SendsTheFixedCommandLineAndTheTokenOnlyInItsConfiguration) {
  test::TempDir record("qmcurl");
  test::ScopedEnv env;
  env.set("PATH", test::recording_curl_dir() + ":" + std::string(std::getenv("PATH")));
  env.set("QM_CURL_RECORD_DIR", record.path());
  api.respond({{"status", 200}, {"body", R"({"host_id":"abc"})"}});

  auto answer = call_cloud_api(config(), kWorkspace, "POST", "ticket", Json::object());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), Json({{"host_id", "abc"}}));
  const std::string url = api.origin() + "/v1/cloud-bridge/runtime/" + kWorkspace + "/ticket";
  std::string argv;
  for (const char* word : {"--config", "-", "--silent", "--fail", "--write-out", "\n%{http_code}", "--max-time", "20",
                           "--connect-timeout", "10"}) {
    argv += word;
    // Each argument ends in a NUL, so the line feed inside the --write-out value cannot be taken
    // for a separator. Appending the literal "\0" would add nothing.
    argv += '\0';
  }
  EXPECT_EQ(test::slurp(record.file("argv")), argv);
  // "--config -" makes curl read its options from standard input, which is how the URL and token
  // stay out of the arguments. The text is compared whole, so a new option or another order fails
  // here.
  EXPECT_EQ(test::slurp(record.file("config")),
            "url = \"" + url + "\"\nrequest = \"POST\"\nheader = \"Authorization: Bearer " + kToken +
                "\"\nheader = \"Content-Type: application/json\"\ndata = \"{}\"\n");

  ASSERT_TRUE(get_state().ok());
  EXPECT_EQ(test::slurp(record.file("config")).find("data ="), std::string::npos);

  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/v1/cloud-bridge/runtime/" + kWorkspace + "/ticket");
  EXPECT_EQ(seen[0]["authorization"], "Bearer " + kToken);
  EXPECT_EQ(seen[0]["content_type"], "application/json");
  EXPECT_EQ(seen[0]["body"], "{}");
  EXPECT_EQ(seen[1]["method"], "GET");
  EXPECT_EQ(seen[1]["body"], nullptr);
}

// With --fail, curl exits with an error for the 4xx and 5xx cases, and the status it wrote out
// picks the message: 401, 403 and 404 mean access is gone, 500 and 502 an outage. The 200 cases
// fail on the body, where a repeated key counts as invalid too.
TEST_F(CloudApiTest, MapsHttpFailuresAndBadBodies) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  } cases[] = {
      {401, "{}", "cloud_access_revoked: cloud workspace access was revoked"},
      {403, "{}", "cloud_access_revoked: cloud workspace access was revoked"},
      {404, "", "cloud_access_revoked: cloud workspace access was revoked"},
      {500, "{}", "Cloud workspace access is temporarily unavailable"},
      {502, "", "Cloud workspace access is temporarily unavailable"},
      {200, "not json", "Invalid cloud access response"},
      {200, "", "Invalid cloud access response"},
      {200, "{\"a\":1,\"a\":2}", "Invalid cloud access response"},
  };
  for (const auto& c : cases) {
    api.respond({{"status", c.status}, {"body", c.body}});
    EXPECT_EQ(get_state().error(), c.error) << c.status << " " << c.body;
  }
  // The status code is not examined once curl succeeded.
  api.respond({{"status", 201}, {"body", "[1]"}});
  EXPECT_EQ(get_state().value(), Json::array({1}));
}

TEST_F(CloudApiTest, AcceptsTwoMebibytesOfOutputAndNotAByteMore) {
  // The output is the body, a line feed and the three digits of the status.
  api.respond({{"status", 200}, {"json_string_of", kCloudApiOutputLimit - 4}});
  auto answer = get_state();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // With limit L the body is L-4 bytes, and the line feed and status bring the output to exactly
  // L. The decoded string is two shorter than the body, for its quotes. The next body, L-3, gives
  // L+1 and is refused.
  EXPECT_EQ(answer.value().get<std::string>().size(), kCloudApiOutputLimit - 6);
  api.respond({{"status", 200}, {"json_string_of", kCloudApiOutputLimit - 3}});
  EXPECT_EQ(get_state().error(), "Cloud access response exceeded its limit");
}

TEST_F(CloudApiTest, ARefusedConnectionIsAPassingOutage) {
  // Nothing normally listens on port 1, so curl gets no HTTP status at all. That must read as an
  // outage, not as revoked access.
  Config closed{"http://127.0.0.1:1", kToken};
  EXPECT_EQ(call_cloud_api(closed, kWorkspace, "GET", "state", Json::object()).error(),
            "Cloud workspace access is temporarily unavailable");
}

TEST_F(CloudApiTest, WithoutCurlTheStartFailureIsTheError) {
  test::TempDir empty("qmnocurl");
  // PATH is one empty folder, so starting curl fails with ENOENT, and that system text is returned
  // in place of the outage message.
  test::ScopedEnv env("PATH", empty.path().c_str());
  EXPECT_EQ(get_state().error(), os_error_text(ENOENT));
}

// While a request is in flight, no process's command line holds the token.
TEST_F(CloudApiTest, NoChildCommandLineHoldsTheToken) {
  test::TempDir record("qmcurl");
  test::ScopedEnv env;
  env.set("PATH", test::recording_curl_dir() + ":" + std::string(std::getenv("PATH")));
  env.set("QM_CURL_RECORD_DIR", record.path());
  api.respond({{"status", 200}, {"body", "{}"}, {"delay", 2}});
  // Without launch::async the call could be deferred until get(), and the wait below would never
  // see a request. The delayed response keeps curl running during the scan.
  auto pending = std::async(std::launch::async, [&] { return get_state(); });
  ASSERT_TRUE(test::eventually([&] { return !api.requests().empty(); }));
  size_t scanned = 0;
  DIR* proc = ::opendir("/proc");
  ASSERT_NE(proc, nullptr);
  while (dirent* entry = ::readdir(proc)) {
    const std::string cmdline = test::slurp("/proc/" + std::string(entry->d_name) + "/cmdline");
    // Kernel threads have an empty command line and are not counted.
    if (cmdline.empty()) continue;
    ++scanned;
    EXPECT_EQ(cmdline.find(kToken), std::string::npos) << entry->d_name;
    EXPECT_EQ(cmdline.find("Bearer"), std::string::npos) << entry->d_name;
  }
  ::closedir(proc);
  // Guards against a scan that read almost nothing and so passed without checking anything.
  EXPECT_GT(scanned, 3u);
  EXPECT_TRUE(pending.get().ok());
}

}  // namespace
}  // namespace qm::cloud_bridge
