// The daemon's start-up, its single-instance lock, the probe and the proxy,
// run as the real program in a temporary HOME.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "main/daemon.h"
#include "wire/frame.h"
#include "wire/handshake.h"
#include "main/probe.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file with nobody accepting on it, as a killed daemon leaves one.
void make_dead_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

ProgramRun run_daemon_once(const std::string& home, const std::string& socket, std::chrono::milliseconds timeout = 20s) {
  return run_program_once({binary_path(), "daemon", "--socket", socket}, test_environment(home), "", timeout);
}

std::string frame_bytes(const std::string& payload) {
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + payload;
}

TEST(DaemonStartup, LockSocketAndReadyLine) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  const std::string lock = daemon.home() + "/quillmoret-dev-server.lock";
  EXPECT_EQ(slurp(lock), "pid=" + std::to_string(daemon.process().pid()) + " version=0.9.61\n");
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(mode_of(daemon.socket_path()), 0600u);
  EXPECT_EQ(mode_of(daemon.log_path()), 0600u);
  EXPECT_TRUE(eventually([&] {
    return daemon.read_log().find("quillmoret-dev-server v0.9.61 ready (daemon pid=" +
                                  std::to_string(daemon.process().pid()) + " socket=" + daemon.socket_path() +
                                  ")") != std::string::npos;
  }));
  auto client = daemon.client();
  EXPECT_TRUE(client.call("session/info").has_value());
}

TEST(DaemonStartup, SecondDaemonFailsAtTheLockAndLeavesTheFirstServing) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto run = run_daemon_once(daemon.home(), daemon.socket_path());
  EXPECT_EQ(run.status, 1);
  const std::string message = "quillmoret-dev-server error: Another quillmoret-dev-server daemon already holds " +
                              daemon.home() + "/quillmoret-dev-server.lock\n";
  EXPECT_NE(daemon.read_log().find(message), std::string::npos) << daemon.read_log();
  EXPECT_TRUE(is_socket(daemon.socket_path()));
  EXPECT_EQ(lock_file_pid(daemon.home() + "/quillmoret-dev-server.lock"), daemon.process().pid());
  auto client = daemon.client();
  EXPECT_TRUE(client.call("session/info").has_value());
}

TEST(DaemonStartup, RefusedStartDoesNotRotateTheRunningDaemonsLog) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  {
    std::ofstream grow(daemon.log_path(), std::ios::app);
    grow << std::string(1048577, 'x');
  }
  auto run = run_daemon_once(daemon.home(), daemon.socket_path());
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(std::filesystem::exists(daemon.home() + "/daemon.log.old"));
  EXPECT_NE(daemon.read_log().find("already holds"), std::string::npos);
}

TEST(DaemonStartup, LogRotatesOnlyAboveOneMebibyte) {
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    TempDir home("qmd");
    {
      std::ofstream log(home.file("daemon.log"));
      log << std::string(size, 'x');
    }
    ChildProcess child = ChildProcess::spawn({binary_path(), "daemon", "--socket", home.file("d.sock")},
                                             test_environment(home.path()));
    ASSERT_TRUE(eventually([&] { return is_socket(home.file("d.sock")); }));
    child.kill(SIGKILL);
    child.wait(5s);
    const bool rotated = std::filesystem::exists(home.file("daemon.log.old"));
    EXPECT_EQ(rotated, size > 1048576) << size;
    if (rotated) EXPECT_EQ(std::filesystem::file_size(home.file("daemon.log.old")), size);
  }
}

TEST(DaemonStartup, StaleSocketIsRemovedAndReplaced) {
  TempDir home("qmd");
  make_dead_socket(home.file("d.sock"));
  ChildProcess child = ChildProcess::spawn({binary_path(), "daemon", "--socket", home.file("d.sock")},
                                           test_environment(home.path()));
  TestClient client = TestClient::open(home.file("d.sock"), "c");
  EXPECT_TRUE(client.call("session/info").has_value());
  EXPECT_NE(slurp(home.file("daemon.log")).find("removing stale socket " + home.file("d.sock") +
                                                " (no daemon answering)"),
            std::string::npos);
}

TEST(DaemonStartup, RefusesToReplaceWhatIsNotASocket) {
  TempDir home("qmd");
  { std::ofstream(home.file("d.sock")) << "not a socket"; }
  auto run = run_daemon_once(home.path(), home.file("d.sock"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(slurp(home.file("daemon.log")).find(home.file("d.sock")), std::string::npos);
  EXPECT_EQ(slurp(home.file("d.sock")), "not a socket");
}

TEST(DaemonStartup, RefusesASocketOutsideHome) {
  TempDir home("qmd");
  TempDir elsewhere("qmo");
  const std::string socket = elsewhere.file("d.sock");
  auto run = run_daemon_once(home.path(), socket);
  EXPECT_EQ(run.status, 1);
  const std::string log = slurp(elsewhere.file("daemon.log"));
  EXPECT_NE(log.find("quillmoret-dev-server error: Socket " + socket + " is not under $HOME (" + home.path() +
                     "); refusing to start a daemon outside the per-user boundary"),
            std::string::npos)
      << log;
  // Bound and set to 0600 before the check; left in place for the next start.
  EXPECT_TRUE(is_socket(socket));
  EXPECT_EQ(mode_of(socket), 0600u);
}

TEST(DaemonStartup, SocketReachedThroughALinkIntoHomeIsAccepted) {
  TempDir home("qmd");
  TempDir outside("qml");
  const std::string link = outside.file("home-link");
  ASSERT_EQ(::symlink(home.path().c_str(), link.c_str()), 0);
  ChildProcess child = ChildProcess::spawn({binary_path(), "daemon", "--socket", link + "/d.sock"},
                                           test_environment(home.path()));
  TestClient client = TestClient::open(home.file("d.sock"), "c");
  EXPECT_TRUE(client.call("session/info").has_value());
}

TEST(DaemonStartup, OverLongSocketPathFailsWithoutTruncation) {
  TempDir home("qmd");
  const std::string dir = home.path() + "/" + std::string(120, 'a');
  auto run = run_daemon_once(home.path(), dir + "/d.sock");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(slurp(dir + "/daemon.log").find("Failed to bind daemon socket " + dir + "/d.sock: File name too long"),
            std::string::npos);
}

TEST(DaemonStartup, ExistingHealthyDaemonWithoutTheLockMeansSuccess) {
  // A socket served by some process that does not hold this folder's lock.
  TempDir home("qmd");
  FakeDaemon fake(home.file("d.sock"));
  auto run = run_daemon_once(home.path(), home.file("d.sock"));
  EXPECT_EQ(run.status, 0);
}

TEST(DaemonStartup, UnhealthySocketThatAcceptsFailsTheStart) {
  TempDir home("qmd");
  FakeDaemon fake(home.file("d.sock"), nullptr, Json{{"transport", "quillmoret-rpc"}, {"version", 2}});
  auto run = run_daemon_once(home.path(), home.file("d.sock"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(slurp(home.file("daemon.log"))
                .find("Existing daemon socket " + home.file("d.sock") +
                      " accepts connections but failed health probe: Daemon probe received mismatched transport "
                      "version. Restart the remote server to replace the daemon."),
            std::string::npos);
}

TEST(ProbeMode, PrintsInfoWithADaemonAndFailsWithout) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto run = run_program_once({binary_path(), "probe", "--socket", daemon.socket_path()},
                              test_environment(daemon.home()));
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  auto line = parse_json_strict(run.out);
  ASSERT_TRUE(line);
  EXPECT_EQ(run.out.rfind("{\"info\":", 0), 0u);
  EXPECT_EQ((*line)["ok"], true);
  EXPECT_EQ((*line)["info"]["version"], "0.9.61");
  EXPECT_EQ(line->size(), 2u);

  TempDir empty("qmp");
  run = run_program_once({binary_path(), "probe", "--socket", empty.file("none.sock")},
                         test_environment(empty.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quillmoret-dev-server error: Failed to connect to daemon " + empty.file("none.sock") +
                         ": No such file or directory (os error 2)\n");
}

TEST(ProbeFunction, ReportsEachKindOfBadPeer) {
  TempDir dir("qmp");
  struct Case {
    std::optional<Json> ack;
    FakeDaemon::Responder respond;
    std::string expected;
  };
  auto reply = [](Json body) {
    return [body](const Json&) { return std::vector<Json>{body}; };
  };
  const Json good_ack = *parse_json_strict(write_transport_ack("t"));
  std::vector<Case> cases = {
      {Json{{"transport", "other"}, {"version", 1}}, nullptr, "Daemon probe received invalid transport ack"},
      {Json{{"transport", "quillmoret-rpc"}, {"version", 2}}, nullptr,
       "Daemon probe received mismatched transport version"},
      {good_ack, reply({{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -1}, {"message", "no"}}}}),
       R"(Daemon probe session/info returned error: {"code":-1,"message":"no"})"},
      {good_ack, reply({{"jsonrpc", "2.0"}, {"id", 1}}), "Daemon probe session/info response did not include a result"},
      {good_ack, reply({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"version", 7}}}}),
       "Daemon probe session/info result did not include a version"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake(dir.file("p.sock"), c.respond, c.ack);
    std::string error;
    EXPECT_FALSE(probe_daemon(dir.file("p.sock"), 3, &error));
    EXPECT_EQ(error, c.expected);
  }
}

TEST(ProbeFunction, SilentPeerTimesOut) {
  TempDir dir("qmp");
  const std::string path = dir.file("s.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 4);  // accepts (backlog) but never writes
  std::string error;
  EXPECT_FALSE(probe_daemon(path, 1, &error));
  EXPECT_EQ(error.rfind("Failed to read probe handshake ack: ", 0), 0u) << error;
  ::close(fd);
}

TEST(ProbeFunction, DefaultSocketPathFollowsHome) {
  const char* saved = std::getenv("HOME");
  std::string saved_value = saved ? saved : "";
  ::unsetenv("HOME");
  EXPECT_EQ(default_socket_path(), "./.quillmoret/quillmoret-dev-server.sock");
  ::setenv("HOME", "/h/", 1);
  EXPECT_EQ(default_socket_path(), "/h//.quillmoret/quillmoret-dev-server.sock");
  if (saved) ::setenv("HOME", saved_value.c_str(), 1);
}

// The proxy finds a dead socket of a killed daemon, starts a new daemon in
// the background and relays frames both ways.
TEST(ProxyMode, StartsADaemonAfterAKillAndRelaysFrames) {
  TestDaemon first;
  ASSERT_TRUE(first.ready());
  first.process().kill(SIGKILL);
  first.process().wait(5s);
  ASSERT_TRUE(is_socket(first.socket_path()));
  ASSERT_FALSE(socket_accepts_connections(first.socket_path()));

  const std::string err_path = first.home() + "/proxy.err";
  ChildProcess proxy = ChildProcess::spawn({binary_path(), "proxy", "--socket", first.socket_path()},
                                           test_environment(first.home()), true, err_path);
  TestClient client(::fcntl(proxy.stdout_fd(), F_DUPFD_CLOEXEC, 0), ::fcntl(proxy.stdin_fd(), F_DUPFD_CLOEXEC, 0));
  auto ack = client.hello("proxy-client");
  ASSERT_TRUE(ack) << slurp(err_path);
  EXPECT_EQ((*ack)["transport"], "quillmoret-rpc");
  auto response = client.call("session/info");
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["id"], 1);
  EXPECT_TRUE(eventually([&] { return slurp(err_path).find("quillmoret-dev-server proxy ready\n") != std::string::npos; }));

  auto new_pid = lock_file_pid(first.home() + "/quillmoret-dev-server.lock");
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, first.process().pid());

  // End of input ends the proxy at once.
  client.close();
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(10s), 0);
  kill_program_process(*new_pid);
}

// The started daemon closes the pipe that tells the proxy it listens: neither
// the pipe nor the variable that announces it reaches a terminal's shell.
TEST(ProxyMode, TheReadySignalOfABackgroundStartReachesNoTerminal) {
  TempDir home("qmp");
  const std::string socket = home.file("d.sock");
  const std::string err_path = home.file("proxy.err");
  ChildProcess proxy = ChildProcess::spawn({binary_path(), "proxy", "--socket", socket}, test_environment(home.path()),
                                           true, err_path);
  TestClient client(::fcntl(proxy.stdout_fd(), F_DUPFD_CLOEXEC, 0), ::fcntl(proxy.stdin_fd(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(client.hello("proxy-client")) << slurp(err_path);
  auto daemon_pid = lock_file_pid(home.file("quillmoret-dev-server.lock"));
  ASSERT_TRUE(daemon_pid);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*daemon_pid) + "/fd/1", ec), "/dev/null");

  auto created = client.call("terminal/create", {{"shell", "/bin/sh"}});
  ASSERT_TRUE(created);
  const std::string id = (*created)["result"].value("terminalId", "");
  ASSERT_FALSE(id.empty()) << created->dump();
  client.send_notification(
      "terminal/write",
      {{"terminalId", id},
       {"data", encode_base64("for f in /proc/$$/fd/*; do readlink $f; done; env; echo end-of-$((1+1))check; exit\n")}});
  std::string output;
  for (;;) {
    auto message = client.read_message(20s);
    ASSERT_TRUE(message) << output;
    if ((*message).value("method", "") == "terminal/exit") break;
    if ((*message).value("method", "") == "terminal/output") {
      output += *decode_base64((*message)["params"]["data"].get<std::string>());
    }
  }
  ASSERT_NE(output.find("end-of-2check"), std::string::npos) << output;
  EXPECT_EQ(output.find("pipe:"), std::string::npos) << output;
  EXPECT_EQ(output.find(kReadySignalVariable), std::string::npos) << output;

  client.close();
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(10s), 0);
  kill_program_process(*daemon_pid);
}

TEST(ProxyMode, WarmProxyUsesTheRunningDaemon) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  Json hello = *parse_json_strict(write_transport_hello("warm", std::nullopt));
  const std::string input = frame_bytes(dump_json(hello));
  auto run = run_program_once({binary_path(), "proxy", "--socket", daemon.socket_path()},
                              test_environment(daemon.home()), input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lock_file_pid(daemon.home() + "/quillmoret-dev-server.lock"), daemon.process().pid());
}

TEST(DaemonHelpers, OpenFileLimitTargets) {
  struct Case {
    unsigned long long soft, hard;
    bool unlimited;
    std::optional<unsigned long long> expected;
  };
  const Case cases[] = {
      {1024, 8192, false, 8192},     {65536, 65536, false, std::nullopt}, {1024, 0, true, 65536},
      {1024, 1024, false, std::nullopt}, {20000, 524288, false, 65536},
  };
  for (const auto& c : cases) {
    auto got = raise_open_file_limit(c.soft, c.hard, c.unlimited, [](unsigned long long) { return true; });
    EXPECT_EQ(got, c.expected) << c.soft << "/" << c.hard;
  }
  // A refused target falls through to the next one.
  auto got = raise_open_file_limit(1024, 0, true, [](unsigned long long v) { return v <= 10240; });
  EXPECT_EQ(got, 10240u);
}

TEST(DaemonHelpers, HomeBoundaryComparesComponents) {
  EXPECT_TRUE(path_is_under("/home/a/x.sock", "/home/a"));
  EXPECT_TRUE(path_is_under("/home/a/b/x.sock", "/home/a/"));
  EXPECT_FALSE(path_is_under("/home/ab/x.sock", "/home/a"));
  EXPECT_FALSE(path_is_under("/tmp/x.sock", "/home/a"));
}

}  // namespace
}  // namespace qm::test
