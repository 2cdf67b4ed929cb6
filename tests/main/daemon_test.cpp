// The daemon's start-up, its single-instance lock, the probe and the proxy,
// run as the real program in a temporary HOME.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/scoped_fd.h"
#include "main/daemon.h"
#include "wire/frame.h"
#include "wire/handshake.h"
#include "main/probe.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Keeps the permission bits with set-id and sticky, and drops the file type: a regular file with
// st_mode 0100600 gives 0600. A path that cannot be read gives 0, so comparing with 0600 also
// fails when the file is missing.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses lstat so that a symbolic link to a socket does not count: the name itself has to be the
// socket.
bool is_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file with nobody accepting on it, as a killed daemon leaves one.
void make_dead_socket(const std::string& path) {
  // The socket is bound but never listens, and closing it does not remove the name bind made. What
  // remains is a path of socket type that refuses connections.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; addr was zeroed above, so the path stays
  // terminated even when it fills the rest.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// For starts that are expected to end by themselves. The result carries the exit status and the
// error text, which the refusal tests compare word for word.
ProgramRun run_daemon_once(const std::string& home, const std::string& socket, std::chrono::milliseconds timeout = 20s) {
  return run_program_once({binary_path(), "daemon", "--socket", socket}, test_environment(home), "", timeout);
}

// Puts the payload's length in front as four bytes, highest first. A payload of 300 bytes
// (0x0000012C) gets the prefix 00 00 01 2C. Each cast keeps the low eight bits of the shifted
// value.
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
  // The whole file is compared, so leftover text from an earlier holder would fail here too.
  // lock_file_pid in the later tests depends on this file naming the process that holds the lock.
  EXPECT_EQ(slurp(lock), "pid=" + std::to_string(daemon.process().pid()) + " version=0.9.61\n");
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(mode_of(daemon.socket_path()), 0600u);
  EXPECT_EQ(mode_of(daemon.log_path()), 0600u);
  // Polled rather than read once, so the test does not depend on the line already being in the log
  // when ready() returns.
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
  // Same home and same socket as the running daemon, so both starts compete for one lock file.
  // That the lock message comes out, although the first socket is healthy, shows the lock is tried
  // before an existing socket can count as success.
  auto run = run_daemon_once(daemon.home(), daemon.socket_path());
  EXPECT_EQ(run.status, 1);
  const std::string reason = "Another quillmoret-dev-server daemon already holds " + daemon.home() +
                             "/quillmoret-dev-server.lock\n";
  // The reason reaches the terminal that started it, and the log.
  EXPECT_EQ(run.err, "Error: " + reason);
  EXPECT_NE(daemon.read_log().find("quillmoret-dev-server error: " + reason), std::string::npos) << daemon.read_log();
  // The loser must neither unlink the winner's socket nor write its own pid into the lock file.
  // The call at the end shows that the path still leads to a daemon that answers.
  EXPECT_TRUE(is_socket(daemon.socket_path()));
  EXPECT_EQ(lock_file_pid(daemon.home() + "/quillmoret-dev-server.lock"), daemon.process().pid());
  auto client = daemon.client();
  EXPECT_TRUE(client.call("session/info").has_value());
}

TEST(DaemonStartup, RefusedStartDoesNotRotateTheRunningDaemonsLog) {
  // The lock is held here rather than by a daemon, which would rotate its
  // own over-long log on its next line.
  TempDir home("qmd");
  // The log is made one byte longer than 1 MiB (1048576 + 1), the smallest size that a successful
  // start moves aside. A refused start has to leave even this one in place.
  const std::string log = home.file("daemon.log");
  { std::ofstream(log) << std::string(1048577, 'x'); }
  ScopedFd lock(::open(home.file("quillmoret-dev-server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // flock belongs to the open file description, so the daemon's own open of the same file
  // conflicts with this one for as long as the descriptor stays open. LOCK_NB makes the test fail
  // instead of hang if the lock is taken.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  auto run = run_daemon_once(home.path(), home.file("d.sock"));
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(std::filesystem::exists(home.file("daemon.log.old")));
  EXPECT_NE(slurp(log).find("already holds"), std::string::npos);
  // The file must have grown: the refusal was appended to the old content, and the log was not
  // truncated on the way.
  EXPECT_GT(std::filesystem::file_size(log), 1048577u);
}

TEST(DaemonStartup, LogRotatesOnlyAboveOneMebibyte) {
  // The two sizes sit on either side of the limit: exactly 1 MiB is still allowed, one byte more
  // is not.
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    TempDir home("qmd");
    {
      std::ofstream log(home.file("daemon.log"));
      log << std::string(size, 'x');
    }
    ChildProcess child = ChildProcess::spawn({binary_path(), "daemon", "--socket", home.file("d.sock")},
                                             test_environment(home.path()));
    ASSERT_TRUE(eventually([&] { return is_socket(home.file("d.sock")); }));
    // SIGKILL gives the daemon no chance to run shutdown code, so the folder is inspected as the
    // running daemon left it. The wait makes sure the process is gone before the files are read.
    child.kill(SIGKILL);
    child.wait(5s);
    // Moved aside at start: exactly as it was. (A log of exactly 1 MiB stays at
    // start and is moved aside by the running daemon at its next line.)
    const std::string old = home.file("daemon.log.old");
    // Existence alone cannot tell the two rotations apart. A log moved at start still has its
    // original size, while one moved later also holds lines the daemon added: the 1048576 case may
    // leave an old file, but a larger one, and so counts as not rotated at start.
    const bool rotated_at_start = std::filesystem::exists(old) && std::filesystem::file_size(old) == size;
    EXPECT_EQ(rotated_at_start, size > 1048576) << size;
  }
}

TEST(DaemonStartup, StaleSocketIsRemovedAndReplaced) {
  TempDir home("qmd");
  // bind fails on a name that already exists, even when nobody listens there. The daemon can serve
  // at this path only after finding the socket dead and unlinking it.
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
  EXPECT_EQ(run.err, "Error: Refusing to replace " + home.file("d.sock") + ": it is not a socket owned by this user\n");
  // The file must survive with its content, since it may be the user's data. The two checks after
  // it show that this refusal comes before the log and the lock are created.
  EXPECT_EQ(slurp(home.file("d.sock")), "not a socket");
  EXPECT_FALSE(std::filesystem::exists(home.file("daemon.log")));
  EXPECT_FALSE(std::filesystem::exists(home.file("quillmoret-dev-server.lock")));
}

TEST(DaemonStartup, RefusesASocketOutsideHome) {
  TempDir home("qmd");
  TempDir elsewhere("qmo");
  const std::string socket = elsewhere.file("d.sock");
  auto run = run_daemon_once(home.path(), socket);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Socket " + socket + " is not under $HOME (" + home.path() +
                         "); refusing to start a daemon outside the per-user boundary\n");
  // The socket, lock and log this start made are gone again.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// A refused start removes only what it made: a log and a lock that were
// there before stay.
TEST(DaemonStartup, RefusedStartKeepsFilesItFound) {
  TempDir home("qmd");
  // The socket's folder also holds the log and the lock, so files placed here beforehand are the
  // ones the refused start meets.
  TempDir elsewhere("qmo");
  { std::ofstream(elsewhere.file("daemon.log")) << "earlier\n"; }
  { std::ofstream(elsewhere.file("quillmoret-dev-server.lock")) << ""; }
  auto run = run_daemon_once(home.path(), elsewhere.file("d.sock"));
  EXPECT_EQ(run.status, 1);
  // The log that was found is kept and receives the reason for the refusal, whereas the socket had
  // no earlier file and must not remain.
  EXPECT_NE(slurp(elsewhere.file("daemon.log")).find("is not under $HOME"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(elsewhere.file("quillmoret-dev-server.lock")));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("d.sock")));
}

// Whoever can write the socket's folder could move the socket aside and
// listen in its place: such a folder refuses the start, and nothing is
// made in it.
TEST(DaemonStartup, RefusesASocketFolderOthersCanWriteOrALink) {
  TempDir home("qmd");
  const std::string shared = home.file("shared"), group = home.file("group"), link = home.file("link");
  const std::string state = home.file(".quillmoret");
  for (const auto& dir : {shared, group, state}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The modes are set with chmod because the mode given to mkdir is reduced by the umask: with a
  // umask of 022, asking for 0777 would produce 0755 and the folder would not be writable by
  // others.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  // The link leads to the home folder itself, which is real. What gets refused is therefore the
  // link as the last part of the folder's path, not the place it points to.
  ASSERT_EQ(::symlink(home.path().c_str(), link.c_str()), 0);
  // args follow the word "daemon", folder is the one the message has to name, and why is the rest
  // of that message. The case with empty args uses the default socket, whose folder is .quillmoret
  // in the home.
  struct Case {
    std::vector<std::string> args;
    std::string folder;
    std::string why;
  } cases[] = {
      {{"--socket", shared + "/d.sock"}, shared, " is writable by other users (mode 777); remove their write access (chmod go-w)"},
      {{"--socket", group + "/d.sock"}, group, " is writable by other users (mode 770); remove their write access (chmod go-w)"},
      {{}, state, " is writable by other users (mode 777); remove their write access (chmod go-w)"},
      {{"--socket", link + "/d.sock"}, link, " is not a real directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binary_path(), "daemon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = run_program_once(argv, test_environment(home.path()), "", 20s);
    EXPECT_EQ(run.status, 1) << c.folder;
    EXPECT_EQ(run.err, "Error: Cannot use socket folder: " + c.folder + c.why + "\n");
    // Both socket names are checked because the case without arguments would create the default
    // one. For the link case the path is followed, so this looks into the home folder.
    for (const char* name : {"d.sock", "quillmoret-dev-server.sock", "quillmoret-dev-server.lock", "daemon.log"}) {
      EXPECT_FALSE(std::filesystem::exists(c.folder + "/" + name)) << c.folder << "/" << name;
    }
  }
}

TEST(DaemonStartup, SocketReachedThroughALinkIntoHomeIsAccepted) {
  TempDir home("qmd");
  TempDir outside("qml");
  const std::string link = outside.file("home-link");
  ASSERT_EQ(::symlink(home.path().c_str(), link.c_str()), 0);
  // The link is on the way to the folder; the folder itself is real.
  ChildProcess child = ChildProcess::spawn({binary_path(), "daemon", "--socket", link + "/run/d.sock"},
                                           test_environment(home.path()));
  // The client uses the direct path while the daemon was given the one through the link; both must
  // reach the same socket. The run folder was not made by the test, so the daemon has to create
  // it.
  TestClient client = TestClient::open(home.file("run/d.sock"), "c");
  EXPECT_TRUE(client.call("session/info").has_value());
}

TEST(DaemonStartup, OverLongSocketPathFailsWithoutTruncation) {
  TempDir home("qmd");
  // 120 characters are allowed for one folder name, where Linux file systems commonly accept 255,
  // but not for a Unix socket address, which has 108 bytes for the whole path. The failure
  // therefore comes from the address and not from creating the folder.
  const std::string dir = home.path() + "/" + std::string(120, 'a');
  auto run = run_daemon_once(home.path(), dir + "/d.sock");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Failed to bind daemon socket " + dir + "/d.sock: File name too long (os error 36)\n");
}

TEST(DaemonStartup, ExistingHealthyDaemonWithoutTheLockMeansSuccess) {
  // A socket served by some process that does not hold this folder's lock.
  TempDir home("qmd");
  // The fake answers the probe but takes no lock, so the daemon gets past the lock and then finds
  // a healthy peer on the socket. The start has nothing left to do and ends with 0, unlike the
  // start that loses the lock and ends with 1.
  FakeDaemon fake(home.file("d.sock"));
  auto run = run_daemon_once(home.path(), home.file("d.sock"));
  EXPECT_EQ(run.status, 0);
}

TEST(DaemonStartup, UnhealthySocketThatAcceptsFailsTheStart) {
  TempDir home("qmd");
  // Answers the handshake with version 2. The probe gives up at the acknowledgement, before it
  // sends a request, so no responder is needed. The socket accepts connections and thus is not
  // stale: the daemon reports it instead of removing it.
  FakeDaemon fake(home.file("d.sock"), nullptr, Json{{"transport", "quillmoret-rpc"}, {"version", 2}});
  auto run = run_daemon_once(home.path(), home.file("d.sock"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Existing daemon socket " + home.file("d.sock") +
                         " accepts connections but failed health probe: Daemon probe received mismatched transport "
                         "version. Restart the remote server to replace the daemon.\n");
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
  // Compared on the raw text, because the parsed value would not show which key was written first.
  // Searching backwards from position 0 matches at the very start or not at all.
  EXPECT_EQ(run.out.rfind("{\"info\":", 0), 0u);
  EXPECT_EQ((*line)["ok"], true);
  EXPECT_EQ((*line)["info"]["version"], "0.9.61");
  EXPECT_EQ(line->size(), 2u);

  // The folder exists but the socket does not, so connect fails with error 2. Standard output must
  // stay empty, so that a caller reading JSON from it sees nothing on failure.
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
  // The cases follow the order of the probe's steps: the acknowledgement's transport, its version,
  // then the answer to session/info. The first two fail before a request is made and leave respond
  // null.
  struct Case {
    std::optional<Json> ack;
    FakeDaemon::Responder respond;
    std::string expected;
  };
  // The body is captured by value, since the responder runs after the temporary passed in here is
  // gone. The same reply is given whatever the request says, so the bodies carry id 1 to match the
  // probe's first request.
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
    // The fake lives for one pass of the loop. It has to be gone before the next one takes the
    // same path. In the last case the version is the number 7, which the probe treats like a
    // missing one because it wants text.
    FakeDaemon fake(dir.file("p.sock"), c.respond, c.ack);
    std::string error;
    EXPECT_FALSE(probe_daemon(dir.file("p.sock"), 3, &error));
    EXPECT_EQ(error, c.expected);
  }
}

TEST(ProbeFunction, SilentPeerTimesOut) {
  TempDir dir("qmp");
  const std::string path = dir.file("s.sock");
  // Bound and listening, but accept is never called. The kernel completes a connection from the
  // backlog by itself, so the probe connects and sends its hello, and fails only when it waits for
  // the reply.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 4);  // accepts (backlog) but never writes
  std::string error;
  EXPECT_FALSE(probe_daemon(path, 1, &error));
  // Compares the beginning of the message, which names the step that failed, and leaves the
  // system's wording after it open.
  EXPECT_EQ(error.rfind("Failed to read probe handshake ack: ", 0), 0u) << error;
  ::close(fd);
}

TEST(ProbeFunction, DefaultSocketPathFollowsHome) {
  const char* saved = std::getenv("HOME");
  // The value is copied before the environment changes, because the pointer from getenv may no
  // longer be valid after unsetenv or setenv.
  std::string saved_value = saved ? saved : "";
  ::unsetenv("HOME");
  EXPECT_EQ(default_socket_path(), "./.quillmoret/quillmoret-dev-server.sock");
  ::setenv("HOME", "/h/", 1);
  // The home path is joined as it stands: its trailing slash is kept and gives a double one, which
  // the system treats as a single slash. With no HOME at all the path starts at the current
  // folder.
  EXPECT_EQ(default_socket_path(), "/h//.quillmoret/quillmoret-dev-server.sock");
  if (saved) ::setenv("HOME", saved_value.c_str(), 1);
}

// The proxy finds a dead socket of a killed daemon, starts a new daemon in
// the background and relays frames both ways.
TEST(ProxyMode, StartsADaemonAfterAKillAndRelaysFrames) {
  TestDaemon first;
  ASSERT_TRUE(first.ready());
  first.process().kill(SIGKILL);
  // The process must have ended before the next two checks. Its death releases the lock and stops
  // the listening, but the socket's name stays in the folder, which is the state the proxy has to
  // recover from.
  first.process().wait(5s);
  ASSERT_TRUE(is_socket(first.socket_path()));
  ASSERT_FALSE(socket_accepts_connections(first.socket_path()));

  const std::string err_path = first.home() + "/proxy.err";
  ChildProcess proxy = ChildProcess::spawn({binary_path(), "proxy", "--socket", first.socket_path()},
                                           test_environment(first.home()), true, err_path);
  // The client gets its own duplicates of the pipe ends, so that it and the ChildProcess each
  // close what they own. They are close-on-exec, because a copy inherited by a later child would
  // keep the proxy's input open.
  TestClient client(::fcntl(proxy.stdout_fd(), F_DUPFD_CLOEXEC, 0), ::fcntl(proxy.stdin_fd(), F_DUPFD_CLOEXEC, 0));
  auto ack = client.hello("proxy-client");
  ASSERT_TRUE(ack) << slurp(err_path);
  EXPECT_EQ((*ack)["transport"], "quillmoret-rpc");
  auto response = client.call("session/info");
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["id"], 1);
  EXPECT_TRUE(eventually([&] { return slurp(err_path).find("quillmoret-dev-server proxy ready\n") != std::string::npos; }));

  // The proxy started the new daemon, not the test, so its pid is known just from the lock file. A
  // different pid shows that the lock was taken over and rewritten.
  auto new_pid = lock_file_pid(first.home() + "/quillmoret-dev-server.lock");
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, first.process().pid());

  // End of input ends the proxy at once.
  client.close();
  // Both copies of the write end have to be closed, the client's above and this one; with either
  // still open the proxy would never see the end of its input.
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(10s), 0);
  // The daemon goes on running after its proxy has ended, so it is killed by pid; otherwise it
  // would outlive the test.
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
  // Standard output must not be the proxy's pipe, or the daemon would hold that pipe open after
  // the proxy ends. With the error code overload an unreadable link gives an empty path and a
  // failed comparison, not an exception.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*daemon_pid) + "/fd/1", ec), "/dev/null");

  auto created = client.call("terminal/create", {{"shell", "/bin/sh"}});
  ASSERT_TRUE(created);
  const std::string id = (*created)["result"].value("terminalId", "");
  ASSERT_FALSE(id.empty()) << created->dump();
  // The shell lists its own descriptors and environment. The end marker is computed on purpose: a
  // terminal may echo the typed text, which contains $((1+1)), while "end-of-2check" appears only
  // once the shell has run the command.
  client.send_notification(
      "terminal/write",
      {{"terminalId", id},
       {"data", encode_base64("for f in /proc/$$/fd/*; do readlink $f; done; env; echo end-of-$((1+1))check; exit\n")}});
  std::string output;
  // Output arrives in pieces of any size, so it is joined and searched after the exit message; a
  // word split over two messages would otherwise be missed. Messages of other kinds are skipped.
  for (;;) {
    auto message = client.read_message(20s);
    ASSERT_TRUE(message) << output;
    if ((*message).value("method", "") == "terminal/exit") break;
    if ((*message).value("method", "") == "terminal/output") {
      output += *decode_base64((*message)["params"]["data"].get<std::string>());
    }
  }
  // An assertion, because the two checks below look for absence and would also pass on output that
  // was cut short. A pipe shows up in the listing as "pipe:" followed by its inode number.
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
  // The input holds a single hello and then ends, so the proxy relays it and stops by itself. The
  // unchanged pid in the lock file shows that no second daemon took over.
  const std::string input = frame_bytes(dump_json(hello));
  auto run = run_program_once({binary_path(), "proxy", "--socket", daemon.socket_path()},
                              test_environment(daemon.home()), input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lock_file_pid(daemon.home() + "/quillmoret-dev-server.lock"), daemon.process().pid());
}

// A proxy whose daemon refuses to start says the daemon's reason, and
// leaves nothing behind in the folder either.
TEST(ProxyMode, ReportsWhyTheDaemonWouldNotStart) {
  TempDir home("qmd");
  TempDir elsewhere("qmo");
  const std::string socket = elsewhere.file("d.sock");
  auto run = run_program_once({binary_path(), "proxy", "--socket", socket}, test_environment(home.path()), "", 30s);
  EXPECT_EQ(run.status, 1);
  // The reason is the daemon's own, word for word, but behind the proxy's prefix in place of the
  // "Error: " a daemon started directly prints.
  EXPECT_EQ(run.err, "quillmoret-dev-server error: Socket " + socket + " is not under $HOME (" + home.path() +
                         "); refusing to start a daemon outside the per-user boundary\n");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// The log is kept under 1 MiB while the daemon runs, not only at start.
TEST(DaemonLog, MovesAsideOnceWhileRunningAndGoesOnInAFreshFile) {
  TempDir home("qmd");
  // The log starts 512 bytes below the limit: short enough not to be moved at start, long enough
  // for a few lines to push it over.
  const std::string earlier(1048576 - 512, 'x');
  { std::ofstream(home.file("daemon.log")) << earlier; }
  ChildProcess child = ChildProcess::spawn({binary_path(), "daemon", "--socket", home.file("d.sock")},
                                           test_environment(home.path()));
  // Each connection adds a line or two; a few push the log past the limit.
  ASSERT_TRUE(eventually(
      [&] {
        // A new client for each attempt, since it is the connections that produce log lines.
        // Attempts made before the daemon listens fail to connect and are simply repeated; the
        // reply to hello is not needed.
        TestClient c;
        if (c.connect(home.file("d.sock"))) c.hello("log-filler");
        return std::filesystem::exists(home.file("daemon.log.old"));
      },
      20s));
  // The old file must begin with all of the earlier text, so nothing was cut off. Its size above 1
  // MiB shows that the move follows the line that crosses the limit.
  EXPECT_EQ(slurp(home.file("daemon.log.old")).rfind(earlier, 0), 0u);
  EXPECT_GT(std::filesystem::file_size(home.file("daemon.log.old")), 1048576u);
  EXPECT_EQ(mode_of(home.file("daemon.log")), 0600u);
  TestClient after = TestClient::open(home.file("d.sock"), "after-rotation");
  ASSERT_TRUE(after.call("session/info"));
  // The name from the hello has to turn up in the new file, which shows that the daemon writes
  // there and not through its old descriptor into the file moved aside.
  EXPECT_TRUE(eventually([&] { return slurp(home.file("daemon.log")).find("after-rotation") != std::string::npos; }, 20s))
      << slurp(home.file("daemon.log"));
  EXPECT_LT(std::filesystem::file_size(home.file("daemon.log")), 65536u);
}

// Temporary files of state writes that were killed half-way are removed at
// start: only old ones of that exact name, only in the daemon's own folders.
TEST(DaemonStartup, RemovesLeftoversOfInterruptedStateWrites) {
  TempDir home("qmd");
  const std::string state = home.file(".quillmoret"), tasks = state + "/scheduled-tasks", open = home.file("open");
  for (const auto& dir : {state, tasks, open}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // old sets the file's times back; removed is the expected outcome. Each kept file misses one
  // condition: it is too recent, its suffix is not a UUID, it lacks the temporary name, or its
  // folder is not the daemon's.
  struct Case {
    std::string path;
    bool old;
    bool removed;
  } cases[] = {
      {state + "/.execution-context-id.quillmoret-tmp-" + uuid, true, true},
      {tasks + "/.tasks.json.quillmoret-tmp-" + uuid, true, true},
      {tasks + "/.tasks.json.quillmoret-tmp-1f8fad5b-d9cb-469f-a165-70867728950e", false, false},  // being written
      {tasks + "/.tasks.json.quillmoret-tmp-notauuid", true, false},
      {tasks + "/tasks.json", true, false},
      {open + "/.x.quillmoret-tmp-" + uuid, true, false},  // not one of its folders
  };
  for (const auto& c : cases) {
    { std::ofstream(c.path) << "partial"; }
    if (c.old) {
      // Sets access and modification time two minutes back, which has to count as old. Files not
      // treated this way keep the time of their creation a moment ago.
      const struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0);
    }
  }
  ChildProcess daemon = ChildProcess::spawn({binary_path(), "daemon", "--socket", home.file("d.sock")},
                                            test_environment(home.path(), {"QUILLMORET_SCHEDULED_TASKS_DIR=" + tasks}));
  TestClient client = TestClient::open(home.file("d.sock"), "c");
  // An answered call shows that the daemon is serving; the leftovers are expected to be gone by
  // then, so the files are checked once without polling.
  ASSERT_TRUE(client.call("session/info"));
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
}

// A relative path or a default "." of a request means the home folder, never
// the folder the program was started in.
TEST(WorkingFolder, DaemonAndStdioServerWorkInTheHomeFolder) {
  TempDir start("qmw");
  { std::ofstream(start.file("marker.txt")) << "the start folder"; }
  // The shell takes the first word after the script as $0, here the start folder, and the words
  // appended later as "$@", the program to run. exec replaces the shell, so the pid the test holds
  // is that of the program.
  const std::vector<std::string> in_start = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", start.path()};
  // The size tells which marker was opened: 4 bytes for "home", 16 for "the start folder". An
  // error reply becomes a null value, which does not equal 4 either.
  auto marker_size = [](TestClient& client) {
    auto r = client.call("fs/stat", {{"path", "marker.txt"}});
    return r && r->contains("result") ? (*r)["result"]["size"] : Json();
  };

  TestDaemon daemon({}, in_start);
  ASSERT_TRUE(daemon.ready());
  { std::ofstream(daemon.home() + "/marker.txt") << "home"; }
  auto client = daemon.client();
  EXPECT_EQ(marker_size(client), 4);

  TempDir home("qms");
  { std::ofstream(home.file("marker.txt")) << "home"; }
  std::vector<std::string> argv = in_start;
  // No mode word follows the program's path, so this runs the stdio server, which must treat
  // relative paths just as the daemon does.
  argv.push_back(binary_path());
  ChildProcess stdio = ChildProcess::spawn(argv, test_environment(home.path()), true, home.file("stderr"));
  TestClient piped(::fcntl(stdio.stdout_fd(), F_DUPFD_CLOEXEC, 0), ::fcntl(stdio.stdin_fd(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(piped.hello("stdio"));
  EXPECT_EQ(marker_size(piped), 4);
  piped.close();
  stdio.close_stdin();
  EXPECT_EQ(stdio.wait(10s), 0);
}

// The client of the README reaches a daemon that it starts through proxy.
TEST(TryClient, GetsSessionInfoThroughProxy) {
  TempDir home("qmd");
  const std::string socket = home.file("d.sock");
  auto run = run_program_once({"/usr/bin/python3", std::string(QM_SOURCE_DIR) + "/scripts/try-client", binary_path(),
                               "--socket", socket},
                              test_environment(home.path()), "", 60s);
  // The daemon started behind the client keeps running, so it is stopped before the results are
  // judged. There is no pid if the start never got as far as the lock file.
  auto pid = lock_file_pid(home.file("quillmoret-dev-server.lock"));
  if (pid) kill_program_process(*pid);
  EXPECT_EQ(run.status, 0) << run.err;
  // The acknowledgement is printed as a Python dictionary with single quotes, the session info as
  // JSON with double quotes, hence the two styles of search text.
  EXPECT_NE(run.out.find("'transport': 'quillmoret-rpc'"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"version\": \"0.9.61\""), std::string::npos) << run.out;
}

TEST(DaemonHelpers, OpenFileLimitTargets) {
  // The soft limit goes up to 65536 or to the hard limit, whichever is lower: 1024 with 8192 gives
  // 8192, 20000 with 524288 gives 65536. When unlimited is set the hard value is not used. No
  // value is expected where nothing can be gained, as with 1024 and 1024.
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
  // The callback refuses anything above 10240, so 65536 fails and a lower target is accepted. The
  // function returns the value that was really set, not the one it tried first.
  EXPECT_EQ(got, 10240u);
}

TEST(DaemonHelpers, HomeBoundaryComparesComponents) {
  EXPECT_TRUE(path_is_under("/home/a/x.sock", "/home/a"));
  EXPECT_TRUE(path_is_under("/home/a/b/x.sock", "/home/a/"));
  // "/home/ab" begins with the text "/home/a" but is a different folder, so a plain prefix
  // comparison would wrongly accept it. A trailing slash on the home path, as in the case above,
  // makes no difference.
  EXPECT_FALSE(path_is_under("/home/ab/x.sock", "/home/a"));
  EXPECT_FALSE(path_is_under("/tmp/x.sock", "/home/a"));
}

}  // namespace
}  // namespace qm::test
