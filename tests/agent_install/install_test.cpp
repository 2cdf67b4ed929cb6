/*
 * Tests the agent installer from its rules up to the daemon call. First come the checks of origin,
 * version, URL and checksum, then the search for system tools and the running of one step. The
 * InstallTest fixture serves packed releases from a local HTTPS host and installs them into a
 * temporary HOME. Its tests hold to one rule: whatever fails, the programs installed before stay
 * in place and nothing staged is left in bin. The last test goes through a running daemon and its
 * error codes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_install/install.h"
#include "support/release_host.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::agent_install {
namespace {

namespace fs = std::filesystem;

// Has the right form, 64 lowercase hex digits, so it passes the request rules and fails later, at
// the comparison with the download.
const std::string kZeroSum(64, '0');

// The origin fixes where releases may come from; the request is then tested for version, URL and
// checksum in that order.
TEST(ReleaseRequest, OriginAndRules) {
  for (const char* good : {"https://releases.example.invalid/", "https://127.0.0.1:8443/", "https://a-b.c:1/"}) {
    EXPECT_TRUE(parse_release_origin(good)) << good;
  }
  // An origin is a lowercase https scheme, a host, an optional port from 1 to 65535 and a closing
  // slash, with no user name and no further path.
  for (const char* bad : {"http://h/", "https://h", "https://h/x/", "https:///", "https://h:0/", "https://h:65536/",
                          "https://h:/", "https://-h/", "https://h..i/", "https://user@h/", "https://h:80:1/",
                          "https://h h/", "HTTPS://h/"}) {
    EXPECT_FALSE(parse_release_origin(bad)) << bad;
  }
  const ReleaseOrigin origin = *parse_release_origin("https://rel.example.invalid:8443/");
  // The port belongs to the host text, which is why the refusal message below names it too.
  EXPECT_EQ(origin.host, "rel.example.invalid:8443");
  const std::string base = "https://rel.example.invalid:8443/agent/r.tar.gz";
  const std::string sum(64, 'a');
  const char* version_message = "Quillmoret release version is invalid";
  const std::string url_message = "Quillmoret releases can only be installed from rel.example.invalid:8443";
  const char* sum_message = "Quillmoret release checksum is invalid";
  struct Case {
    AgentInstallRequest request;
    std::optional<std::string> refusal;
  };
  // Lengths are tested on both sides of the limit. The base URL has 47 bytes, so 2001 more make
  // 2048 and pass, and one more fails; a version may have 64 characters but not 65. "8443.evil"
  // shows that a URL has to match the origin up to its slash. Blanks and control characters beyond
  // ASCII are refused as well. The last case breaks all three rules and must get the version
  // message.
  const Case cases[] = {
      {{"1.2.3-beta.1+build", base, sum}, std::nullopt},
      {{"1.2 3", base, sum}, version_message},
      {{"1_2", base, sum}, version_message},
      {{"", base, sum}, version_message},
      {{std::string(65, '1'), base, sum}, version_message},
      {{std::string(64, '1'), base, sum}, std::nullopt},
      {{"1", "http://rel.example.invalid:8443/agent/r.tar.gz", sum}, url_message},
      {{"1", "https://other.example.invalid/agent/r.tar.gz", sum}, url_message},
      {{"1", "https://rel.example.invalid:8443.evil/r", sum}, url_message},
      {{"1", base + " x", sum}, url_message},
      {{"1", base + "\tx", sum}, url_message},
      {{"1", base + "\x01", sum}, url_message},
      {{"1", base + "\xc2\x85", sum}, url_message},
      {{"1", base + "\xe2\x80\x83", sum}, url_message},
      {{"1", base + std::string(2049 - base.size(), 'a'), sum}, url_message},
      {{"1", base + std::string(2048 - base.size(), 'a'), sum}, std::nullopt},
      {{"1", base, std::string(64, 'A')}, sum_message},
      {{"1", base, std::string(63, 'a')}, sum_message},
      {{"1", base, std::string(63, 'a') + "g"}, sum_message},
      {{"bad version", "http://x", "bad"}, version_message},  // rules are tested in order
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(validate_release_request(cases[i].request, origin), cases[i].refusal) << "case " << i;
  }
}

TEST(InstallerTools, SystemProgramsAndEnvironment) {
  test::TempDir dir("qmtools");
  fs::create_directories(dir.file("a"));
  fs::create_directories(dir.file("b"));
  fs::create_directories(dir.file("a/tar"));  // a folder is not a program
  fs::create_symlink("/usr/bin/tar", dir.file("b/tar"));
  // The folders are searched in order, and the directory named tar in the first must not end the
  // search. Index 0 of the result is the path, index 1 the message.
  auto found = find_system_program("tar", {dir.file("a"), dir.file("b")});
  ASSERT_EQ(found.index(), 0u);
  EXPECT_EQ(std::get<0>(found), dir.file("b/tar"));
  auto missing = find_system_program("curl", {dir.file("a"), dir.file("b")});
  ASSERT_EQ(missing.index(), 1u);
  EXPECT_EQ(std::get<1>(missing), "This host has no curl");
  // Without a folder list the system folders are used.
  EXPECT_EQ(std::get<0>(find_system_program("sh")), "/usr/bin/sh");

  // Home, certificate and proxy settings pass through. PATH is replaced by a fixed one, and
  // LD_PRELOAD and the API key are dropped, so the tools that are run do not get them.
  EnvironmentMap env = installer_environment({{"HOME", "/h"}, {"PATH", "/evil"}, {"SSL_CERT_FILE", "/ca"},
                                              {"https_proxy", "p"}, {"LD_PRELOAD", "x"}, {"OPENAI_API_KEY", "k"}});
  EXPECT_EQ(env, (EnvironmentMap{{"HOME", "/h"}, {"PATH", "/usr/bin:/bin"}, {"SSL_CERT_FILE", "/ca"}, {"https_proxy", "p"}}));

  // The error text is trimmed, and the byte \xff, which is not valid UTF-8, becomes the three
  // bytes of the replacement character U+FFFD.
  StepOutcome failing = run_installer_step("/bin/sh", {"-c", "echo '  why \xff ' >&2; exit 3"}, "/", env, 5);
  EXPECT_FALSE(failing.ok());
  EXPECT_EQ(failing.failure, "/bin/sh failed (exit status: 3): why \xef\xbf\xbd");
  // The shell kills itself before it writes anything; the message keeps its colon and blank with
  // nothing after them.
  StepOutcome killed = run_installer_step("/bin/sh", {"-c", "kill -9 $$"}, "/", env, 5);
  EXPECT_EQ(killed.failure, "/bin/sh failed (signal: 9): ");
}

// Gives a test a release host of its own and an empty HOME to install into. The install helper
// runs the real steps, and `folders` replaces the places where the tools are looked for.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body, so a host that did not start does not show up
    // as a wrong install.
    ASSERT_TRUE(host_.ready());
    // Debian's wget does not read SSL_CERT_FILE: the HOME it runs with names the CA.
    std::ofstream(home_.file(".wgetrc")) << "ca_certificate = " << host_.ca() << "\n";
  }
  InstallSettings settings(std::vector<std::string> folders = kSystemProgramFolders) const {
    // SSL_CERT_FILE lets the download tool accept the certificate of the local host; without it
    // the HTTPS connection would be refused.
    InstallSettings s{home_.path(), *parse_release_origin(host_.origin()),
                      {{"HOME", home_.path()}, {"SSL_CERT_FILE", host_.ca()}}};
    s.program_folders = std::move(folders);
    return s;
  }
  std::variant<Json, std::string> install(const std::string& version, const std::string& path, const std::string& sum,
                                          std::vector<std::string> folders = kSystemProgramFolders) {
    return install_agent_runtime({version, host_.origin() + path, sum}, settings(std::move(folders)));
  }
  std::string bin(const std::string& name = "") const {
    return home_.path() + "/.quillmoret/bin" + (name.empty() ? "" : "/" + name);
  }
  // Only the two programs (and nothing staged) in bin.
  void expect_clean_bin() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"quillmoret", "quillmoret-code-mode-host"}));
  }
  // Runs the installed file instead of reading it, so a half-written program would be noticed.
  std::string reported_version() const {
    return test::run_program_once({bin("quillmoret"), "--version"}, {"PATH=/usr/bin:/bin"}).out;
  }
  // A folder of links to the named tools, standing in for /usr/bin.
  std::string tool_folder(const std::vector<std::string>& tools) {
    // The counter gives a new folder per call, so one test can try several sets of tools without
    // links from an earlier set.
    const std::string dir = home_.file("tools-" + std::to_string(++folders_));
    fs::create_directories(dir);
    for (const auto& tool : tools) fs::create_symlink("/usr/bin/" + tool, dir + "/" + tool);
    return dir;
  }

  test::ReleaseHost host_;
  test::TempDir home_{"qminst"};
  int folders_ = 0;
};

// A success is turned into text as well, so comparing with an expected failure prints the answer
// instead of throwing from std::get.
std::string failure_of(const std::variant<Json, std::string>& outcome) {
  return outcome.index() == 1 ? std::get<1>(outcome) : "succeeded: " + dump_json(std::get<0>(outcome));
}

TEST_F(InstallTest, FirstInstallAndReinstall) {
  const std::string sum = host_.pack("r1.tar.gz", host_.program_tree("1.0.0", "one"),
                                     {"quillmoret-code-mode-host", "quillmoret"});
  auto first = install("1.0.0", "r1.tar.gz", sum);
  ASSERT_EQ(first.index(), 0u) << failure_of(first);
  EXPECT_EQ(std::get<0>(first), (Json{{"executable", bin("quillmoret")}, {"version", "1.0.0"}}));
  expect_clean_bin();
  struct stat st {};
  ASSERT_EQ(::stat(bin("quillmoret").c_str(), &st), 0);
  // The mask strips the file type bits. Programs are open to read and run for others, while both
  // folders above them admit the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(bin().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_.path() + "/.quillmoret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The archive may list its members in any order.
  const std::string sum2 = host_.pack("r2.tar.gz", host_.program_tree("2.0.0", "two"),
                                      {"quillmoret", "quillmoret-code-mode-host"});
  auto second = install("2.0.0", "r2.tar.gz", sum2);
  ASSERT_EQ(second.index(), 0u) << failure_of(second);
  expect_clean_bin();
  // The second argument of program_tree shows up in both programs. Finding "two" in each proves
  // that the reinstall replaced the pair and not just one of them.
  EXPECT_EQ(reported_version(), "2.0.0 (two)\n");
  EXPECT_NE(test::slurp(bin("quillmoret-code-mode-host")).find("two"), std::string::npos);
}

// Installs a good release, then tries seven that must fail and checks after each that version
// 1.0.0 still runs.
TEST_F(InstallTest, RefusedReleasesLeaveTheInstalledProgramsAlone) {
  const std::string good = host_.pack("good.tar.gz", host_.program_tree("1.0.0", "good"),
                                      {"quillmoret-code-mode-host", "quillmoret"});
  ASSERT_EQ(install("1.0.0", "good.tar.gz", good).index(), 0u);

  const std::string linked = host_.program_tree("3.0.0", "link");
  // The packed member becomes a link to a real program, which would run; it must be refused for
  // not being a regular file.
  fs::remove(linked + "/quillmoret");
  fs::create_symlink("/bin/sh", linked + "/quillmoret");
  const std::string link_sum = host_.pack("link.tar.gz", linked, {"quillmoret-code-mode-host", "quillmoret"});
  // Packs just one of the two members, so tar fails on the other.
  const std::string missing_sum = host_.pack("missing.tar.gz", host_.program_tree("3.0.0", "missing"),
                                             {"quillmoret-code-mode-host"});
  // The checksum is right for this archive, so the mismatch is found by asking the program for its
  // version.
  const std::string other_sum = host_.pack("other.tar.gz", host_.program_tree("3.0.1", "other"),
                                           {"quillmoret-code-mode-host", "quillmoret"});
  const std::string broken_tree = host_.program_tree("3.0.0", "broken");
  // Exits with 0 but prints no version, so a clean exit must not be enough.
  test::ReleaseHost::write_program(broken_tree + "/quillmoret", "echo not a version; exit 0");
  const std::string broken_sum = host_.pack("broken.tar.gz", broken_tree, {"quillmoret-code-mode-host", "quillmoret"});

  struct Case {
    std::string version, path, sum, failure;
  };
  // Apart from the first case, the served archives come with their true checksum, so they fail at
  // a later step. The tar and curl messages are matched in full, so a different wording of these
  // tools on another system would fail the test. curl exits with 22 when the server answers with
  // an HTTP error.
  const Case cases[] = {
      {"3.0.0", "good.tar.gz", kZeroSum, "The downloaded Quillmoret 3.0.0 does not match its published checksum"},
      {"3.0.0", "link.tar.gz", link_sum, "The Quillmoret release's quillmoret is not a regular file"},
      {"3.0.0", "other.tar.gz", other_sum, "The downloaded Quillmoret 3.0.0 reports version 3.0.1"},
      {"3.0.0", "broken.tar.gz", broken_sum, "Quillmoret 3.0.0 does not run on this host"},
      {"3.0.0", "missing.tar.gz", missing_sum,
       "/usr/bin/tar failed (exit status: 2): /usr/bin/tar: quillmoret: Not found in archive\n"
       "/usr/bin/tar: Exiting with failure status due to previous errors"},
      {"3.0.0", "refuse/good.tar.gz", good,
       "Download failed (does this host reach " + host_.host() +
           "?): /usr/bin/curl failed (exit status: 22): curl: (22) The requested URL returned error: 403"},
      {"3.0.0", "nothing-here.tar.gz", good,
       "Download failed (does this host reach " + host_.host() +
           "?): /usr/bin/curl failed (exit status: 22): curl: (22) The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failure_of(install(c.version, c.path, c.sum)), c.failure);
    expect_clean_bin();
    EXPECT_EQ(reported_version(), "1.0.0 (good)\n");
  }
  // The URL is refused by the request rules, so the address in it does not matter.
  EXPECT_EQ(failure_of(install_agent_runtime({"3.0.0", "http://127.0.0.1/x.tar.gz", good}, settings())),
            "Quillmoret releases can only be installed from " + host_.host());
}

// The folder in place of the program makes a late step fail, after the download and its checks.
// The other old program must survive too: the pair is replaced together or not at all.
TEST_F(InstallTest, AFailingStepLeavesTheOldPrograms) {
  const std::string sum = host_.pack("r.tar.gz", host_.program_tree("1.0.0"), {"quillmoret-code-mode-host", "quillmoret"});
  fs::create_directories(bin("quillmoret"));  // a folder where the program would be
  std::ofstream(bin("quillmoret/inside")) << "kept";
  test::ReleaseHost::write_program(bin("quillmoret-code-mode-host"), "echo old host");
  EXPECT_EQ(failure_of(install("1.0.0", "r.tar.gz", sum)), "Could not stage the existing quillmoret: Operation not permitted");
  EXPECT_EQ(test::slurp(bin("quillmoret/inside")), "kept");
  EXPECT_NE(test::slurp(bin("quillmoret-code-mode-host")).find("old host"), std::string::npos);
  // The folder has the program's name, so the name check passes; an extra entry would mean a
  // staged file was left.
  expect_clean_bin();
}

// `folders` decides which tools the installer finds, so the fallbacks can be tested without
// changing the system.
TEST_F(InstallTest, WgetAndShasumThroughTheFolderParameter) {
  const std::string sum = host_.pack("r.tar.gz", host_.program_tree("1.0.0", "w"), {"quillmoret-code-mode-host", "quillmoret"});
  // wget (no curl) with sha256sum; then curl with shasum (no sha256sum).
  auto with_wget = install("1.0.0", "r.tar.gz", sum, {tool_folder({"wget", "sha256sum", "tar"})});
  EXPECT_EQ(with_wget.index(), 0u) << failure_of(with_wget);
  auto with_shasum = install("1.0.0", "r.tar.gz", sum, {tool_folder({"curl", "shasum", "tar"})});
  EXPECT_EQ(with_shasum.index(), 0u) << failure_of(with_shasum);
  expect_clean_bin();

  // A checksum tool that writes upper case still matches.
  const std::string upper = tool_folder({"curl", "tar"});
  // Passes the real checksum through tr, turning "ab12" into "AB12", while the request still holds
  // lower case.
  test::ReleaseHost::write_program(upper + "/sha256sum", "/usr/bin/sha256sum \"$@\" | /usr/bin/tr a-f A-F");
  auto upper_case = install("1.0.0", "r.tar.gz", sum, {upper});
  EXPECT_EQ(upper_case.index(), 0u) << failure_of(upper_case);

  const std::string wget_only = tool_folder({"wget", "sha256sum", "tar"});
  // wget exits with 8 when the server answers with an error. It writes no text here, so the
  // message ends after the colon and blank.
  EXPECT_EQ(failure_of(install("1.0.0", "refuse/r.tar.gz", sum, {wget_only})),
            "Download failed (does this host reach " + host_.host() + "?): " + wget_only + "/wget failed (exit status: 8): ");
  // The three folders below lack one kind of tool each, so the expected message does not depend on
  // the order in which the tools are looked for.
  EXPECT_EQ(failure_of(install("1.0.0", "r.tar.gz", sum, {tool_folder({"sha256sum", "tar"})})),
            "This host has neither curl nor wget to download Quillmoret");
  EXPECT_EQ(failure_of(install("1.0.0", "r.tar.gz", sum, {tool_folder({"curl", "tar"})})),
            "This host has neither sha256sum nor shasum");
  EXPECT_EQ(failure_of(install("1.0.0", "r.tar.gz", sum, {tool_folder({"curl", "sha256sum"})})), "This host has no tar");
  expect_clean_bin();
}

TEST_F(InstallTest, OneInstallAtATimeAndNoMomentWithoutAProgram) {
  const std::string sum = host_.pack("r.tar.gz", host_.program_tree("1.0.0", "first"),
                                     {"quillmoret-code-mode-host", "quillmoret"});
  ASSERT_EQ(install("1.0.0", "r.tar.gz", sum).index(), 0u);

  // While a stalled download holds the install, a second one fails at once.
  std::variant<Json, std::string> stalled;
  std::thread first([&] { stalled = install("1.0.0", "stall/3/r.tar.gz", sum); });
  // Waits until the first install has put its .install- entry into bin. Without the wait the
  // second call might start first and succeed.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& entry : fs::directory_iterator(bin())) {
      if (entry.path().filename().string().rfind(".install-", 0) == 0) return true;
    }
    return false;
  }));
  // The second install has to fail at once and not queue behind the first, which goes on and
  // succeeds after the join.
  EXPECT_EQ(failure_of(install("1.0.0", "r.tar.gz", sum)), "An Quillmoret install is already running on this host");
  first.join();
  EXPECT_EQ(stalled.index(), 0u) << failure_of(stalled);

  // Reinstalls while a loop keeps running the installed program.
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::atomic<int> failures{0};
  std::thread runner([&] {
    while (!stop) {
      auto run = test::run_program_once({bin("quillmoret"), "--version"}, {"PATH=/usr/bin:/bin"});
      ++runs;
      // Counts failures and leaves the judgement to the main thread. A missing program, a failing
      // run and a wrong version all count, so a gap between removing the old file and placing the
      // new one would show.
      if (run.status != 0 || run.out.rfind("1.0.0", 0) != 0) ++failures;
    }
  });
  for (int i = 0; i < 4; ++i) {
    auto again = install("1.0.0", "r.tar.gz", sum);
    // Not an ASSERT: returning early would leave `runner` joinable, and destroying a joinable
    // std::thread ends the process.
    EXPECT_EQ(again.index(), 0u) << failure_of(again);
  }
  // The thread must be stopped and joined before the counters are read, or a run still going could
  // be missed.
  stop = true;
  runner.join();
  // Without at least one run, zero failures would prove nothing.
  EXPECT_GT(runs.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  expect_clean_bin();
}

// Through the daemon: the release host is a setting, read once params are.
TEST(InstallDaemon, ReleaseHostSettingAndAnswers) {
  test::ReleaseHost host;
  ASSERT_TRUE(host.ready());
  const std::string sum = host.pack("r.tar.gz", host.program_tree("4.5.6"), {"quillmoret-code-mode-host", "quillmoret"});
  // The unknown member "extra" must be ignored, as the successful call below shows.
  const Json params = {{"version", "4.5.6"}, {"url", host.origin() + "r.tar.gz"}, {"sha256", sum}, {"extra", true}};
  {
    // Started without a release origin. The block ends this daemon before the configured one
    // starts.
    test::TestDaemon unset;
    test::TestClient client = unset.client("install");
    auto r = client.call("agent/install", params);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], (Json{{"code", -32003}, {"message", "No Quillmoret release host is configured"}}));
    // The same daemon still reports the missing url first: unreadable params get -32602 even where
    // no release host is set.
    auto unreadable = client.call("agent/install", {{"version", "1"}});
    ASSERT_TRUE(unreadable);
    EXPECT_EQ((*unreadable)["error"],
              (Json{{"code", -32602}, {"message", "Invalid Quillmoret install request: missing field `url`"}}));
  }
  // The daemon passes its own environment on to the download, so the certificate setting has to be
  // given here.
  test::TestDaemon daemon({"QUILLMORET_RELEASE_ORIGIN=" + host.origin(), "SSL_CERT_FILE=" + host.ca()});
  test::TestClient client = daemon.client("install");
  auto bad = client.call("agent/install", {{"version", "4.5.6"}, {"url", "https://elsewhere.invalid/r.tar.gz"}, {"sha256", sum}});
  ASSERT_TRUE(bad);
  // A URL on another host is an error in the params, -32602, whereas an install that was tried and
  // failed gets -32003.
  EXPECT_EQ((*bad)["error"], (Json{{"code", -32602}, {"message", "Quillmoret releases can only be installed from " + host.host()}}));
  // Allows a longer wait, since the answer arrives only after download, unpacking and the version
  // check.
  auto ok = client.call("agent/install", params, std::chrono::seconds(60));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["result"], (Json{{"executable", daemon.home() + "/.quillmoret/bin/quillmoret"}, {"version", "4.5.6"}}));
  // The request is well formed, so the failure comes from comparing the downloaded archive.
  auto wrong = client.call("agent/install", {{"version", "4.5.6"}, {"url", host.origin() + "r.tar.gz"}, {"sha256", kZeroSum}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)["error"]["code"], -32003);
}

}  // namespace
}  // namespace qm::agent_install
