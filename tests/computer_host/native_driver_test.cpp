// The driver layer and the driver daemon's life against the stand-in
// driver: tool calls, starts with their back-off, the log, stops, and the
// recovery from permission and consent prompts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/cua_driver.h"
#include "native_fixture.h"
#include "support/scoped_env.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStarting = "native_starting: Starting CuaDriver…";

// A backend of the RFB kind without a connection.
class ScreenOnly : public ComputerBackend {
 public:
  Kind kind() const override { return Kind::kRfb; }
};

class NativeDriverTest : public NativeComputerTest {
 protected:
  // Built while the fixture is constructed, before SetUp creates the folder; session() passes on
  // the folder's path. The daemon's clock reads clock_ at each call, so a later advance() reaches
  // a session that already exists.
  std::unique_ptr<NativeSession> s_ = session();
  CuaDriverDaemon& d() { return s_->daemon; }

  // check_cua_driver until it says something other than the starting note
  // (the start's child needs real time to run and end).
  std::optional<std::string> check_until_settled() {
    std::optional<std::string> said;
    // Polling leaves the test's clock still, so neither a back-off nor the start's time limit can
    // run out here. An empty answer also ends the wait, since it differs from the note; it means
    // the driver is ready.
    EXPECT_TRUE(test::eventually(
        [&] {
          said = check_cua_driver(*s_);
          return said != kStarting;
        },
        60s));
    return said;
  }
  // The stand-in's serve runs once `count` of them have logged themselves
  // (a start's run logs as soon as it runs, which takes its own time).
  std::vector<Json> serves(size_t count) {
    // Kept across the polls, because a line that runs() has handed out does not come back. Runs of
    // other modes read on the way are dropped, and more than `count` serves may be returned, so
    // callers check the size.
    std::vector<Json> out;
    EXPECT_TRUE(test::eventually(
        [&] {
          for (auto& r : runs()) {
            if (r["mode"] == "serve") out.push_back(r);
          }
          return out.size() >= count;
        },
        60s));
    return out;
  }
  void TearDown() override {
    // Ends the daemon while its folder is still there. The base class ends the session held by c_,
    // not this one.
    s_.reset();
    NativeComputerTest::TearDown();
  }
};

TEST_F(NativeDriverTest, CallsCarryArgvSessionAndTelemetry) {
  driver_ready();
  script({{"get_desktop_state", reply_step({{"ok", true}})}});
  // The arguments name another session on purpose: the caller's session name has to replace it in
  // what the driver receives.
  auto reply = call_cua_driver(stand_in_driver(), socket(), "quillmoret-test", "get_desktop_state",
                               {{"max_image_dimension", 1600}, {"session", "someone else"}}, folder() + "/p.png");
  ASSERT_EQ(reply.index(), 0u) << std::get<1>(reply);
  EXPECT_EQ(unwrap_driver_result(std::get<0>(reply)), Json({{"ok", true}}));
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["argv"], Json({"call", "get_desktop_state", "--socket", socket(), "--screenshot-out-file",
                                folder() + "/p.png"}));
  // The tool's arguments travel on standard input; argv carries the tool's name, the socket and
  // the file for the picture.
  EXPECT_EQ(r[0]["stdin"], Json({{"max_image_dimension", 1600}, {"session", "quillmoret-test"}}));
  EXPECT_EQ(r[0]["env"]["CUA_DRIVER_RS_TELEMETRY_ENABLED"], "false");
  EXPECT_TRUE(fs::exists(folder() + "/p.png"));

  (void)call_native_tool(*s_, "list_windows", Json::object());
  // Holds just the second call, as the first was taken above. No picture path was given this time,
  // so the screenshot flag is missing from argv.
  r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["argv"], Json({"call", "list_windows", "--socket", socket()}));
  ScreenOnly screen;
  EXPECT_EQ(call_native_tool(screen, "list_windows", Json::object()),
            DriverOutcome(std::string("Accessibility is available on native Cua sessions")));
}

TEST_F(NativeDriverTest, RepliesAndFailures) {
  driver_ready();
  struct Case {
    std::string step;
    DriverOutcome want;
  };
  // Output that is not JSON is wrapped as {"text": ...}, even when it is empty. A reply counts as
  // refused when isError is the boolean true, so the string "true" passes through as an ordinary
  // result. A refusal becomes "Cua: " plus its first content text as compact JSON, while a
  // non-zero exit quotes standard error with its newline. Errors are spelled as std::string
  // because Json can be built from text as well.
  const std::vector<Case> cases = {
      {R"({"stdout": "plain words"})", Json::parse(R"({"text": "plain words"})")},
      {R"({"stdout": ""})", Json::parse(R"({"text": ""})")},
      {refusal_step({{"code", "window_not_key"}}).dump(), std::string(R"(Cua: {"code":"window_not_key"})")},
      {R"({"reply": {"isError": true, "content": [{"text": "no json"}]}})", std::string(R"(Cua: {"text":"no json"})")},
      {R"({"reply": {"isError": "true", "a": 1}})", Json::parse(R"({"isError": "true", "a": 1})")},
      {R"({"exit": 3, "stderr": "it broke\n"})", std::string("Desktop dependency failed: it broke\n")},
  };
  for (const auto& c : cases) {
    script({{"t", Json::parse(c.step)}});
    EXPECT_EQ(call_native_tool(*s_, "t", Json::object()), c.want) << c.step;
  }
  // Without the socket file the call fails with the phrase that the quit-driver test below feeds
  // to handle_cua_driver_error.
  fs::remove(socket());
  auto gone = call_native_tool(*s_, "t", Json::object());
  ASSERT_EQ(gone.index(), 1u);
  EXPECT_NE(std::get<1>(gone).find("Cua Driver daemon is not running"), std::string::npos);
}

TEST_F(NativeDriverTest, FailedStartsBackOff) {
  // The failure text has to quote the last line that is not blank: "boom: no display", neither
  // "starting" nor the empty line at the end.
  script({{"serve", {{"stderr", "starting\nboom: no display\n\n"}, {"exit", 1}}}});
  // Never started: the start happens at once.
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  EXPECT_EQ(d().start_count, 1u);
  const std::string failed = "Cua Driver could not start: boom: no display. Trying again in 2 s.";
  EXPECT_EQ(check_until_settled(), failed);

  // Entry i is the wait after start i + 1, and the second 60 shows that the wait stops growing.
  // For example, after start 3 the wait is 15 s: at 14 s nothing starts, at 15 s start 4 runs, and
  // its failure announces 30 s.
  const std::vector<int> waits = {2, 5, 15, 30, 60, 60};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE("after start " + std::to_string(i + 1));
    // Within the back-off the stored failure comes back and nothing starts.
    advance(std::chrono::seconds(waits[i] - 1));
    EXPECT_TRUE(check_cua_driver(*s_)->starts_with("Cua Driver could not start: boom: no display."));
    EXPECT_EQ(d().start_count, i + 1);
    advance(1s);
    // Called once and kept, because this call itself makes the start. At i = 0 it is the second
    // start, which still gets the plain note.
    const auto said = check_cua_driver(*s_);
    // From the third start on, the note quotes the log's last line.
    EXPECT_EQ(said, i == 0 ? kStarting : "native_starting: CuaDriver keeps stopping (boom: no display). Starting it again…");
    EXPECT_EQ(d().start_count, i + 2);
    // The last pass has no next entry in the list, so the 60 s ceiling is written in.
    EXPECT_EQ(check_until_settled(), "Cua Driver could not start: boom: no display. Trying again in " +
                                         std::to_string(i + 1 < waits.size() ? waits[i + 1] : 60) + " s.");
  }
}

TEST_F(NativeDriverTest, StartStates) {
  // A daemon that keeps running: ready once its socket exists.
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  EXPECT_EQ(check_until_settled(), std::nullopt);
  auto serve = serves(1);
  ASSERT_EQ(serve.size(), 1u);
  EXPECT_EQ(serve[0]["argv"], Json({"serve", "--socket", socket(), "--pid-file", driver_pid_path(folder())}));
  // Compared as a whole, so an ordinary start must not carry the capture consent variable that the
  // consent test looks for.
  EXPECT_EQ(serve[0]["env"], Json({{"CUA_DRIVER_RS_TELEMETRY_ENABLED", "false"}}));
  // Copied now, because the daemon's record goes away with the session.
  const pid_t first = *d().child;

  // Dropping the session ends the daemon and its files.
  s_.reset();
  // Signal 0 only probes. A process that has ended but was not reaped would still accept it, so a
  // failure here shows that the child was waited for too.
  EXPECT_NE(::kill(first, 0), 0);
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_FALSE(fs::exists(driver_pid_path(folder())));
  auto r = runs();
  EXPECT_TRUE(std::any_of(r.begin(), r.end(), [](const Json& x) { return x["mode"] == "stop"; }));

  // A start process that ends well once the daemon runs on its own.
  s_ = session();
  script({{"serve", {{"fork", true}}}});
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  EXPECT_EQ(check_until_settled(), std::nullopt);
  // The start process ends once the daemon has its socket; it is reaped.
  EXPECT_TRUE(test::eventually([&] { return !check_cua_driver(*s_) && !d().child; }, 60s));
  s_.reset();  // the stand-in's stop ends the forked daemon
  EXPECT_FALSE(fs::exists(socket()));

  // A start that runs on without a socket fails after 19 s.
  s_ = session();
  script({{"serve", {{"no_socket", true}}}});
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(driver_pid_path(folder())); }, 60s));
  // At 19 s the start still counts as under way, and at 20 s it is given up. The text then says 1
  // s, not the 2 s of a first start that fails at once, as 20 s have already passed since this
  // one.
  advance(19s);
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  advance(1s);
  EXPECT_EQ(check_cua_driver(*s_), "Cua Driver could not start: macOS did not open it. Trying again in 1 s.");
  EXPECT_FALSE(d().child);
}

TEST_F(NativeDriverTest, StartThatEndsWellWithoutSocketIsRedone) {
  script({{"serve", {{"exit", 0}}}});
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  // The answer is ignored here because it stays the starting note; the cleared child shows that
  // the exit was noticed.
  ASSERT_TRUE(test::eventually([&] {
    (void)check_cua_driver(*s_);
    return !d().child;
  }, 60s));
  // A start that exits with 0 gets 15 s for its socket to appear. The text is the same at 14 s and
  // 15 s, so start_count is what tells waiting from a new start.
  advance(14s);
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  EXPECT_EQ(d().start_count, 1u);
  advance(1s);
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  EXPECT_EQ(d().start_count, 2u);
  EXPECT_EQ(serves(2).size(), 2u);
}

TEST_F(NativeDriverTest, PidFileIsSignalledOnlyForTheDriversProcess) {
  // Another program: left alone; the pid file still goes.
  auto other = test::ChildProcess::spawn({"/usr/bin/sleep", "60"}, {});
  std::ofstream(driver_pid_path(folder())) << " " << other.pid() << "\n";
  stop_cua_driver(d());
  EXPECT_FALSE(fs::exists(driver_pid_path(folder())));
  EXPECT_EQ(other.wait(200ms), std::nullopt);
  other.kill(SIGKILL);

  // A process of the driver's own executable gets SIGTERM.
  fs::copy_file("/usr/bin/sleep", dir_.file("driver-copy"));
  fs::permissions(dir_.file("driver-copy"), fs::perms::owner_all);
  d().executable = dir_.file("driver-copy");
  auto driver = test::ChildProcess::spawn({dir_.file("driver-copy"), "60"}, {});
  // Until the child has replaced itself with the copy, its link names another program and the stop
  // would leave it alone. readlink adds no terminating zero, hence the length n; the target is a
  // resolved path, hence canonical().
  ASSERT_TRUE(test::eventually([&] {
    char buf[4096] = {};
    ssize_t n = ::readlink(("/proc/" + std::to_string(driver.pid()) + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 && std::string(buf, n) == fs::canonical(dir_.file("driver-copy")).string();
  }, 30s));
  // None of these may reach the driver's process. Passed to kill(), a negative number such as -5
  // would address a whole process group.
  for (const std::string bad : {"1", "abc", "-5", ""}) {
    std::ofstream(driver_pid_path(folder()), std::ios::trunc) << bad;
    stop_cua_driver(d());
  }
  EXPECT_EQ(driver.wait(100ms), std::nullopt);
  std::ofstream(driver_pid_path(folder()), std::ios::trunc) << driver.pid();
  stop_cua_driver(d());
  // A death by signal is reported as 128 plus its number, so SIGTERM gives 143.
  EXPECT_EQ(driver.wait(30s), 128 + SIGTERM);
}

TEST_F(NativeDriverTest, LogIsCutPrivateAndReadFromTheStart) {
  const std::string log = driver_log_path(folder());
  script({{"serve", {{"stderr", "fresh line\n"}, {"exit", 1}}}});
  struct Case {
    size_t size;
    bool kept;
  };
  // A log of exactly the limit is kept and appended to; one byte more and it is emptied before the
  // start.
  for (const auto& c : {Case{kDriverLogLimitBytes, true}, Case{kDriverLogLimitBytes + 1, false}}) {
    SCOPED_TRACE(c.size);
    // The tail after the x's is 10 bytes long, newlines included, which brings the file to exactly
    // c.size.
    std::ofstream(log, std::ios::trunc) << std::string(c.size - 10, 'x') << "\nold line\n";
    // Each pass counts as a first start again, so both failures announce 2 s. start_cua_driver is
    // called directly and returns the note it was given once the start is made.
    d().start_count = 0;
    EXPECT_EQ(start_cua_driver(d(), true, "go"), "go");
    // The offset marks where this start's output begins, which keeps "old line" out of the failure
    // text below.
    EXPECT_EQ(d().log_offset, c.kept ? c.size : 0u);
    EXPECT_EQ(check_until_settled(), "Cua Driver could not start: fresh line. Trying again in 2 s.");
    EXPECT_EQ(read_driver_log_since_start(d()), "fresh line\n");
    // "fresh line" and its newline are 11 bytes.
    EXPECT_EQ(fs::file_size(log), (c.kept ? c.size : 0u) + 11);
  }
  fs::remove(log);
  EXPECT_EQ(start_cua_driver(d(), true, "go"), "go");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (void)check_until_settled();

  // A link in the log's place is refused; nothing starts.
  fs::remove(log);
  fs::create_symlink(dir_.file("elsewhere"), log);
  const uint32_t starts = d().start_count;
  // ELOOP is what opening a symbolic link gives when links must not be followed. The link's target
  // must not be created either.
  EXPECT_EQ(start_cua_driver(d(), true, "go"), "Could not create the CuaDriver log: " + os_error_text(ELOOP));
  EXPECT_EQ(d().start_count, starts);
  EXPECT_FALSE(fs::exists(dir_.file("elsewhere")));
}

TEST_F(NativeDriverTest, PermissionsAndNewPermissionsRestartOnce) {
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  ASSERT_EQ(check_until_settled(), std::nullopt);
  (void)runs();
  const std::string pending = "Desktop dependency failed: permissions_pending: Accessibility is not granted";
  // Within 3 s of the start the prompt may still be on its way.
  advance(2s);
  // A permission error this early is answered with the starting note and leaves no mark. From 3 s
  // on it is shown and remembered in permissions_seen.
  EXPECT_EQ(handle_cua_driver_error(*s_, pending), kStarting);
  EXPECT_FALSE(d().permissions_seen);
  advance(1s);
  EXPECT_EQ(handle_cua_driver_error(*s_, pending), pending);
  EXPECT_TRUE(d().permissions_seen);
  EXPECT_EQ(d().start_count, 0u);  // the driver answered
  const pid_t first = *d().child;
  // The next other answer restarts the driver once to pick the grants up.
  EXPECT_EQ(handle_cua_driver_error(*s_, "Cua: {\"code\":\"other\"}"),
            "native_starting: Restarting CuaDriver to use the new permissions…");
  EXPECT_TRUE(d().restarted_for_permissions);
  EXPECT_EQ(d().start_count, 1u);
  EXPECT_NE(*d().child, first);
  ASSERT_EQ(check_until_settled(), std::nullopt);
  // Moves past the 3 s after the restart, in which the permission error would read as starting
  // again.
  advance(5s);
  EXPECT_EQ(handle_cua_driver_error(*s_, pending), pending);
  const pid_t second = *d().child;
  // The same pair of answers restarted the driver before. Now restarted_for_permissions is set, so
  // the error passes through and the process stays.
  EXPECT_EQ(handle_cua_driver_error(*s_, "Cua: {\"code\":\"other\"}"), "Cua: {\"code\":\"other\"}");
  EXPECT_EQ(*d().child, second);
}

TEST_F(NativeDriverTest, PermissionGateRestartsAtOnce) {
  // With this line in the log the driver is restarted on the permission error itself, with no 3 s
  // wait and no need for another answer first.
  script({{"serve", {{"stderr", "permissions gate: waiting for Accessibility\n"}}}});
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  ASSERT_EQ(check_until_settled(), std::nullopt);
  const pid_t first = *d().child;
  const std::string pending = "Cua: permissions_pending: Screen Recording";
  EXPECT_EQ(handle_cua_driver_error(*s_, pending), pending);
  EXPECT_NE(*d().child, first);
  // Not a total: two serves ran, but the count was cleared between them.
  EXPECT_EQ(d().start_count, 1u);
  EXPECT_EQ(serves(2).size(), 2u);
}

TEST_F(NativeDriverTest, ConsentIsAskedForOnce) {
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  ASSERT_EQ(check_until_settled(), std::nullopt);
  (void)runs();
  const std::string consent = native_consent_message();
  EXPECT_TRUE(consent.starts_with("native_consent: macOS asks once whether Cua Driver may capture "));
  EXPECT_EQ(handle_cua_driver_error(*s_, "Cua: {\"code\":\"direct_capture_consent_required\"}"), consent);
  // The earlier start was dropped from the log above, so this is the restart that lets the driver
  // show the consent prompt.
  auto serve = serves(1);
  ASSERT_EQ(serve.size(), 1u);
  EXPECT_EQ(serve[0]["env"]["CUA_DRIVER_ALLOW_CAPTURE_CONSENT_ALERT"], "1");
  const pid_t started = *d().child;
  // The bare code is recognised as well as the JSON form, and asking again must not replace the
  // process that shows the prompt.
  EXPECT_EQ(handle_cua_driver_error(*s_, "direct_capture_consent_required"), consent);
  EXPECT_EQ(*d().child, started);
  // Other answers show the consent text for 299 s after that start.
  advance(299s);
  EXPECT_EQ(handle_cua_driver_error(*s_, "Desktop dependency failed: x"), consent);
  advance(1s);
  EXPECT_EQ(handle_cua_driver_error(*s_, "Desktop dependency failed: x"), "Desktop dependency failed: x");
}

TEST_F(NativeDriverTest, QuitDriverIsStartedAgainWithinTheBackOff) {
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  ASSERT_EQ(check_until_settled(), std::nullopt);
  (void)runs();
  const std::string quit = "Desktop dependency failed: Error: Cua Driver daemon is not running";
  EXPECT_EQ(handle_cua_driver_error(*s_, quit), "native_starting: CuaDriver quit. Starting it again…");
  EXPECT_EQ(d().start_count, 1u);
  // After one start the wait is 2 s, so the next is due exactly now; the second quit in a row
  // takes the count to 2.
  advance(2s);
  EXPECT_EQ(handle_cua_driver_error(*s_, quit), "native_starting: CuaDriver quit. Starting it again…");
  EXPECT_EQ(d().start_count, 2u);
}

TEST_F(NativeDriverTest, AccountOfTheNotSignedInText) {
  // This line in the log turns a failed start into the sign-in text, which names no time for the
  // next try.
  script({{"serve", {{"stderr", "LSOpenURLsWithRole() failed with error -10810 (Code=125)\n"}, {"exit", 1}}}});
  EXPECT_EQ(check_cua_driver(*s_), kStarting);
  const std::string user = current_account_name();
  const std::string host = host_display_name();
  EXPECT_EQ(check_until_settled(), "native_session: " + user + " is not signed in at " + host +
                                       "’s screen. macOS runs Cua Driver only for the account signed in at the "
                                       "screen. Sign in to " + host + " as " + user +
                                       "; this tab connects as soon as " + user + " is signed in.");
  // The clock has not moved, so the next check returns the stored text.
  EXPECT_EQ(d().last_failure, check_cua_driver(*s_));
  // The account comes from the password file for our user id, not USER.
  test::ScopedEnv env("USER", "someone-else");
  // Only for user id 0 is the name known beforehand.
  if (::getuid() == 0) {
    EXPECT_EQ(current_account_name(), "root");
  }
}

}  // namespace
}  // namespace qm::computer
