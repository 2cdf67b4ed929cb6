// Starting a bridge and reading its readiness line, with shell stand-ins in
// place of the staged bridge: what is accepted, every refusal's text, and
// that a refused child never outlives the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "base/text.h"
#include "device/device_bridge.h"
#include "support/test_client.h"

namespace qm::device {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::slurp;

// Each test has the launcher run a small shell script as if it were the bridge, then compares two
// kinds of evidence: the value or error that comes back, and the files the script left behind. One
// temporary folder serves both as the state folder and as the place for those notes, so the log
// lands beside them. The script writes its notes before it runs the case's body, and the tests
// read them once the launch has returned.
const std::string kToken(64, 'a');

std::string record(const std::string& port, const std::string& token, const std::string& agent_cli = "\"/t/agent\"",
                   const std::string& node = "\"/t/node\"") {
  // The values are pasted in as raw JSON, so a caller adds the quotes of a string itself and can
  // also pass a number, null or a quoted port to get a field of the wrong type.
  return "{\"ready\":true,\"port\":" + port + ",\"token\":" + token + ",\"agentCli\":" + agent_cli +
         ",\"node\":" + node + "}";
}

// A stand-in bridge: notes its pid, arguments, PATH and whether descriptor
// `watched` reached it, writes to its log, then runs `body`.
class StandIn {
 public:
  explicit StandIn(const std::string& body) {
    // Left inheritable on purpose: the bridge must not get it.
    watched_ = ::open("/dev/null", O_RDONLY);
    script_ = dir_.file("bridge.sh");
    std::ofstream(script_) << "echo $$ > " << dir_.file("pid") << "\n"
                           << "printf '%s\\n' \"$@\" > " << dir_.file("args") << "\n"
                           << "printf '%s' \"$PATH\" > " << dir_.file("path") << "\n"
                           << "if [ -e /proc/$$/fd/" << watched_ << " ]; then echo leaked; else echo closed; fi > "
                           << dir_.file("fd") << "\n"
                           << "echo 'stand-in started' >&2\n"
                           << body << "\n";
  }
  ~StandIn() { ::close(watched_); }

  Result<DeviceBridgeHandle> launch(std::chrono::milliseconds wait = 30s) {
    return launch_device_bridge({"/bin/sh", script_, dir_.path(), wait});
  }
  // The leading zero lets a missing or empty pid file parse as 0 instead of making stol throw;
  // "4242" becomes "04242" and still reads as 4242. gone() rejects 0, so a script that never ran
  // cannot pass for one that ended.
  pid_t pid() const { return static_cast<pid_t>(std::stol("0" + std::string(trim_ascii(slurp(dir_.file("pid")))))); }
  std::string file(const std::string& name) const { return slurp(dir_.file(name)); }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string script_;
  int watched_ = -1;
};

// Signal 0 only probes for the process. A child that has exited but was not waited for still
// exists to kill, so ESRCH means it was reaped as well. The pid must be positive because 0
// addresses the caller's own process group.
bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(BridgeLaunch, AcceptsAReadinessRecordAndStartsTheBridgeAsAsked) {
  // exec puts sleep in the shell's place under the same pid, so the noted pid remains that of the
  // running child.
  StandIn bridge("printf '%s\\n' '" + record("4242", "\"" + kToken + "\"") + "'\nexec sleep 60");
  pid_t pid = -1;
  {
  auto started = bridge.launch();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->values().port, 4242);
  EXPECT_EQ(started->values().token, kToken);
  EXPECT_EQ(started->values().agent_cli, "/t/agent");
  EXPECT_EQ(started->values().node, "/t/node");
  EXPECT_EQ(started->pid(), bridge.pid());
  EXPECT_EQ(bridge.file("args"), "serve\n--state\n" + bridge.dir() + "\n--parent-pid\n" + std::to_string(::getpid()) + "\n");
  // /bin is the folder of /bin/sh, the program handed to the launcher, and it has to come first in
  // PATH.
  EXPECT_EQ(bridge.file("path").rfind("/bin:", 0), 0u) << bridge.file("path");
  EXPECT_NE(bridge.file("path").find(":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"), std::string::npos);
  EXPECT_EQ(bridge.file("fd"), "closed\n");
  struct stat st {};
  ASSERT_EQ(::stat((bridge.dir() + "/device-bridge.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bridge.file("device-bridge.log"), "stand-in started\n");

  // The outer result says whether the query worked, the inner bool whether the bridge has ended.
  auto ended = started->exited();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  // The pid is copied out because the handle is destroyed at the brace below, and the check after
  // it needs the number.
  pid = started->pid();
  }
  EXPECT_TRUE(gone(pid)) << "a dropped handle terminates its bridge";
}

TEST(BridgeLaunch, RefusesBadReadinessAndTerminatesTheChild) {
  // The child would run on for a minute after its bad line, so finding it gone shows that the
  // launch ended it.
  const std::string waits = "\nexec sleep 60";
  // The texts also fix the order of the checks: '[1,2]' has neither port nor token and is reported
  // as lacking a port, so the port comes first. Ports 0 and 65536 lie just outside the accepted
  // range, and a token of 63 characters or of capitals is refused.
  struct Case {
    std::string body;
    std::string error;  // a prefix for the parser's texts
    // Two cases shorten this, since they end by running out of time. One of them prints a complete
    // record but no newline, and without the newline it does not count as a line.
    std::chrono::milliseconds wait = 30s;
  } cases[] = {
      {"echo '" + record("4242", "\"" + std::string(63, 'a') + "\"") + "'" + waits, "Device bridge returned no token"},
      {"echo '" + record("4242", "\"" + std::string(64, 'A') + "\"") + "'" + waits, "Device bridge returned no token"},
      {"echo '" + record("4242", "7") + "'" + waits, "Device bridge returned no token"},
      {"echo '" + record("0", "\"" + kToken + "\"") + "'" + waits, "Device bridge returned no port"},
      {"echo '" + record("65536", "\"" + kToken + "\"") + "'" + waits, "Device bridge returned no port"},
      {"echo '" + record("-1", "\"" + kToken + "\"") + "'" + waits, "Device bridge returned no port"},
      {"echo '" + record("\"80\"", "\"" + kToken + "\"") + "'" + waits, "Device bridge returned no port"},
      {"echo '" + record("80", "\"" + kToken + "\"", "\"\"") + "'" + waits, "Device bridge returned no automation CLI"},
      {"echo '" + record("80", "\"" + kToken + "\"", "\"/a\"", "null") + "'" + waits,
       "Device bridge returned no Node runtime"},
      {"echo '[1,2]'" + waits, "Device bridge returned no port"},
      {"echo '{\"ready\":tru'" + waits, "Device bridge returned invalid readiness: "},
      {"exit 3", "Device bridge exited before becoming ready."},
      {"echo '   '" + waits, "Device bridge exited before becoming ready."},
      {"printf '%s' '" + record("4242", "\"" + kToken + "\"") + "'" + waits, "Device bridge startup timed out.", 1500ms},
      {"exec sleep 60", "Device bridge startup timed out.", 1000ms},
  };
  for (const auto& c : cases) {
    StandIn bridge(c.body);
    auto started = bridge.launch(c.wait);
    ASSERT_FALSE(started) << c.body;
    EXPECT_EQ(started.error().message.rfind(c.error, 0), 0u) << c.body << ": " << started.error().message;
    EXPECT_TRUE(gone(bridge.pid())) << c.body;
  }
}

TEST(BridgeLaunch, ALogThatIsALinkIsRefused) {
  StandIn bridge("exit 0");
  TempDir other;
  const std::string target = other.file("elsewhere.log");
  // The link dangles: its target does not exist, so anything written through it would create that
  // file.
  ASSERT_EQ(::symlink(target.c_str(), (bridge.dir() + "/device-bridge.log").c_str()), 0);
  auto started = bridge.launch();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message.rfind("Cannot open device log: ", 0), 0u) << started.error().message;
  EXPECT_EQ(slurp(target), "");
  // An empty pid note means the script never ran, so the log is opened before the child starts.
  EXPECT_EQ(bridge.file("pid"), "");
}

TEST(BridgeLaunch, AProgramThatCannotStartIsReported) {
  TempDir dir;
  auto started = launch_device_bridge({dir.file("no-such-node"), dir.file("bridge.mjs"), dir.path(), 5s});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message.rfind("Cannot start device bridge: ", 0), 0u) << started.error().message;
}

}  // namespace
}  // namespace qm::device
