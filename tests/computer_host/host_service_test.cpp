// The computer-host service on its socket: status, start-up refusals, the
// one-request protocol and shutdown, with the built program.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_fd.h"
#include "support/computer_host_support.h"
#include "support/fake_daemon.h"
#include "wire/frame.h"
#include "wire/unix_socket.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Real host processes are driven over their Unix socket, where a request is one frame and the
// reply is one frame holding either a result or an error. Most tests use TestComputerHost; those
// that must prepare the home folder or kill the process spawn the program themselves and poll
// computer.hostStatus until it answers, since start-up takes time. Refused starts are run to their
// end and judged by their stderr. error_of gives an empty string both for a success and for no
// reply at all, so only a comparison with a non-empty text proves that an error came back.
std::string error_of(const std::optional<Json>& reply) {
  if (!reply || !reply->contains("error")) return "";
  return (*reply)["error"]["message"].get<std::string>();
}

// Runs a second host on `socket` to its end and gives (status, stderr).
ProgramRun run_host(const std::vector<std::string>& env, const std::string& socket) {
  // A refused start has to end by itself; the 20 seconds bound a host that starts serving instead.
  return run_program_once({binary_path(), "computer-host", "--socket", socket}, env, "", std::chrono::seconds(20));
}

TEST(ComputerHost, StatusAndProtocolErrors) {
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  auto status = host.call("computer.hostStatus");
  ASSERT_TRUE(status);
  // Refers into the reply held by status, which therefore has to stay alive and unchanged.
  const Json& r = (*status)["result"];
  EXPECT_EQ(r["protocol_version"], 1);
  EXPECT_EQ(r["version"], "0.9.61");
  EXPECT_EQ(r["pid"], host.process().pid());
  EXPECT_EQ(r["binary_changed"], false);
  // rfind from position 0 can match only at the start, so this is a prefix test: result is the
  // first member of the reply.
  EXPECT_EQ(dump_json(*status).rfind("{\"result\":{", 0), 0u);

  EXPECT_EQ(error_of(host.call("computer.nothing")), "Unknown computer method");
  // The parameters are an object but lack argv, so the refusal concerns the content and not the
  // method name.
  EXPECT_EQ(error_of(host.call("computer.command", Json::object())), "computer.command requires argv array");

  // An empty connection still gets its reply (or the close).
  {
    int e = 0;
    ScopedFd fd(connect_unix_socket(host.socket(), &e));
    ASSERT_TRUE(fd.ok());
    ::shutdown(fd.get(), SHUT_WR);
    // Shutting down only the write side ends the request at zero bytes and leaves the read side
    // open for the answer.
    auto frame = read_frame(fd.get());
    ASSERT_TRUE(std::holds_alternative<std::string>(frame));
    EXPECT_EQ(std::get<std::string>(frame), R"({"error":{"message":"Empty computer request"}})");
  }
  // Not JSON: the parser's message.
  {
    int e = 0;
    ScopedFd fd(connect_unix_socket(host.socket(), &e));
    // The frame is well formed and only its payload is broken, so the failure comes from parsing
    // the JSON. The parser's wording is not fixed here, only that an error is returned.
    ASSERT_TRUE(write_frame(fd.get(), "{nope"));
    auto frame = read_frame(fd.get());
    ASSERT_TRUE(std::holds_alternative<std::string>(frame));
    EXPECT_NE(std::get<std::string>(frame).find("\"error\""), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(host.socket().c_str(), &st), 0);
  // The mask drops the file type bits. With 0600 no other ordinary user can connect.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ComputerHost, ThirtyThirdConnectionIsClosedWithoutReply) {
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  // Holds the descriptors open: a connection takes its place without sending anything, and closing
  // one would free that place.
  std::vector<ScopedFd> open;
  for (int i = 0; i < 32; ++i) {
    int e = 0;
    open.emplace_back(connect_unix_socket(host.socket(), &e));
    ASSERT_TRUE(open.back().ok());
  }
  // Accepted in order, so the 33rd finds 32 being served.
  int e = 0;
  ScopedFd extra(connect_unix_socket(host.socket(), &e));
  // Connecting still succeeds, because the kernel completes it before the host accepts. The
  // refusal shows only when the connection is closed.
  ASSERT_TRUE(extra.ok());
  (void)write_frame(extra.get(), R"({"method":"computer.hostStatus"})");
  // The host may have closed before the request was written, so the result of the write is ignored
  // and the read decides: no frame arrives.
  EXPECT_FALSE(std::holds_alternative<std::string>(read_frame(extra.get())));
  open.clear();
  // The host needs a moment to notice the 32 closed connections, so the call is repeated until a
  // place is free.
  EXPECT_TRUE(eventually([&] { return host.call("computer.hostStatus").has_value(); }));
}

TEST(ComputerHost, StartRefusals) {
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  // A second host on the same folder.
  auto second = run_host(host.env(), host.socket());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "quillmoret-dev-server error: Computer host already running\n");
  // The refused start must not have removed or replaced the socket of the running host.
  EXPECT_TRUE(host.call("computer.hostStatus").has_value());

  TempDir other("qcr");
  // A separate home where no host runs, so the refusals below come from the path checks and not
  // from a host already running.
  const auto env = test_environment(other.path(), {"QUILLMORET_COMPUTER_HOME=" + other.file("home")});
  // A regular file at the socket path is kept.
  ::mkdir(other.file("s").c_str(), 0700);
  { std::ofstream(other.file("s/host.sock")) << "keep"; }
  // The folder is 0700 and passes its own check, which leaves the regular file as the reason.
  auto run = run_host(env, other.file("s/host.sock"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "quillmoret-dev-server error: Refusing to replace " + other.file("s/host.sock") +
                         ": it is not a socket of this user\n");
  // Unchanged content shows that the file was neither truncated nor recreated.
  EXPECT_EQ(slurp(other.file("s/host.sock")), "keep");
  // A socket folder that others may write is refused, never chmod-ed.
  ::mkdir(other.file("open").c_str(), 0770);
  ::chmod(other.file("open").c_str(), 0770);
  // mkdir's mode is reduced by the umask, so the chmod after it is what makes the group write bit
  // certain.
  run = run_host(env, other.file("open/host.sock"));
  EXPECT_EQ(run.err,
            "quillmoret-dev-server error: Computer state must be a private directory: " + other.file("open") + "\n");
  struct stat st {};
  ::stat(other.file("open").c_str(), &st);
  // The mode is read back after the refusal: the host reports the folder and leaves its
  // permissions as they were.
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  // A link in place of the folder.
  ::symlink(other.file("s").c_str(), other.file("link").c_str());
  // The link leads to the private folder that passed above, so the link itself is what is refused,
  // with a message of its own.
  run = run_host(env, other.file("link/host.sock"));
  EXPECT_EQ(run.err, "quillmoret-dev-server error: Computer state must be a directory owned by this user\n");
  run = run_host(env, "/");
  EXPECT_EQ(run.err, "quillmoret-dev-server error: Computer socket needs parent\n");
}

TEST(ComputerHost, StaleSocketIsReplacedAndShutdownEndsWithZero) {
  TempDir home("qcs");
  const std::string chome = home.file("computer");
  const auto env = test_environment(home.path(), {"QUILLMORET_COMPUTER_HOME=" + chome});
  // No --socket is given in this test; this is the place the host chooses inside its computer
  // folder.
  const std::string socket = chome + "/computer-host.sock";
  auto first = ChildProcess::spawn({binary_path(), "computer-host"}, env);
  // Waiting for an answer makes sure the socket file exists before the process is killed.
  ASSERT_TRUE(eventually([&] { return computer_host_call(socket, "computer.hostStatus").has_value(); }));
  // SIGKILL cannot be caught, so the host gets no chance to remove its socket.
  first.kill(SIGKILL);
  // The first host must be gone before the second starts, or the second could be refused as
  // already running.
  first.wait(std::chrono::seconds(5));
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);  // left behind

  auto second = ChildProcess::spawn({binary_path(), "computer-host"}, env);
  // Nobody listens on the leftover socket, so an answer here can come only from the second host
  // after it has put its own in place.
  ASSERT_TRUE(eventually([&] { return computer_host_call(socket, "computer.hostStatus").has_value(); }));
  auto reply = computer_host_call(socket, "computer.shutdown");
  ASSERT_TRUE(reply);
  // The answer is sent before the process ends, so a caller learns that the request was taken.
  EXPECT_EQ(dump_json(*reply), R"({"result":{"stopping":true}})");
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 0);
}

TEST(ComputerHost, BinaryChangedFollowsTheProgramFile) {
  TempDir bin("qcb");
  // The test changes the times of this file and deletes it, so it works on a copy of the program.
  const std::string copy = bin.file("quillmoret-dev-server");
  fs::copy_file(binary_path(), copy);
  ::chmod(copy.c_str(), 0755);
  // An older time first, so the start is later than the file.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, copy.c_str(), old_times, 0);
  // Started after the file time was set back, so the program file is older than the host and the
  // flag begins as false.
  TestComputerHost host({}, copy);
  ASSERT_TRUE(host.ready());
  // Asks the host anew each time. The lambda returns a copy, so the value outlives the temporary
  // reply.
  auto changed = [&] { return (*host.call("computer.hostStatus"))["result"]["binary_changed"]; };
  EXPECT_EQ(changed(), false);
  ::utimensat(AT_FDCWD, copy.c_str(), nullptr, 0);  // touched: now
  EXPECT_EQ(changed(), true);
  ::utimensat(AT_FDCWD, copy.c_str(), old_times, 0);
  // The flag goes back to false with the old time: it is worked out for each request and not
  // remembered once set.
  EXPECT_EQ(changed(), false);
  ::unlink(copy.c_str());
  // A program file that is gone counts as changed.
  EXPECT_EQ(changed(), true);
}

// Saved computers come back stopped; the unusable ones are skipped.
TEST(ComputerHost, ReloadTable) {
  TempDir home("qcl");
  const std::string chome = home.file("computer");
  const std::string sessions = chome + "/sessions";
  fs::create_directories(sessions);
  ::chmod(chome.c_str(), 0700);
  // The chmod before this makes the computer folder private, whatever the umask left; a host
  // refuses a folder open to others.
  TempDir worktree("qcw");
  // Lays out one saved computer: a folder named by its id, with an artifacts folder and
  // session.json inside.
  auto save = [&](const std::string& id, const Json& doc) {
    fs::create_directories(sessions + "/" + id + "/artifacts");
    std::ofstream(sessions + "/" + id + "/session.json") << doc.dump(2);
  };
  const std::string good = "6f1c1b8e-2d4a-4c3b-9a1e-0b5f7d2c3a41";
  const std::string plain = "0b7e6c1d-5f2a-4e8b-8c3d-9a1f2e3d4c5b";
  Json doc = Json::object();
  doc["worktree_path"] = worktree.path();
  doc["name"] = "Saved";
  doc["backend"] = "desktop";
  doc["generation"] = 7;
  // Only this artifact is valid: its id is a UUID and its path lies in the computer's own
  // artifacts folder. The next one points outside that folder, and the third has an id that is not
  // a UUID although its path is inside.
  Json inside = {{"artifact_id", "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
                 {"path", sessions + "/" + good + "/artifacts/1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d.png"},
                 {"kind", "screenshot"}};
  Json outside = {{"artifact_id", "2d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d"}, {"path", "/etc/passwd"}};
  Json not_uuid = {{"artifact_id", "x"}, {"path", sessions + "/" + good + "/artifacts/x.png"}};
  doc["artifacts"] = Json::array({inside, outside, not_uuid});
  save(good, doc);
  // Only the worktree is given, so this computer shows the defaults for name, backend and
  // generation.
  save(plain, Json{{"worktree_path", worktree.path()}});
  // The document is a good one, so the folder name alone causes the skip.
  save("not-a-uuid", doc);
  save("7a1c1b8e-2d4a-4c3b-9a1e-0b5f7d2c3a41", Json{{"name", "no worktree"}});
  const std::string big = "8a1c1b8e-2d4a-4c3b-9a1e-0b5f7d2c3a41";
  fs::create_directories(sessions + "/" + big);
  {
    Json large = doc;
    // The padding adds 3,145,728 bytes to an otherwise valid document, so its size alone rules it
    // out.
    large["pad"] = std::string(3 * 1024 * 1024, 'x');
    std::ofstream(sessions + "/" + big + "/session.json") << large.dump();
  }
  // The link leads to the valid file of the first computer, so being a link is the only reason to
  // skip it.
  const std::string linked = "9a1c1b8e-2d4a-4c3b-9a1e-0b5f7d2c3a41";
  fs::create_directories(sessions + "/" + linked);
  ::symlink((sessions + "/" + good + "/session.json").c_str(), (sessions + "/" + linked + "/session.json").c_str());

  const auto env = test_environment(home.path(), {"QUILLMORET_COMPUTER_HOME=" + chome});
  auto host = ChildProcess::spawn({binary_path(), "computer-host"}, env);
  const std::string socket = chome + "/computer-host.sock";
  ASSERT_TRUE(eventually([&] { return computer_host_call(socket, "computer.hostStatus").has_value(); }));

  auto list = computer_command(socket, {"list"}, worktree.path());
  ASSERT_TRUE(list && list->contains("result")) << dump_json(*list);
  const Json& computers = (*list)["result"]["computers"];
  // Six folders were written and two are usable: the full one and the plain one.
  ASSERT_EQ(computers.size(), 2u) << dump_json(computers);
  auto status = computer_command(socket, {"status", "--id", good}, worktree.path());
  ASSERT_TRUE(status && status->contains("result")) << dump_json(*status);
  const Json& s = (*status)["result"];
  EXPECT_EQ(s["state"], "stopped");
  // The saved 7 plus one: input that still carries the generation from before the restart is then
  // refused as stale.
  EXPECT_EQ(s["generation"], 8);
  EXPECT_EQ(s["name"], "Saved");
  EXPECT_EQ(s["backend"], "desktop");
  EXPECT_EQ(s["error"], "The computer host restarted. Live state was lost; saved evidence is available.");
  ASSERT_EQ(s["artifacts"].size(), 1u);
  EXPECT_EQ(s["artifacts"][0], inside);
  auto p = computer_command(socket, {"status", "--id", plain}, worktree.path());
  EXPECT_EQ((*p)["result"]["name"], "Computer");
  EXPECT_EQ((*p)["result"]["backend"], "vnc");
  EXPECT_EQ((*p)["result"]["generation"], 1);
  // Reloaded computers belong to nobody: no default selection.
  EXPECT_EQ(error_of(computer_command(socket, {"status"}, worktree.path())),
            "Select a computer with --id; use dev computer list");
  stop_computer_host(socket);
  EXPECT_EQ(host.wait(std::chrono::seconds(10)), 0);
  // Reloading wrote nothing.
  EXPECT_EQ(parse_json_strict(slurp(sessions + "/" + good + "/session.json"))->at("generation"), 7);
}

}  // namespace
}  // namespace qm::test
