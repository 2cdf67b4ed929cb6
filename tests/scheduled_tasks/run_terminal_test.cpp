// The terminals that agent runs leave behind, with real terminals in a
// real registry: listing, take-over, the stop of a running agent run, and
// the shutdown that clears the store's references.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "dispatch/server_state.h"
#include "scheduled_tasks/rpc.h"
#include "scheduled_tasks/terminal.h"
#include "support/method_call.h"
#include "support/test_client.h"
#include "terminal/terminal_create.h"
#include "terminal/terminal_ops.h"

namespace qm::scheduled_tasks {
namespace {

// Each test runs real shells in a real terminal registry, with the scheduled-task store filled by
// hand instead of by the scheduler. The helpers build tasks, runs and terminals, the tests call
// the host functions, and further helpers read back owners, registrations and references. Helpers
// take the registry or store lock themselves and release it on return, so a test must not hold
// that lock when it calls one. Agents, terminals and store are reached through one host, so a
// change made by a call is visible to the next helper.
class RunTerminals : public ::testing::Test {
 protected:
  RunTerminals() : dir_("qmrt") {
    host_.agents = agent_session::new_agent_registry("remote:test");
    host_.terminals = terminal::new_terminal_registry();
    host_.store = new_scheduled_task_store(dir_.path() + "/store");
    std::lock_guard<std::mutex> guard(host_.store->lock);
    host_.store->loaded = true;
    // The sink captures the fixture and appends to events_ without a lock of its own, so tests
    // read events_ only after the call that raised the events has returned.
    host_.store->event_sink = std::make_shared<NotificationSink>([this](const std::string&, const Json& event) {
      events_.push_back(event);
      return size_t{1};
    });
  }
  // Runs before the members are destroyed, so shells a test left open are hung up while their
  // working directory, the temp directory, still exists.
  ~RunTerminals() override {
    auto registry = host_.terminals->lock();
    terminal::hang_up_all_terminals(*registry);
  }

  // A terminal owned by the scheduler of `task_id`, and a finished run of
  // the task that names it.
  std::string add_run_terminal(const std::string& task_id, const std::string& execution_id,
                               std::optional<std::string> command = std::nullopt) {
    terminal::TerminalLaunch launch;
    launch.terminal_id = new_uuid_v4();
    // Without a command the shell stays open and the terminal remains live for the test; a command
    // such as "exit 0" makes it end by itself.
    launch.shell = "/bin/sh";
    launch.cwd = dir_.path();
    launch.owner_client_id = scheduler_owner_id(task_id);
    launch.command = std::move(command);
    {
      // The inner scope drops the registry lock before add_execution takes the store lock, so the
      // two are not held together here.
      auto registry = host_.terminals->lock();
      auto created = terminal::create_terminal(*registry, launch);
      EXPECT_TRUE(created.ok()) << created.error();
    }
    add_execution(task_id, execution_id, ExecutionStatus::kCompleted, launch.terminal_id);
    return launch.terminal_id;
  }
  // The terminal id is stored as given and not looked up, which lets tests name a terminal that
  // never existed or is already gone. With nullopt no agent info is set here, which is the case of
  // a run without a terminal.
  void add_execution(const std::string& task_id, const std::string& id, ExecutionStatus status,
                     std::optional<std::string> terminal_id) {
    ScheduledExecution e = new_scheduled_execution(task_id, ExecutionTrigger::kManual, Instant{1, 0}, 1);
    e.id = id;
    e.status = status;
    if (terminal_id) {
      e.agent = ExecutionAgentInfo{};
      e.agent->terminal_id = terminal_id;
    }
    std::lock_guard<std::mutex> guard(host_.store->lock);
    host_.store->executions.push_back(e);
  }
  // The returned reference points into the store's own task list and is handed out after the lock
  // is released, so do not keep it across a later change to that list.
  ScheduledTask& add_task(const std::string& id) {
    ScheduledTask t;
    t.id = id;
    t.name = id;
    std::lock_guard<std::mutex> guard(host_.store->lock);
    host_.store->tasks.push_back(t);
    return host_.store->tasks.back();
  }
  // Takes the registry lock first and the terminal's own lock second. A missing terminal gives
  // "<gone>", which equals none of the owners the tests expect.
  std::string owner_of(const std::string& terminal_id) {
    auto registry = host_.terminals->lock();
    auto found = terminal::find_terminal(*registry, terminal_id);
    if (!found.ok()) return "<gone>";
    std::lock_guard<std::mutex> guard(found.value()->lock);
    return found.value()->owner_client_id;
  }
  bool registered(const std::string& terminal_id) {
    auto registry = host_.terminals->lock();
    return terminal::find_terminal(*registry, terminal_id).ok();
  }
  // Empty for three reasons: no such run, a run without agent info, or agent info without a
  // terminal. An empty result therefore does not prove that the run still exists.
  std::optional<std::string> terminal_ref(const std::string& execution_id) {
    std::lock_guard<std::mutex> guard(host_.store->lock);
    ScheduledExecution* e = find_execution(host_.store->executions, execution_id);
    if (!e || !e->agent) return std::nullopt;
    return e->agent->terminal_id;
  }
  std::vector<std::string> listed(const std::string& caller) {
    std::vector<std::string> ids;
    const TaskReply reply = list_scheduled_terminals(host_, caller);
    for (const Json& e : reply.value->at("executions")) ids.push_back(e["id"]);
    return ids;
  }

  // Declared first and so destroyed last, after the host whose store path lies inside it.
  test::TempDir dir_;
  RunHost host_;
  std::vector<Json> events_;
};

TEST_F(RunTerminals, ListAndTakeOverFollowTheTerminalOwner) {
  add_task("t1");
  const std::string term = add_run_terminal("t1", "e1");
  add_execution("t1", "e-plain", ExecutionStatus::kCompleted, std::nullopt);
  // A fresh id that no terminal was created for, so this run's reference leads nowhere.
  add_execution("t1", "e-gone", ExecutionStatus::kCompleted, new_uuid_v4());

  // While the scheduler owns the terminal, both callers see the run. The other two runs stay out,
  // as neither has a terminal that exists.
  EXPECT_EQ(listed("app-a"), std::vector<std::string>{"e1"});
  EXPECT_EQ(listed("app-b"), std::vector<std::string>{"e1"});
  // The provider session the run's watch bound to the terminal.
  const std::string other_term = new_uuid_v4();
  // Both bindings have the same owner and differ only in terminal id. Take-over must move the one
  // for this terminal and leave the other, so matching by owner alone would fail below.
  for (const std::string& id : {term, other_term}) {
    agent_session::SessionBinding binding;
    binding.owner_client_id = scheduler_owner_id("t1");
    binding.terminal_id = id;
    host_.agents->bindings[id] = binding;
  }

  auto taken = attach_scheduled_terminal(host_, "app-a", "e1");
  ASSERT_TRUE(taken.ok()) << taken.error->message;
  EXPECT_EQ(taken.value->at("execution")["id"], "e1");
  EXPECT_EQ(owner_of(term), "app-a");
  EXPECT_EQ(host_.agents->bindings[term].owner_client_id, "app-a");
  EXPECT_EQ(host_.agents->bindings[other_term].owner_client_id, scheduler_owner_id("t1"));
  EXPECT_TRUE(attach_scheduled_terminal(host_, "app-a", "e1").ok());  // again by its owner

  EXPECT_EQ(listed("app-a"), std::vector<std::string>{"e1"});
  EXPECT_TRUE(listed("app-b").empty());
  // The rows separate the reasons for refusal: owned by another client, no terminal at all, a
  // terminal that is gone, and an unknown run. Only the last is kNotFound.
  struct Refusal {
    const char* caller;
    const char* execution;
    TaskErrorKind kind;
    const char* message;
  } refusals[] = {
      {"app-b", "e1", TaskErrorKind::kInvalid, "Scheduled terminal is attached to another workspace"},
      {"app-b", "e-plain", TaskErrorKind::kInvalid,
       "This execution has no persistent terminal; its output is in the run log"},
      {"app-b", "e-gone", TaskErrorKind::kInvalid, "Terminal not found"},
      {"app-b", "e-none", TaskErrorKind::kNotFound, "Scheduled execution was not found"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.execution);
    auto reply = attach_scheduled_terminal(host_, r.caller, r.execution);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error->kind, r.kind);
    EXPECT_EQ(reply.error->message, r.message);
  }
  EXPECT_EQ(owner_of(term), "app-a");
  EXPECT_EQ(host_.agents->bindings[term].owner_client_id, "app-a");  // refusals move nothing
}

TEST_F(RunTerminals, AnExitedTerminalIsNeitherListedNorTakenOver) {
  add_task("t1");
  const std::string term = add_run_terminal("t1", "e1", "exit 0");
  // The shell exits in its own time, so the test polls until the terminal has no owner client. The
  // registry lock is taken afresh for each poll and let go in between.
  ASSERT_TRUE(test::eventually([&] {
    auto registry = host_.terminals->lock();
    return !terminal::terminal_owner_client(*registry, term).has_value();
  }));
  // Still registered, so the empty list and the refusal below come from the exit and not from a
  // missing terminal.
  EXPECT_TRUE(registered(term));
  EXPECT_TRUE(listed("app-a").empty());
  auto reply = attach_scheduled_terminal(host_, "app-a", "e1");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->message, "Scheduled terminal has exited");
}

TEST_F(RunTerminals, CancelOfARunningAgentRunShutsItsTerminalDownAndClearsReferences) {
  add_task("t1");
  const std::string term = add_run_terminal("t1", "e-old");
  // Two runs now name the same terminal, so stopping the running one must also clear the reference
  // of the finished one.
  add_execution("t1", "e-run", ExecutionStatus::kRunning, term);
  {
    std::lock_guard<std::mutex> guard(host_.store->lock);
    // No real agent run is started; this entry alone makes the store treat e-run as running.
    host_.store->running["e-run"] = RunningExecution{"t1", term, std::nullopt, false};
  }
  ASSERT_TRUE(cancel_scheduled_execution(host_, "e-run").ok());
  EXPECT_FALSE(registered(term));
  EXPECT_FALSE(terminal_ref("e-run"));
  EXPECT_FALSE(terminal_ref("e-old"));
  {
    std::lock_guard<std::mutex> guard(host_.store->lock);
    // Cancel marks the entry and leaves it in the running map; at() would throw if the entry had
    // been removed.
    EXPECT_TRUE(host_.store->running.at("e-run").cancel_requested);
  }
  std::vector<std::string> updated;
  for (const Json& e : events_) {
    if (e["kind"] == "executionUpdated") updated.push_back(e["executionId"]);
  }
  // One update for each run that lost its reference, in the order the runs were added. Other kinds
  // of event are filtered out above.
  EXPECT_EQ(updated, (std::vector<std::string>{"e-old", "e-run"}));
  // A terminal that is already gone still has its references cleared.
  add_execution("t1", "e-stale", ExecutionStatus::kCompleted, term);
  shutdown_run_terminal(host_, term);
  EXPECT_FALSE(terminal_ref("e-stale"));
}

TEST_F(RunTerminals, DeleteKeepsRunsThatNameATerminalUntilTheTerminalCloses) {
  add_task("t1");
  const std::string term = add_run_terminal("t1", "e-term");
  add_execution("t1", "e-plain", ExecutionStatus::kFailed, std::nullopt);
  // The finished run without a terminal goes with the task, while the one that names a terminal
  // stays until that terminal closes.
  ASSERT_TRUE(delete_scheduled_task(host_, "t1").ok());
  EXPECT_TRUE(terminal_ref("e-term"));
  {
    std::lock_guard<std::mutex> guard(host_.store->lock);
    EXPECT_FALSE(find_execution(host_.store->executions, "e-plain"));
  }
  EXPECT_TRUE(registered(term));  // a finished run's terminal is not stopped

  // terminal/close clears the reference; the task is gone, so the run goes.
  ServerState state;
  // The server state shares the fixture's registries and store, so the handler closes the very
  // terminal made above and changes the same runs.
  state.agents = host_.agents;
  state.terminals = host_.terminals;
  state.scheduled_task_store = host_.store;
  SessionTokenRegistry tokens;
  ClientContext client{"app-a", std::chrono::system_clock::now(), ChannelRole::kControl};
  // The terminal was not taken over first, so app-a closes it while the scheduler still owns it.
  auto closed = test::call_method_handler("terminal/close", {{"terminalId", term}}, state, tokens, client);
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(registered(term));
  std::lock_guard<std::mutex> guard(host_.store->lock);
  EXPECT_FALSE(find_execution(host_.store->executions, "e-term"));
}

}  // namespace
}  // namespace qm::scheduled_tasks
