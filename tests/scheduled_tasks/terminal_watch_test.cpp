// Following an agent run's terminal: the turn-marker scanner over chunked
// output, the finish check against exit-code files and real terminals,
// pumping a real terminal's output into the run log, and the cleaning of
// prompt lines before they are typed.
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "scheduled_tasks/terminal_watch.h"
#include "support/test_client.h"
#include "terminal/terminal_create.h"
#include "terminal/terminal_ops.h"

namespace qm::scheduled_tasks {
namespace {

const std::string kPrefix(kTurnMarkerPrefix);
// A complete marker as it appears in terminal output: prefix, payload, then the BEL byte that ends
// it.
std::string marker(const std::string& payload) { return kPrefix + payload + "\x07"; }

TEST(TurnMarkers, ScannerFollowsMarkersAcrossChunks) {
  // Each case feeds its chunks in order to one watcher and checks the three flags at the end. Only
  // the exact payloads "start" and "stop" count: "stopstop" after a start leaves the turn active.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // active follows the latest marker, while seen and ended stay set once true. After start,
    // stop, start all three are true. A stop with no start before it sets none of them.
    bool active, seen, ended;
  };
  const Case cases[] = {
      {"plain output", {"hello\r\n", "\x1b]0;title\x07"}, false, false, false},
      {"stop before start", {marker("stop")}, false, false, false},
      {"start", {"x" + marker("start") + "y"}, true, true, false},
      {"start then stop", {marker("start"), "work", marker("stop")}, false, true, true},
      {"prefix, then payload and BEL", {"out" + kPrefix, "start\x07"}, true, true, false},
      {"one byte a chunk", {}, true, true, false},  // filled below
      {"ESC ESC restarts the match", {"\x1b" + marker("start")}, true, true, false},
      {"ESC inside the prefix restarts it", {kPrefix.substr(0, 9) + marker("start")}, true, true, false},
      {"eight-byte payload", {marker("start") + marker("stopstop")}, true, true, false},
      {"overlong payload, then a marker", {kPrefix + "abcdefghij" + marker("start")}, true, true, false},
      {"seven bytes, then ESC of a marker", {kPrefix + "1234567" + marker("start")}, true, true, false},
      {"ESC \\ is no end", {kPrefix + "start\x1b\\", "text"}, false, false, false},
      {"unknown payload", {marker("begin"), marker("")}, false, false, false},
      {"second turn", {marker("start"), marker("stop"), marker("start")}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scanner needs no run log, so the watcher is built without one.
    TurnMarkerWatcher w(nullptr);
    std::vector<std::string> chunks = c.chunks;
    // A case with no chunks stands for a start marker cut into single bytes, the hardest split to
    // follow.
    if (chunks.empty()) {
      for (char ch : marker("start")) chunks.emplace_back(1, ch);
    }
    // The watcher carries a partial match from one call to the next, so a prefix at the end of one
    // chunk joins a payload at the start of the next.
    for (const auto& chunk : chunks) scan_turn_markers(w, chunk);
    EXPECT_EQ(w.turn_active, c.active);
    EXPECT_EQ(w.turn_seen, c.seen);
    EXPECT_EQ(w.turn_ended, c.ended);
    // The unfinished payload stays bounded. An overlong one is given up, and the scanner goes on
    // to find the marker after it.
    EXPECT_LE(w.pending.value_or("").size(), kMaxTurnMarkerPayload);
  }
}

// ESC and BEL turn into spaces, so "a", ESC, "[201~b", BEL, "c" becomes "a [201~b c" and the
// sequence that ends a bracketed paste cannot reach the terminal. The two-byte UTF-8 forms of
// U+0080 and U+009B become one space each.
TEST(PromptLines, ControlCharactersBecomeSpacesAndBlankLinesGo) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Some literals are split after a hex escape because the escape takes in all hex digits that
  // follow: "\x07c" would be read as a single number.
  const Case cases[] = {
      {"", {}},
      {"\n\r\n  \t\n", {}},
      {"one\ntwo\r\nthree\rfour", {"one", "two", "three", "four"}},
      {"  padded  \n", {"padded"}},
      {"a\x1b[201~b\x07" "c", {"a [201~b c"}},
      {"del\x7f" "c1\xc2\x9b" "x\xc2\x80" "y", {"del c1 x y"}},
      {"\xc2\xa0keep\xc2\xa9", {"keep\xc2\xa9"}},  // NBSP trims; U+00A9 stays
      {"tab\there", {"tab here"}},
      {"\x1b\x1b", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_prompt_lines(c.text), c.lines) << c.text;
}

// Provides a host with real terminals and a store held in memory. The helpers each take the lock
// they need and release it on return, so tests can call them in any order as long as they hold
// neither lock.
class FinishCheck : public ::testing::Test {
 protected:
  FinishCheck() : dir_("qmfc") {
    host_.agents = agent_session::new_agent_registry("remote:test");
    host_.terminals = terminal::new_terminal_registry();
    host_.store = new_scheduled_task_store(dir_.path() + "/store");
    std::lock_guard<std::mutex> guard(host_.store->lock);
    // Set by hand, as no load runs here. Persisting is skipped while a store is not loaded.
    host_.store->loaded = true;
  }
  // The tests leave shells sleeping for 600 seconds, so they are hung up here and do not outlive
  // the test.
  ~FinishCheck() override {
    auto registry = host_.terminals->lock();
    terminal::hang_up_all_terminals(*registry);
  }
  // Starts a real /bin/sh terminal owned by the scheduler and returns its id. A failure is
  // reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
  std::string start_terminal(const std::string& command) {
    terminal::TerminalLaunch launch;
    launch.terminal_id = new_uuid_v4();
    launch.shell = "/bin/sh";
    launch.cwd = dir_.path();
    launch.owner_client_id = scheduler_owner_id("t1");
    launch.command = command;
    auto registry = host_.terminals->lock();
    auto created = terminal::create_terminal(*registry, launch);
    EXPECT_TRUE(created.ok()) << created.error();
    return launch.terminal_id;
  }
  // Adds the run to both the executions list and the running table with the same terminal id. The
  // checks use both: the cancel flag is in the table and the reference to clear is in the list.
  void add_running(const std::string& id, const std::string& terminal_id) {
    ScheduledExecution e = new_scheduled_execution("t1", ExecutionTrigger::kManual, Instant{1, 0}, 1);
    e.id = id;
    e.status = ExecutionStatus::kRunning;
    e.agent = ExecutionAgentInfo{};
    e.agent->terminal_id = terminal_id;
    std::lock_guard<std::mutex> guard(host_.store->lock);
    host_.store->executions.push_back(e);
    host_.store->running[id] = RunningExecution{"t1", terminal_id, std::nullopt, false};
  }
  bool registered(const std::string& terminal_id) {
    auto registry = host_.terminals->lock();
    return terminal::find_terminal(*registry, terminal_id).ok();
  }
  // Without contents it returns a path where no file exists. The fresh UUID keeps one case from
  // seeing the file of another.
  std::string exit_file(const std::optional<std::string>& contents) {
    const std::string path = dir_.path() + "/exit-code-" + new_uuid_v4();
    if (contents) write_file_atomically(path, *contents, 0600);
    return path;
  }

  test::TempDir dir_;
  RunHost host_;
};

TEST_F(FinishCheck, ExitCodeFileDecidesElseTheTerminal) {
  const std::string live = start_terminal("sleep 600");
  const std::string exited = start_terminal("exit 3");
  add_running("e1", live);
  // A terminal loses its owner client when its shell ends, so this waits for "exit 3" to finish.
  // The terminal stays registered, which makes it the case between live and gone.
  ASSERT_TRUE(test::eventually([&] {
    auto registry = host_.terminals->lock();
    return !terminal::terminal_owner_client(*registry, exited).has_value();
  }, std::chrono::seconds(30)));
  ASSERT_TRUE(registered(exited));

  struct Case {
    const char* name;
    std::optional<std::string> contents;
    std::string terminal;
    // A valid exit code decides first, whatever the state of the terminal. Otherwise a live
    // terminal means the run goes on, and an exited or unknown one means it failed. 4294967296
    // does not fit in 32 bits, so it counts as no code.
    std::optional<ExecutionStatus> status;  // none: the run goes on
    std::optional<int32_t> exit_code;
    std::optional<std::string> message;
  };
  const std::string unknown = new_uuid_v4();
  const Case cases[] = {
      {"zero", "0\n", live, ExecutionStatus::kCompleted, 0, std::nullopt},
      {"130", "130\n", live, ExecutionStatus::kFailed, 130, "Agent exited with status 130."},
      {"padded negative", "  -2 \n", live, ExecutionStatus::kFailed, -2, "Agent exited with status -2."},
      {"plus sign", "+7", exited, ExecutionStatus::kFailed, 7, "Agent exited with status 7."},
      {"exit code beats a gone terminal", "0", unknown, ExecutionStatus::kCompleted, 0, std::nullopt},
      {"no file, live terminal", std::nullopt, live, std::nullopt, std::nullopt, std::nullopt},
      {"not a number", "done\n", live, std::nullopt, std::nullopt, std::nullopt},
      {"empty", "", live, std::nullopt, std::nullopt, std::nullopt},
      {"beyond 32 bits", "4294967296", live, std::nullopt, std::nullopt, std::nullopt},
      {"two numbers", "1 2", live, std::nullopt, std::nullopt, std::nullopt},
      {"exited but registered", std::nullopt, exited, ExecutionStatus::kFailed, std::nullopt,
       "The scheduled agent terminal was closed."},
      {"not registered", "x", unknown, ExecutionStatus::kFailed, std::nullopt,
       "The scheduled agent terminal was closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = check_agent_run_finished(host_, "e1", c.terminal, exit_file(c.contents));
    // Checked before the outcome is used: when both sides are empty, the run goes on and there is
    // nothing more to compare.
    ASSERT_EQ(outcome.has_value(), c.status.has_value());
    if (!outcome) continue;
    EXPECT_EQ(outcome->status, *c.status);
    EXPECT_EQ(outcome->exit_code, c.exit_code);
    EXPECT_EQ(outcome->message, c.message);
  }
  EXPECT_TRUE(registered(live));  // no check closes a terminal without a cancel
}

TEST_F(FinishCheck, CancelShutsTheTerminalAndClearsReferencesBeforeTheExitCodeCounts) {
  const std::string term = start_terminal("sleep 600");
  add_running("e1", term);
  {
    // The inner scope releases the lock before the check runs.
    std::lock_guard<std::mutex> guard(host_.store->lock);
    host_.store->running["e1"].cancel_requested = true;
  }
  // The file reports success, yet the cancel wins: it is looked at before the exit code.
  auto outcome = check_agent_run_finished(host_, "e1", term, exit_file("0\n"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ExecutionStatus::kCancelled);
  EXPECT_EQ(outcome->message, "Cancelled.");
  EXPECT_FALSE(registered(term));
  std::lock_guard<std::mutex> guard(host_.store->lock);
  EXPECT_FALSE(find_execution(host_.store->executions, "e1")->agent->terminal_id);
}

TEST_F(FinishCheck, PumpCopiesNewOutputOnceAndScansIt) {
  const std::string log_path = dir_.path() + "/logs/run.log";
  std::string error;
  // Nothing here creates the logs folder, so opening the log has to.
  auto log = open_run_log(log_path, &error);
  ASSERT_TRUE(log) << error;
  TurnMarkerWatcher w(log);
  EXPECT_FALSE(pump_run_terminal(w, host_, new_uuid_v4()));  // not registered

  // Each marker half comes in its own output chunk.
  const std::string term = start_terminal(
      "printf 'before\\n\\033]777;quillmoret-turn;'; sleep 0.3; printf 'start\\007'; sleep 0.3;"
      " printf '\\033]777;quillmoret-turn;stop\\007after\\n'; sleep 600");
  // Each poll copies the new output to the log and feeds it to the scanner, so the turn ends here
  // after both markers have passed through in pieces.
  ASSERT_TRUE(test::eventually([&] {
    pump_run_terminal(w, host_, term);
    return w.turn_ended;
  }, std::chrono::seconds(30)));
  EXPECT_TRUE(w.turn_seen);
  EXPECT_FALSE(w.turn_active);
  // The watcher's place in the terminal's output has moved on, which is what keeps the next pump
  // from copying the same output again.
  EXPECT_GT(w.next_sequence, 0u);
  EXPECT_FALSE(pump_run_terminal(w, host_, term));  // nothing new
  // "after" follows the stop marker and may arrive in a later chunk, so pumping goes on until it
  // is in the log.
  ASSERT_TRUE(test::eventually([&] {
    pump_run_terminal(w, host_, term);
    return test::slurp(log_path).find("after") != std::string::npos;
  }, std::chrono::seconds(30)));
  const std::string text = test::slurp(log_path);
  EXPECT_EQ(text.find("before"), text.rfind("before"));  // copied once
  // Markers are copied to the log unchanged; scanning does not strip them.
  EXPECT_NE(text.find(marker("stop")), std::string::npos);
}

}  // namespace
}  // namespace qm::scheduled_tasks
