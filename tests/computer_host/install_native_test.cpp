// install native through the host's dispatcher: the driver archive fetched
// by the real curl from the stand-in HTTPS release host (its test CA given
// to curl through CURL_CA_BUNDLE), checked and unpacked by the real tar.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "computer_host/backend/desktop_tools.h"
#include "computer_host/command.h"
#include "computer_host/native/install_driver.h"
#include "support/release_host.h"
#include "support/scoped_env.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;

// Drives `install native` through the command dispatcher with a temporary home, then inspects the
// returned outcome and the files left under the runtime directory. SetUp clears both driver
// settings through env_, so values in the developer's own environment cannot decide a result. Each
// test then arranges either a driver file already in place or a URL and digest, and calls
// install(). The tests go from the cases that must not download to real transfers, where failed
// attempts share one runtime directory with the final successful one.
class InstallNativeTest : public ::testing::Test {
 protected:
  test::TempDir home_{"qinn"};
  ComputerHostState state_;
  test::ScopedEnv env_;

  void SetUp() override {
    state_.home = home_.file("computer");
    env_.unset(kCuaDriverUrlVariable);
    env_.unset(kCuaDriverSha256Variable);
  }
  JsonOutcome install() { return run_computer_command(state_, {{"argv", {"install", "native"}}}); }
  std::string runtime() const { return state_.home + "/runtime"; }
  std::string driver() const { return runtime() + "/cua-driver"; }
  // The early return matters because directory_iterator throws when the directory does not exist,
  // which is the state before an install has created it. An empty result therefore means either no
  // runtime directory or no leftover download entries in it.
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    if (!fs::exists(runtime())) return out;
    for (const auto& e : fs::directory_iterator(runtime())) {
      if (e.path().filename().string().starts_with("download-")) out.push_back(e.path());
    }
    return out;
  }
  void configure(const std::string& url, const std::string& sha) {
    env_.set(kCuaDriverUrlVariable, url);
    env_.set(kCuaDriverSha256Variable, sha);
  }
};

// A success yields a fixed text instead of throwing from std::get, so a test that expected an
// error fails with a readable message.
std::string error_of(const JsonOutcome& r) { return r.index() == 1 ? std::get<1>(r) : "(succeeded)"; }

TEST_F(InstallNativeTest, DriverAlreadyThereNeedsNoDownload) {
  fs::create_directories(runtime());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // install() looks for it. Its content is plain text and it is not made executable: being present
  // is enough for this path.
  std::ofstream(driver()) << "driver";
  // The address could not be reached: nothing is asked of it.
  configure("https://127.0.0.1:1/none.tar.gz", std::string(64, 'a'));
  auto r = install();
  ASSERT_EQ(r.index(), 0u) << error_of(r);
  // The whole object is compared, so an existing driver must be reported without the version and
  // next keys that a fresh download adds.
  EXPECT_EQ(std::get<0>(r), Json({{"installed", true}, {"path", driver()}}));
}

TEST_F(InstallNativeTest, NotConfiguredDownloadsNothing) {
  const std::string digest(64, 'a');
  // nullopt leaves a variable unset, while "" sets it to an empty value; both count as not
  // configured. The last three rows keep a well-formed URL and spoil only the digest: 64 uppercase
  // letters, 63 characters, and 64 characters ending in g, which is not a hex digit.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"https://127.0.0.1:1/a.tar.gz", std::nullopt},
      {std::nullopt, digest},
      {"", digest},
      {"https://127.0.0.1:1/a.tar.gz", std::string(64, 'A')},
      {"https://127.0.0.1:1/a.tar.gz", std::string(63, 'a')},
      {"https://127.0.0.1:1/a.tar.gz", std::string(63, 'a') + "g"},
  };
  for (const auto& [url, sha] : cases) {
    // Both variables are set or unset on each pass, because env_ would otherwise carry the
    // previous row's value into this one.
    if (url) env_.set(kCuaDriverUrlVariable, *url); else env_.unset(kCuaDriverUrlVariable);
    if (sha) env_.set(kCuaDriverSha256Variable, *sha); else env_.unset(kCuaDriverSha256Variable);
    EXPECT_EQ(error_of(install()), kCuaDriverNotConfigured) << url.value_or("-") << " " << sha.value_or("-");
    // The settings must be refused before the runtime directory is created, so a rejected install
    // leaves no trace on disk.
    EXPECT_FALSE(fs::exists(runtime()));
  }
}

TEST_F(InstallNativeTest, DownloadsChecksAndUnpacks) {
  test::ReleaseHost host;
  ASSERT_TRUE(host.ready());
  env_.set("CURL_CA_BUNDLE", host.ca());
  test::TempDir tree("qint");
  fs::create_directories(tree.file("cua-driver-rs-0.38.0-linux-x86_64"));
  test::ReleaseHost::write_program(tree.file("cua-driver-rs-0.38.0-linux-x86_64/cua-driver"), "echo driver");
  std::ofstream(tree.file("README")) << "no driver here";
  // The string returned by pack is used below as the archive's expected SHA-256.
  const std::string good = host.pack("good.tar.gz", tree.path(), {"cua-driver-rs-0.38.0-linux-x86_64"});
  const std::string empty = host.pack("empty.tar.gz", tree.path(), {"README"});

  struct Case {
    std::string name;
    std::string url;
    std::string sha;
    std::string error;  // a prefix, then a part further on (curl's own line follows its progress meter)
    std::string part = "";
  };
  // The mismatch row gives good.tar.gz the digest of empty.tar.gz, so the digest is well formed
  // and gets past the configuration check, and only the comparison with the downloaded bytes can
  // fail. The last row uses a matching digest, so it reaches unpacking and fails there.
  const std::vector<Case> failures = {
      {"digest mismatch", host.origin() + "good.tar.gz", empty, "Cua Driver download failed SHA-256 verification"},
      {"plain http", "http://" + host.host() + "/good.tar.gz", good, "Desktop dependency failed: ",
       "curl: (1) Protocol \"http\""},
      {"missing file", host.origin() + "absent.tar.gz", good, "Desktop dependency failed: ", "curl: (22)"},
      {"no driver in the archive", host.origin() + "empty.tar.gz", empty,
       "Verified Cua archive did not contain the expected executable"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    configure(c.url, c.sha);
    const std::string error = error_of(install());
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // Rows without a part search for an empty string, which is found at position 0, so this check
    // passes for them.
    EXPECT_NE(error.find(c.part), std::string::npos) << error;
    // This also protects the next row: a driver left behind would make install() succeed at once
    // without downloading.
    EXPECT_FALSE(fs::exists(driver()));
    EXPECT_TRUE(downloads().empty());
  }
  EXPECT_TRUE(fs::exists(runtime() + "/README"));  // the verified archive's files stay

  configure(host.origin() + "good.tar.gz", good);
  auto r = install();
  ASSERT_EQ(r.index(), 0u) << error_of(r);
  // The archive holds the driver one directory down, yet the reported path lies directly in the
  // runtime directory. The version equals the number in the archive's directory name.
  EXPECT_EQ(std::get<0>(r), Json({{"installed", true},
                                  {"path", driver()},
                                  {"version", "0.38.0"},
                                  {"next", "Open a computer; grant CuaDriver Accessibility and Screen Recording when "
                                           "macOS asks."}}));
  EXPECT_TRUE(fs::is_regular_file(driver()));
  EXPECT_TRUE(downloads().empty());
  // The mask drops the set-id and sticky bits, then the rest must be exactly read, write and
  // execute for the owner, with nothing for group or others.
  EXPECT_EQ((fs::status(runtime()).permissions() & fs::perms::all), fs::perms::owner_all);
  const Json doctor = computer_doctor_report(state_.home);
  EXPECT_EQ(doctor["native_installed"], true);
  EXPECT_EQ(doctor["native_driver"], driver());
}

}  // namespace
}  // namespace qm::computer
