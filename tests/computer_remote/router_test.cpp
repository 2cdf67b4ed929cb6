// The daemon's computer router: starting, keeping and replacing the host,
// through the daemon and the computer-rpc-stdio forwarder; computer.policy.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "computer_remote/host_client.h"
#include "support/computer_host_support.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// The tests put a computer host in a certain state, or leave it out, send a command through a
// daemon or the one-shot `computer-rpc-stdio` program, and see which host answered. Evidence comes
// from the reply and from files in the computer folder of a temporary HOME: the host's own log,
// the log of a fake host, and the policy file. A fake host must be running before the command is
// sent, as the router decides on the state it finds. Real hosts live on after the program that
// started them, so the tests stop them.
std::string computer_home_of(const std::string& home) { return home + "/.quillmoret/computer"; }
std::string host_socket_of(const std::string& home) { return computer_home_of(home) + "/computer-host.sock"; }

Json help_params() { return Json{{"argv", Json::array({"help"})}}; }

// With `ignore_shutdown` the fake keeps running after a shutdown request, which the refusal test
// needs.
ChildProcess start_fake_host(const std::string& home, const std::string& version, const std::string& protocol,
                             bool changed, bool ignore_shutdown = false) {
  return start_fake_computer_host(home, version, protocol, changed, ignore_shutdown);
}

// Holds the methods the fake received, one per line in order of arrival, and so shows what the
// router asked before it decided.
std::string fake_log(const std::string& home) { return slurp(computer_home_of(home) + "/fake.log"); }

TEST(ComputerRouter, StartsAHostThroughTheDaemonAndAnswers) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto client = daemon.client();
  // No host runs yet, so this call includes the start of one and gets a longer timeout.
  auto r = client.call("computer.command", help_params(), std::chrono::seconds(30));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->contains("result")) << dump_json(*r);
  EXPECT_EQ((*r)["result"]["usage"].get<std::string>().rfind("dev computer open", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((computer_home_of(daemon.home()) + "/host.log").c_str(), &st), 0);
  // The log is for its owner alone, and the folder around it too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(computer_home_of(daemon.home()).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A host error is -32071 with its text and no data.
  r = client.call("computer.command", Json{{"argv", Json::array({"status"})}});
  ASSERT_TRUE(r);
  // Comparing the whole error object also proves that it has no `data` key.
  EXPECT_EQ(dump_json((*r)["error"]),
            R"({"code":-32071,"message":"Computer commands require a worktree or cwd"})");

  // The host outlives the daemon's request, in its own session.
  auto status = computer_host_call(host_socket_of(daemon.home()), "computer.hostStatus");
  ASSERT_TRUE(status);
  const pid_t host_pid = (*status)["result"]["pid"].get<pid_t>();
  // A process whose session id equals its own id leads that session, so it is detached from the
  // daemon's.
  EXPECT_EQ(::getsid(host_pid), host_pid);
  stop_computer_host(host_socket_of(daemon.home()));
}

TEST(ComputerRouter, KeepsOrReplacesARunningHost) {
  struct Case {
    std::string version, protocol;
    bool changed;
    bool replaced;
  };
  // The host to be started is 0.9.61 with protocol 1. A running one is replaced if it is older,
  // speaks another protocol, has no readable version of three parts, or has the same version but
  // `changed` set. A newer one is kept even with `changed` set, as 0.9.62 shows.
  const std::vector<Case> cases = {
      {"0.9.60", "1", false, true}, {"0.9.62", "1", true, false}, {"0.9.61", "1", true, true},
      {"0.9.61", "1", false, false}, {"0.9.61", "2", false, true},  {"0.9.61", "-", false, true},
      {"-", "1", false, true},      {"0.9", "1", false, true},
  };
  for (const auto& c : cases) {
    TempDir home("qrk");
    auto fake = start_fake_host(home.path(), c.version, c.protocol, c.changed);
    auto run = run_program_once({binary_path(), "computer-rpc-stdio"}, test_environment(home.path()),
                                dump_json(help_params()));
    ASSERT_EQ(run.status, 0) << run.err;
    // Cuts the line feed at the end before parsing.
    auto line = parse_json_strict(run.out.substr(0, run.out.size() - 1));
    ASSERT_TRUE(line) << run.out;
    const std::string label = c.version + "/" + c.protocol;
    if (c.replaced) {
      EXPECT_TRUE((*line)["result"].contains("usage")) << label << run.out;
      // The old host is asked for its status and told to stop; the command itself goes to its
      // successor.
      EXPECT_EQ(fake_log(home.path()), "computer.hostStatus\ncomputer.shutdown\n") << label;
      // The fake left by itself with status 0, so it was not killed.
      EXPECT_EQ(fake.wait(std::chrono::seconds(5)), 0);
      stop_computer_host(host_socket_of(home.path()));
    } else {
      EXPECT_EQ((*line)["result"]["fake"], true) << label << run.out;
      // The fake returns the params it got, which shows that they were passed on unchanged.
      EXPECT_EQ((*line)["result"]["params"], help_params());
      EXPECT_EQ(fake_log(home.path()), "computer.hostStatus\ncomputer.command\n") << label;
      fake.kill(SIGKILL);
    }
  }
}

TEST(ComputerRouter, RefusalsOfStopAndStart) {
  {
    TempDir home("qrs");
    // Version 0.9.1 is old enough to be replaced, but this fake does not go, so the command ends
    // in an error and no second host is started beside it.
    auto fake = start_fake_host(home.path(), "0.9.1", "1", false, true);
    auto run = run_program_once({binary_path(), "computer-rpc-stdio"}, test_environment(home.path()),
                                dump_json(help_params()));
    EXPECT_EQ(run.out, "{\"error\":\"An older computer host did not stop; quit it and try again\"}\n");
    fake.kill(SIGKILL);
  }
  {
    // A host that cannot take its lock (a link in its place) never answers.
    TempDir home("qrf");
    // The folders are made here, before any host runs, so that the link can already be in the
    // place of the lock.
    fs::create_directories(computer_home_of(home.path()));
    ::chmod((home.path() + "/.quillmoret").c_str(), 0700);
    ::chmod(computer_home_of(home.path()).c_str(), 0700);
    ::symlink("/nonexistent/target", (computer_home_of(home.path()) + "/lock").c_str());
    auto run = run_program_once({binary_path(), "computer-rpc-stdio"}, test_environment(home.path()),
                                dump_json(help_params()));
    EXPECT_EQ(run.out, "{\"error\":\"Computer host did not start; inspect " + computer_home_of(home.path()) +
                           "/host.log\"}\n");
    // The reply only points to the log; the host's own error has to be found there.
    EXPECT_NE(slurp(computer_home_of(home.path()) + "/host.log").find("quillmoret-dev-server error: "),
              std::string::npos);
  }
}

TEST(ComputerRouter, TwoDaemonsOfOneHomeShareOneHost) {
  TempDir home("qr2");
  auto env = test_environment(home.path());
  // Each daemon has its own socket folder (and lock) in the one HOME.
  auto d1 = ChildProcess::spawn({binary_path(), "daemon", "--socket", home.file("a/d.sock")}, env);
  auto d2 = ChildProcess::spawn({binary_path(), "daemon", "--socket", home.file("b/d.sock")}, env);
  for (const char* s : {"a/d.sock", "b/d.sock"}) {
    // Both sockets must accept connections before the race, or a slow daemon start would fail the
    // requests.
    ASSERT_TRUE(eventually([&] {
      TestClient c;
      return c.connect(home.file(s));
    }));
  }
  auto ask = [&](const std::string& sock) {
    auto client = TestClient::open(sock, "racer");
    auto r = client.call("computer.command", help_params(), std::chrono::seconds(30));
    return r && r->contains("result");
  };
  // `launch::async` gives each request its own thread. Without it they could run one after the
  // other and would not compete to start the host.
  auto a = std::async(std::launch::async, ask, home.file("a/d.sock"));
  auto b = std::async(std::launch::async, ask, home.file("b/d.sock"));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  const std::string log = slurp(computer_home_of(home.path()) + "/host.log");
  size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_LE(lines, 1u) << log;  // at most the loser's "already running"
  // One stop is enough, because both daemons use the host of the same HOME.
  stop_computer_host(host_socket_of(home.path()));
  d1.kill(SIGKILL);
  d2.kill(SIGKILL);
}

TEST(ComputerRouter, VersionTriplets) {
  using computer::parse_version_triplet;
  // Spaces around the text are ignored, and so is a fourth part; fewer than three parts, letters
  // and negative numbers are refused.
  EXPECT_EQ(parse_version_triplet(" 0.9.61 "), (computer::VersionTriplet{0, 9, 61}));
  EXPECT_EQ(parse_version_triplet("1.2.3.4"), (computer::VersionTriplet{1, 2, 3}));
  for (const char* bad : {"0.9", "0.9.x", "", "0.9.-1", "a.b.c"}) EXPECT_FALSE(parse_version_triplet(bad)) << bad;
  EXPECT_LT(*parse_version_triplet("0.9.60"), *parse_version_triplet("0.9.61"));
  // Parts are compared as numbers: 10 is above 9, though as text "0.10.0" would sort before
  // "0.9.61".
  EXPECT_GT(*parse_version_triplet("0.10.0"), *parse_version_triplet("0.9.61"));
}

TEST(ComputerPolicy, ApprovalsInThePolicyFile) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto client = daemon.client();
  const std::string file = computer_home_of(daemon.home()) + "/native-policy.json";
  auto policy = [&](Json params) { return *client.call("computer.policy", params); };

  EXPECT_EQ(dump_json(policy({{"app", "com.example.a"}, {"approve", true}})["result"]),
            R"({"allowed_apps":["com.example.a"],"enabled":true})");
  // The file holds the same compact JSON as the reply, with no line feed after it.
  EXPECT_EQ(slurp(file), R"({"allowed_apps":["com.example.a"],"enabled":true})");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Approving an app twice adds it once: the next approval, of another app, brings the list to 2
  // and not 3.
  policy({{"app", "com.example.a"}, {"approve", true}});
  EXPECT_EQ(policy({{"app", "com.example.b"}, {"approve", true}})["result"]["allowed_apps"].size(), 2u);
  EXPECT_EQ(dump_json(policy({{"app", "com.example.a"}, {"approve", false}})["result"]),
            R"({"allowed_apps":["com.example.b"],"enabled":true})");

  // Refused are an empty name, one of 513 bytes, a line feed, a number, and U+0085, a control
  // character that takes two bytes in UTF-8.
  for (const Json& app : {Json(""), Json(std::string(513, 'a')), Json("a\nb"), Json(5), Json("a\xc2\x85")}) {
    auto r = policy({{"app", app}, {"approve", true}});
    EXPECT_EQ(dump_json(r["error"]), R"({"code":-32071,"message":"An app identifier is required"})");
  }
  // None of the refused requests changed the file.
  EXPECT_EQ(slurp(file), R"({"allowed_apps":["com.example.b"],"enabled":true})");

  { std::ofstream(file) << R"(["x"])"; }
  // A policy file that is no object counts as an empty, disabled policy. Without `approve` the
  // request only reports the state.
  EXPECT_EQ(dump_json(policy({{"app", "z"}})["result"]), R"({"allowed_apps":[],"enabled":false})");
  { std::ofstream(file) << R"({"other":1,"allowed_apps":"no"})"; }
  // A list of the wrong type counts as empty, while a key the policy does not use is kept when the
  // file is written again.
  EXPECT_EQ(dump_json(policy({{"app", "z"}, {"approve", true}})["result"]),
            R"({"allowed_apps":["z"],"enabled":true,"other":1})");

  // Concurrent approvals: none is lost.
  std::vector<std::future<void>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(std::async(std::launch::async, [&, i] {
      // Each thread has its own connection, so the requests can overlap in the daemon.
      auto c = daemon.client("p" + std::to_string(i));
      c.call("computer.policy", Json{{"app", "app" + std::to_string(i)}, {"approve", true}});
    }));
  }
  for (auto& f : all) f.get();
  // The eight new apps and "z" from the step before make nine. A lost update between reading and
  // writing the file would leave fewer.
  EXPECT_EQ(parse_json_strict(slurp(file))->at("allowed_apps").size(), 9u);
}

}  // namespace
}  // namespace qm::test
