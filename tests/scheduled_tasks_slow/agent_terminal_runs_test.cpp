// Agent runs started by the scheduler of the real daemon, in real terminals,
// with stand-in agent programs (tests/fixtures/scheduled_agents) and the real
// Codex: how runs end (turn markers, exit status, grace, session files,
// cancel, close, restart), what is typed into the agent, and the take-over
// of a run's terminal.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session/offline_agents.h"
#include "base/encoding.h"
#include "support/agent_programs.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;
using test::TestClient;

// Upper limit for the polls on runs, processes and screens. The fixed waits of 7 and 15 seconds in
// the tests below have to fit inside it.
constexpr auto kLong = std::chrono::seconds(120);
constexpr const char* kInterrupted = "Interrupted because the server stopped while the task was running.";

std::string stand_in(const std::string& provider) {
  return std::string(QM_SOURCE_DIR) + "/tests/fixtures/scheduled_agents/" + provider;
}

// Gives the raw std::system status, where 0 means success. In a chain joined with && the
// redirection binds to the last command alone, which is why the fixture passes -q to git init as
// well.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Live processes whose environment names the terminal.
std::vector<pid_t> processes_of_terminal(const std::string& terminal_id) {
  std::vector<pid_t> found;
  // The whole NAME=value entry is compared further down, length included, so a terminal id that is
  // merely a prefix of another id does not match.
  const std::string marker = "QUILLMORET_TERMINAL_ID=" + terminal_id;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    // Process folders in /proc have numeric names; this skips entries such as "self" and
    // "meminfo".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto stat = test::read_process_stat(std::atoi(e->d_name));
    // A process can vanish between the directory read and this one, leaving no stat. A zombie has
    // already exited and waits to be reaped; counting it would keep the tests waiting for an empty
    // result.
    if (!stat || stat->state == 'Z') continue;
    // environ holds the environment as a run of NUL-separated entries, so it is read as binary and
    // split by hand. A file that cannot be opened gives empty text, and the process is then not
    // counted.
    std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::stringstream all;
    all << env.rdbuf();
    const std::string text = all.str();
    size_t at = 0;
    while (at < text.size()) {
      size_t nul = text.find('\0', at);
      // The last entry may lack its terminator; the end of the text then closes it, and the step
      // past it ends the loop.
      if (nul == std::string::npos) nul = text.size();
      if (text.compare(at, nul - at, marker) == 0) {
        found.push_back(std::atoi(e->d_name));
        break;
      }
      at = nul + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// A daemon on a home that outlives it, so that a restart finds the same
// store and launch folders.
class RunDaemon {
 public:
  // The prefix words come first, so the daemon becomes the command that the prefix program runs;
  // an empty prefix starts the binary directly. The constructor does not throw when the socket
  // stays unreachable: it leaves ready() false for the caller to check.
  RunDaemon(const std::string& home, const std::vector<std::string>& prefix) : socket_(home + "/d.sock") {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {test::binary_path(), std::string("daemon"), std::string("--socket"), socket_}) {
      argv.push_back(word);
    }
    process_ = test::ChildProcess::spawn(argv, test::test_environment(home));
    ready_ = test::eventually(
        [&] {
          TestClient c;
          return c.connect(socket_);
        },
        std::chrono::seconds(60));
  }
  // SIGKILL gives the daemon no orderly shutdown, so what the next daemon finds on the same home
  // is what was already written. The wait comes before the object is gone, so that a successor
  // does not start beside it on the same socket path.
  ~RunDaemon() {
    process_.kill(SIGKILL);
    process_.wait(std::chrono::seconds(10));
  }
  bool ready() const { return ready_; }
  TestClient client(const std::string& id) const { return TestClient::open(socket_, id); }
  test::ChildProcess& process() { return process_; }

 private:
  std::string socket_;
  test::ChildProcess process_;
  bool ready_ = false;
};

// Gives each test its own home, a git repository in it, a daemon and one client, app_, through
// which the helpers send their requests. A test that needs a second point of view opens another
// client and passes it to call().
class AgentTerminalRuns : public ::testing::Test {
 protected:
  AgentTerminalRuns() : home_("qmat") {
    repo_ = home_.path() + "/repo";
    // Name, email and branch are given on the command line, so the commit works without any git
    // configuration on the machine. The empty commit gives the repository a HEAD.
    const std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main";
    EXPECT_EQ(sh(git + " init -q " + repo_ + " && " + git + " -C " + repo_ + " commit -q --allow-empty -m one"), 0);
  }

  void start_daemon(const std::vector<std::string>& prefix = {}) {
    // The old daemon has to be gone first, since the new one listens on the same socket path in
    // the same home. The client is opened last, once the daemon accepts connections.
    daemon_.reset();
    daemon_ = std::make_unique<RunDaemon>(home_.path(), prefix);
    ASSERT_TRUE(daemon_->ready()) << test::slurp(home_.path() + "/daemon.log");
    app_ = std::make_unique<TestClient>(daemon_->client("app"));
  }

  // Hands back error answers as they are, for tests that expect a refusal. No answer at all is
  // recorded as a failure and becomes an empty object, in which neither "result" nor "error" is
  // found.
  Json call(TestClient& client, const std::string& method, const Json& params = Json::object()) {
    auto response = client.call(method, params, std::chrono::seconds(60));
    if (!response) {
      ADD_FAILURE() << "no answer to " << method;
      return Json::object();
    }
    return *response;
  }
  // For requests that must succeed: an error answer fails the test but still returns an empty
  // object, so the test runs on and reports more.
  Json result(const std::string& method, const Json& params = Json::object()) {
    Json r = call(*app_, method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << dump_json(r);
    return r.value("result", Json::object());
  }

  // Saves the agent task and queues a manual run of it; gives the run's id.
  std::string run_task(const std::string& id, const Json& agent) {
    // The interval is a full day, far longer than the waits of a test, so the runs looked at are
    // the ones asked for by hand. The task is saved before it is run because the run request names
    // it by id alone.
    const Json task = {{"id", id},
                       {"name", "Run " + id},
                       {"kind", "agentLaunch"},
                       {"repositoryPath", repo_},
                       {"schedule", {{"type", "interval"}, {"seconds", 86400}}},
                       {"agent", agent}};
    result("scheduledTask/save", {{"task", task}});
    return result("scheduledTask/run", {{"id", id}})["execution"]["id"];
  }

  // Finds the run by searching the listed executions. A run that is not listed gives an empty
  // object, which the predicates below read as "not there yet".
  Json execution(const std::string& id) {
    const Json listed = result("scheduledTask/executions", {{"limit", 500}});
    for (const Json& e : listed.value("executions", Json::array())) {
      if (e["id"] == id) return e;
    }
    return Json::object();
  }
  template <typename Pred>
  Json wait_execution(const std::string& id, Pred pred, std::chrono::seconds timeout = kLong) {
    // Kept outside the poll so that the caller gets the very state that satisfied the predicate,
    // not a later one, and so that a timeout can print the last state seen together with the run's
    // log.
    Json last;
    const bool held = test::eventually(
        [&] {
          last = execution(id);
          if (pred(last)) return true;
          // Spaces out the requests; each try asks the daemon for the whole list of executions.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        },
        timeout);
    EXPECT_TRUE(held) << dump_json(last) << "\n" << test::slurp(log_of(last));
    return last;
  }
  // Any status other than pending and running counts as an end, so "launched" finishes a run just
  // as "completed", "failed" and "cancelled" do. The empty status of an unlisted run does not.
  Json wait_finished(const std::string& id) {
    return wait_execution(id, [](const Json& e) {
      const std::string status = e.value("status", "");
      return !status.empty() && status != "pending" && status != "running";
    });
  }
  // Running, with its terminal recorded.
  Json wait_watching(const std::string& id) {
    // The checks run from left to right because indexing a missing key of a const Json is not
    // allowed; "agent" has to exist and be an object before its terminalId is looked at.
    return wait_execution(id, [](const Json& e) {
      return e.value("status", "") == "running" && e.contains("agent") && e["agent"].is_object() &&
             e["agent"]["terminalId"].is_string();
    });
  }
  static std::string log_of(const Json& e) {
    return e.contains("outputLogPath") && e["outputLogPath"].is_string() ? e["outputLogPath"].get<std::string>() : "";
  }
  // Builds the path from the run's id, unlike log_of, which takes the path that the execution
  // itself records.
  std::string run_log(const std::string& id) { return test::slurp(home_.path() + "/.quillmoret/scheduled-tasks/logs/" + id + ".log"); }
  // The asking client is a parameter because the answer depends on it: a terminal attached by one
  // client is no longer listed to another.
  std::vector<std::string> listed_terminals(TestClient& client) {
    std::vector<std::string> ids;
    const Json listed = call(client, "scheduledTask/terminals");
    for (const Json& e : listed["result"]["executions"]) ids.push_back(e["id"]);
    return ids;
  }
  // Gives an empty string when the terminal is gone or its data does not decode, so a poll that
  // searches the screen simply tries again.
  std::string screen(const std::string& terminal) {
    Json r = call(*app_, "terminal/getBuffer", {{"terminalId", terminal}});
    if (!r.contains("result")) return {};
    return decode_base64(r["result"]["data"].get<std::string>()).value_or("");
  }
  std::string path(const std::string& name) const { return home_.path() + "/" + name; }

  // The agent spec of a stand-in run.
  Json stand_in_spec(const std::string& provider, const Json& environment, const std::string& delivery = "argument",
                     const std::string& prompt = "Review the code") {
    return {{"provider", provider},
            {"argv", {stand_in(provider)}},
            {"terminalArgv", {stand_in(provider)}},
            {"promptText", prompt},
            {"promptDelivery", delivery},
            {"environment", environment}};
  }

  test::TempDir home_;
  std::string repo_;
  std::unique_ptr<RunDaemon> daemon_;
  std::unique_ptr<TestClient> app_;
};

TEST_F(AgentTerminalRuns, MarkersExitStatusAndGraceEndRunsAndTheTerminalStays) {
  start_daemon();
  // The four runs are queued before any is waited for, so their waiting times overlap. Each takes
  // a different way out: a turn marker, no sign at all, a failing exit status, and a turn that
  // outlasts the grace.
  const std::string marked = run_task("marked", stand_in_spec("quillmoret", {{"STANDIN_MARKERS", "start,stop"}}));
  const std::string quiet = run_task("quiet", stand_in_spec("gemini", Json::object()));
  const std::string interrupted = run_task("interrupted", stand_in_spec("quillmoret", {{"STANDIN_EXIT", "130"}}));
  const std::string go = path("go");
  const std::string busy = run_task("busy", stand_in_spec("gemini", {{"STANDIN_MARKERS", "start"}, {"STANDIN_GO", go},
                                                                     {"STANDIN_EXIT", "0"}}));

  Json e = wait_finished(marked);
  EXPECT_EQ(e["status"], "completed");
  EXPECT_EQ(e["exitCode"], 0);
  EXPECT_TRUE(e["errorMessage"].is_null());
  const std::string marked_terminal = e["agent"]["terminalId"];
  std::string log = run_log(marked);
  EXPECT_NE(log.find("[quillmoret] terminal " + marked_terminal + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("quillmoret stand-in ready"), std::string::npos) << log;  // the terminal's output
  EXPECT_NE(log.find("[quillmoret] the agent finished its first turn\n"), std::string::npos) << log;

  e = wait_finished(quiet);
  EXPECT_EQ(e["status"], "launched");
  // Nothing was learned about how the quiet agent's work ended, so the exit code stays null
  // instead of claiming success.
  EXPECT_TRUE(e["exitCode"].is_null());
  EXPECT_TRUE(e["errorMessage"].is_null());
  EXPECT_NE(run_log(quiet).find("[quillmoret] agent launched; it keeps working in its terminal on this host\n"),
            std::string::npos);

  e = wait_finished(interrupted);
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["exitCode"], 130);
  EXPECT_EQ(e["errorMessage"], "Agent exited with status 130.");
  const std::string shell_terminal = e["agent"]["terminalId"];

  // The busy agent's turn began before its grace ran out: it is still
  // watched after the grace, and completes when it exits.
  e = wait_watching(busy);
  // The modification time of this file in the run's launch folder serves below as the start of the
  // grace.
  const std::string started = home_.path() + "/.quillmoret/agent-sessions/" + e["agent"]["launchId"].get<std::string>() + "/started";
  // The start marker has to be in the log before time is measured; otherwise a slow start could be
  // mistaken for a quiet agent.
  ASSERT_TRUE(test::eventually([&] { return run_log(busy).find("\x1b]777;quillmoret-turn;start\x07") != std::string::npos; },
                               kLong));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }, kLong));
  // The limit is taken on the file clock because file times cannot be compared with steady_clock.
  // A file written at second 100 gives 107, and the status is read only after that moment.
  const auto grace_over = fs::last_write_time(started) + std::chrono::seconds(7);
  ASSERT_TRUE(test::eventually([&] { return fs::file_time_type::clock::now() > grace_over; }, kLong));
  EXPECT_EQ(execution(busy)["status"], "running");
  // Creating the empty file is the signal; the temporary stream closes it at the end of the
  // statement. The agent then exits with 0, which completes the run.
  std::ofstream(go) << "";
  e = wait_finished(busy);
  EXPECT_EQ(e["status"], "completed");
  EXPECT_EQ(e["exitCode"], 0);

  // Every terminal outlives its run; the scheduler's are listed to any
  // client until one takes them.
  TestClient other = daemon_->client("other");
  // Both clients are asked before either attaches, since attaching takes the terminal off the
  // other one's list.
  for (TestClient* client : {app_.get(), &other}) {
    auto ids = listed_terminals(*client);
    for (const std::string& id : {marked, quiet, interrupted, busy}) {
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    }
  }
  // The agent that exited left a login shell, which takes commands.
  EXPECT_TRUE(call(*app_, "scheduledTask/attachTerminal", {{"executionId", interrupted}}).contains("result"));
  // The first attach made app_ the holder, so the same request from a second client has to fail
  // and the run has to leave that client's list.
  Json refused = call(other, "scheduledTask/attachTerminal", {{"executionId", interrupted}});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"], "Scheduled terminal is attached to another workspace");
  auto ids = listed_terminals(other);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), interrupted), ids.end());
  // The typed text itself is echoed on the screen, so the command is written so that its output
  // differs from it: "42-alive" can appear only if a shell worked out 6*7. The carriage return
  // stands for the Enter key.
  EXPECT_TRUE(call(*app_, "terminal/write", {{"terminalId", shell_terminal}, {"data", encode_base64("echo $((6*7))-alive\r")}})
                  .contains("result"));
  EXPECT_TRUE(test::eventually([&] { return screen(shell_terminal).find("42-alive") != std::string::npos; }, kLong))
      << screen(shell_terminal);
  EXPECT_NE(screen(shell_terminal).find("[Quillmoret] Agent exited with status 130."), std::string::npos);
}

TEST_F(AgentTerminalRuns, TypedPromptsReachTheAgentByteExact) {
  start_daemon();
  // The prompt contains the sequence that ends a bracketed paste, which would close the paste
  // early if it passed through. Control characters and blanks turn into single spaces and the ends
  // are trimmed: BEL, two newlines and two spaces before "last" become one space.
  const std::string prompt = "first line\n\x1b[201~\x1b[31mred\x07\n\n  last  ";
  const std::string typed = "first line [201~ [31mred last";
  // In the paste case the text stands between the start and end sequences and the carriage return
  // follows outside them, so that it submits instead of being pasted. The blank prompt has nothing
  // left after its whitespace is folded, so not even a carriage return is expected.
  struct Case {
    const char* task;
    Json environment;
    std::string prompt;
    std::optional<std::string> bytes;  // none: nothing typed
  } cases[] = {
      {"paste", {{"STANDIN_RAW", "1"}, {"STANDIN_PASTE", "1"}}, prompt, "\x1b[200~" + typed + "\x1b[201~\r"},
      {"plain", {{"STANDIN_RAW", "1"}}, prompt, typed + "\r"},
      {"blank", {{"STANDIN_RAW", "1"}}, "\n   \r\n\t\n", std::nullopt},
      {"silent", {{"STANDIN_RAW", "1"}, {"STANDIN_SILENT", "1"}}, "wake up", std::string("wake up\r")},
  };
  std::map<std::string, std::string> runs;
  // Taken by reference because each case gets its own output file, kept apart from those of the
  // other runs going on at the same time.
  for (Case& c : cases) {
    c.environment["STANDIN_TYPED"] = path(std::string("typed-") + c.task);
    c.environment["STANDIN_EXIT"] = "0";
    runs[c.task] = run_task(c.task, stand_in_spec("gemini", c.environment, "terminal", c.prompt));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const Json e = wait_finished(runs[c.task]);
    const std::string log = run_log(runs[c.task]);
    const bool typed_line = log.find("[quillmoret] typed the prompt into the agent\n") != std::string::npos;
    if (c.bytes) {
      // The agent exits once it has read the prompt.
      EXPECT_EQ(e["status"], "completed") << log;
      EXPECT_EQ(test::slurp(path(std::string("typed-") + c.task)), *c.bytes);
      EXPECT_TRUE(typed_line) << log;
    } else {
      // Without a prompt the agent goes on reading and does not exit, so this run ends as launched
      // and its output file is never made.
      EXPECT_EQ(e["status"], "launched") << log;
      EXPECT_FALSE(fs::exists(path(std::string("typed-") + c.task)));
      EXPECT_FALSE(typed_line) << log;
    }
  }
}

TEST_F(AgentTerminalRuns, ClaudeAndCodexCompleteThroughTheirSessionFiles) {
  start_daemon();
  const Json finish = {{"STANDIN_SESSION", "1"}, {"STANDIN_TURN_END", "1"}};
  // These specs give no terminalArgv, only the argv with its print and JSON options, and the runs
  // are still expected to own a terminal that can be taken over.
  const std::string claude = run_task(
      "claude", {{"provider", "claude"},
                 {"argv", {stand_in("claude"), "--print", "--output-format", "stream-json", "--verbose"}},
                 {"promptText", "Fix it"},
                 {"environment", finish}});
  const std::string codex = run_task("codex", {{"provider", "codex"},
                                               {"argv", {stand_in("codex"), "exec", "--json", "-"}},
                                               {"promptText", "Fix it"},
                                               {"environment", finish}});
  // A session that shows only after the agent has been watched for a while
  // is still found, however rarely the watch looks by then.
  const std::string go = path("session-go");
  const std::string late = run_task(
      "late", {{"provider", "claude"},
               {"argv", {stand_in("claude"), "--print", "--output-format", "stream-json", "--verbose"}},
               {"environment", {{"STANDIN_SESSION", "1"}, {"STANDIN_SESSION_GO", go}, {"STANDIN_TURN_END", "1"}}}});
  wait_watching(late);
  // Counting starts once the terminal is recorded. The 15 seconds go well past the 7 that the
  // first test allows for the grace, and the run must still be running before the session file is
  // let through.
  const auto watched_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return std::chrono::steady_clock::now() - watched_since > std::chrono::seconds(15); },
                               kLong));
  EXPECT_EQ(execution(late)["status"], "running");
  std::ofstream(go) << "";
  struct Expect {
    std::string run;
    std::string history_root;
  } expected[] = {{claude, home_.path() + "/.claude/projects/"},
                  {codex, home_.path() + "/.codex/sessions/"},
                  {late, home_.path() + "/.claude/projects/"}};
  for (const Expect& x : expected) {
    const Json e = wait_finished(x.run);
    SCOPED_TRACE(dump_json(e));
    EXPECT_EQ(e["status"], "completed");
    EXPECT_EQ(e["exitCode"], 0);
    const Json& agent = e["agent"];
    // Stops the test before the conversions below, which would throw on null.
    ASSERT_TRUE(agent["providerSessionId"].is_string() && agent["historyPath"].is_string());
    const std::string session = agent["providerSessionId"], history = agent["historyPath"];
    EXPECT_TRUE(is_valid_uuid(session));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(history.rfind(x.history_root, 0), 0u);
    EXPECT_NE(history.find(session), std::string::npos);
    // The terminal stays with its agent, and its session binding goes with
    // the terminal to the client that takes it over.
    const std::string terminal = agent["terminalId"];
    TestClient other = daemon_->client("other");
    // Asked before anyone has attached, and again from the same client after app_ has: neither a
    // free terminal nor one held by someone else gives its session to this client.
    EXPECT_TRUE(call(other, "agentSession/snapshot", {{"terminalId", terminal}}).contains("error"));
    EXPECT_TRUE(call(*app_, "scheduledTask/attachTerminal", {{"executionId", x.run}}).contains("result"));
    Json snapshot = call(*app_, "agentSession/snapshot", {{"terminalId", terminal}});
    ASSERT_TRUE(snapshot.contains("result")) << dump_json(snapshot);
    EXPECT_NE(dump_json(snapshot["result"]).find(session), std::string::npos) << dump_json(snapshot);
    EXPECT_TRUE(call(other, "scheduledTask/attachTerminal", {{"executionId", x.run}}).contains("error"));
    EXPECT_TRUE(call(other, "agentSession/snapshot", {{"terminalId", terminal}}).contains("error"));
  }
}

TEST_F(AgentTerminalRuns, CancelAndCloseEndWatchedRuns) {
  start_daemon();
  TestClient observer = daemon_->client("observer");
  // A claude session whose turn never ends keeps its run, and its slot.
  const Json endless = {{"provider", "claude"},
                        {"argv", {stand_in("claude"), "--print", "--output-format", "stream-json", "--verbose"}},
                        {"environment", {{"STANDIN_SESSION", "1"}}}};
  const std::string first = run_task("endless", endless);
  const std::string closed = run_task("closed", stand_in_spec("quillmoret", Json::object()));
  Json e = wait_watching(first);
  const std::string terminal = e["agent"]["terminalId"];
  // Waits for the session to be found, so that the cancel below hits a run that is being followed
  // through its session file.
  ASSERT_TRUE(test::eventually([&] { return execution(first)["agent"]["providerSessionId"].is_string(); }, kLong));
  const std::string second = result("scheduledTask/run", {{"id", "endless"}})["execution"]["id"];
  EXPECT_EQ(execution(second)["status"], "pending");  // maxConcurrency 1

  (void)observer.take_notifications("scheduledTask/changed");
  Json cancelled = call(*app_, "scheduledTask/cancelExecution", {{"executionId", first}});
  EXPECT_EQ(cancelled["result"], (Json{{"cancelled", true}, {"executionId", first}}));
  e = wait_finished(first);
  EXPECT_EQ(e["status"], "cancelled");
  EXPECT_EQ(e["errorMessage"], "Cancelled.");
  // Cancelling closes the terminal as well, unlike the endings in the first test, which leave it
  // open.
  EXPECT_TRUE(e["agent"]["terminalId"].is_null()) << dump_json(e);
  EXPECT_TRUE(call(*app_, "terminal/getBuffer", {{"terminalId", terminal}}).contains("error"));
  bool updated = false;
  ASSERT_TRUE(test::eventually(
      [&] {
        // Takes what is already queued, then waits up to 200 ms for one more message, so that a
        // notification is seen whichever way it arrives.
        auto seen = observer.take_notifications("scheduledTask/changed");
        if (auto m = observer.read_message(std::chrono::milliseconds(200))) seen.push_back(*m);
        for (const Json& n : seen) {
          updated |= n.value("method", "") == "scheduledTask/changed" && n["params"]["kind"] == "executionUpdated" &&
                     n["params"]["executionId"] == first;
        }
        return updated;
      },
      kLong));
  EXPECT_TRUE(test::eventually([&] { return processes_of_terminal(terminal).empty(); }, kLong));
  // The freed slot takes the queued run.
  e = wait_watching(second);
  ASSERT_TRUE(call(*app_, "scheduledTask/cancelExecution", {{"executionId", second}}).contains("result"));
  EXPECT_EQ(wait_finished(second)["status"], "cancelled");

  // The user closes a watched run's terminal.
  e = wait_watching(closed);
  ASSERT_TRUE(call(*app_, "terminal/close", {{"terminalId", e["agent"]["terminalId"]}}).contains("result"));
  e = wait_finished(closed);
  // Closing the terminal by hand counts as a failure with its own message, not as a cancellation.
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["errorMessage"], "The scheduled agent terminal was closed.");
  EXPECT_TRUE(e["agent"]["terminalId"].is_null());
}

TEST_F(AgentTerminalRuns, AKilledDaemonFailsItsWatchedRunAtRestart) {
  start_daemon();
  const std::string run = run_task("watched", stand_in_spec("quillmoret", Json::object()));
  // The id has to be kept now, because the restarted daemon reports null for it.
  const std::string terminal = wait_watching(run)["agent"]["terminalId"];
  app_.reset();
  // SIGKILL leaves the daemon no chance to record the end of the run, so the stored state still
  // says running until the next start.
  daemon_->process().kill(SIGKILL);
  daemon_->process().wait(std::chrono::seconds(10));
  // The agent loses its terminal with the daemon.
  EXPECT_TRUE(test::eventually([&] { return processes_of_terminal(terminal).empty(); }, kLong));

  start_daemon();
  // Read once, without polling: the interrupted run has to be settled by the time the new daemon
  // answers requests.
  const Json e = execution(run);
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["errorMessage"], kInterrupted);
  EXPECT_TRUE(e["agent"]["terminalId"].is_null());
  EXPECT_TRUE(listed_terminals(*app_).empty());
}

TEST_F(AgentTerminalRuns, TheRealCodexIsWatchedUntilCancelled) {
  if (!test::agent_programs_installed()) GTEST_SKIP() << "scripts/install-deps has not installed the agent programs";
  start_daemon(test::private_network_prefix());
  // Codex keeps its settings and sessions under CODEX_HOME, so a new folder inside the test's home
  // keeps those of the machine's user out of the run.
  fs::create_directories(path("codex-home"));
  const std::string run = run_task("codex", {{"provider", "codex"},
                                             {"argv", {test::codex_npm_bin(), "exec", "--json", "-"}},
                                             {"promptText", "Say hello"},
                                             {"environment", {{"CODEX_HOME", path("codex-home")}}}});
  const Json e = wait_watching(run);
  const std::string terminal = e["agent"]["terminalId"];
  // Codex runs in the terminal; without a model no turn ever ends.
  ASSERT_TRUE(test::eventually(
      [&] {
        // Other processes of the terminal may carry its id too, so the command line has to mention
        // codex before the agent counts as started.
        for (pid_t pid : processes_of_terminal(terminal)) {
          if (test::slurp("/proc/" + std::to_string(pid) + "/cmdline").find("codex") != std::string::npos) return true;
        }
        return false;
      },
      kLong));
  EXPECT_EQ(execution(run)["status"], "running");
  ASSERT_TRUE(call(*app_, "scheduledTask/cancelExecution", {{"executionId", run}}).contains("result"));
  EXPECT_EQ(wait_finished(run)["status"], "cancelled");
  EXPECT_TRUE(call(*app_, "terminal/getBuffer", {{"terminalId", terminal}}).contains("error"));
  EXPECT_TRUE(test::eventually([&] { return processes_of_terminal(terminal).empty(); }, kLong))
      << processes_of_terminal(terminal).size();
}

}  // namespace
}  // namespace qm::scheduled_tasks
