// The scheduledTask/ methods over the daemon socket, with two clients
// connected: validation, normalisation, schedule state, ordering, runs,
// stops, listings, logs, events and the notifications both clients see.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "scheduled_tasks/instant.h"
#include "scheduled_tasks/records.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;
using test::TestClient;
using test::TestDaemon;

// One limit for answers and awaited changes alike. It is shorter than the 60-second sleeps in the
// shell tasks below, so a run that ends within it was stopped and did not simply run out.
constexpr auto kLong = std::chrono::seconds(30);

// Returns the whole response, result or error. Without an answer the failure is recorded and an
// empty object returned, so the caller's own checks still run and fail in the ordinary way.
Json call(TestClient& client, const std::string& method, const Json& params = Json::object()) {
  auto response = client.call(method, params, kLong);
  if (!response) {
    ADD_FAILURE() << "no answer to " << method;
    return Json::object();
  }
  return *response;
}

// For calls that must succeed. An error response is recorded as a failure with its full text, and
// the caller gets an empty object to go on with.
Json result_of(TestClient& client, const std::string& method, const Json& params = Json::object()) {
  Json r = call(client, method, params);
  EXPECT_TRUE(r.contains("result")) << method << ": " << dump_json(r);
  return r.value("result", Json::object());
}

// The ASSERT leaves only this helper, not the calling test. The message must match exactly, and
// the error must carry no "data".
void expect_error(const Json& response, int code, const std::string& message) {
  ASSERT_TRUE(response.contains("error")) << dump_json(response);
  EXPECT_EQ(response["error"]["code"], code) << dump_json(response);
  EXPECT_EQ(response["error"]["message"], message);
  EXPECT_FALSE(response["error"].contains("data"));
}

// A valid task without a "kind", which is taken as a shell task. The interval of one day keeps the
// schedule from starting runs of its own while a test is at work.
Json shell_task(const std::string& id, const std::string& repo, const std::string& command = "true") {
  return {{"id", id},
          {"name", "Task " + id},
          {"repositoryPath", repo},
          {"schedule", {{"type", "interval"}, {"seconds", 86400}}},
          {"shell", {{"command", command}}}};
}

// The key is "tasks" or "executions"; both store files share this form with a version of 1.
std::string document(const char* key, const std::vector<Json>& items) {
  Json doc = {{"version", 1}, {key, items}};
  return dump_json(doc);
}

// Members of extra are set last, so they add to the record or replace one of the basic members.
Json seeded_execution(const std::string& id, const std::string& task_id, const std::string& status,
                      const std::string& trigger, const std::string& scheduled_for, const Json& extra = Json::object()) {
  Json e = {{"id", id},         {"taskId", task_id}, {"status", status}, {"trigger", trigger},
            {"attempt", 1},     {"scheduledFor", scheduled_for}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

// Every "scheduledTask/changed" a client received, in order of arrival
// (those that came while it waited for an answer included).
class ChangeWatch {
 public:
  // Only a reference is kept, so the client has to outlive its watch.
  explicit ChangeWatch(TestClient& client) : client_(client) {}
  template <typename Pred>
  std::optional<Json> wait_for(Pred pred) {
    // The loop first takes what the client set aside, then looks through all changes collected so
    // far, old ones included, so a change that came earlier is found at once. The deadline is
    // tested after that search, which means the message read last is still looked at.
    auto deadline = std::chrono::steady_clock::now() + kLong;
    for (;;) {
      drain();
      for (const Json& p : seen_) {
        if (pred(p)) return p;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Short reads of 200 ms return to the deadline check regularly. Messages that are not change
      // notifications are dropped here, so nobody may be waiting for an answer on the same client
      // at this time.
      if (auto m = client_.read_message(std::chrono::milliseconds(200))) {
        if (m->value("method", "") == "scheduledTask/changed") seen_.push_back((*m)["params"]);
      }
    }
  }
  // An empty execution_id matches any run. The kind is compared first, so "executionId" is looked
  // up only in changes of the wanted kind.
  std::optional<Json> wait(const std::string& kind, const std::string& execution_id = "") {
    return wait_for([&](const Json& p) {
      return p.value("kind", "") == kind && (execution_id.empty() || p["executionId"] == execution_id);
    });
  }
  // The list only grows and keeps the order of arrival, so a test can compare the full sequence.
  // The reference shows later changes after the next drain.
  const std::vector<Json>& seen() {
    drain();
    return seen_;
  }

 private:
  void drain() {
    // The client sets these aside while it waits for the answer to a call; moving them over before
    // the next read keeps the order of arrival.
    for (Json& m : client_.take_notifications("scheduledTask/changed")) seen_.push_back(m["params"]);
  }
  TestClient& client_;
  std::vector<Json> seen_;
};

// A daemon whose store folder may be seeded before it starts.
class MethodsDaemon {
  // The order of the members matters, since they are built in it: the folder, then the seeded
  // store inside it, then the daemon that is pointed at the store, then the clients. They are
  // destroyed in reverse, so the daemon is gone before its store folder is removed.
  test::TempDir seed_;
  std::string dir_;
  TestDaemon daemon_;

  // Static, because it runs in the initialiser list before the daemon and the clients exist.
  static std::string prepare(const std::string& root, const std::string& tasks_doc,
                             const std::string& executions_doc) {
    const std::string dir = root + "/store";
    fs::create_directories(dir + "/logs");
    ::chmod(dir.c_str(), 0700);
    ::chmod((dir + "/logs").c_str(), 0700);
    // An empty document means that no file is written, so the daemon starts without one. The
    // temporary stream closes at the end of the statement, before the daemon can read the file.
    if (!tasks_doc.empty()) std::ofstream(dir + "/tasks.json") << tasks_doc;
    if (!executions_doc.empty()) std::ofstream(dir + "/executions.json") << executions_doc;
    return dir;
  }

 public:
  explicit MethodsDaemon(const std::string& tasks_doc = "", const std::string& executions_doc = "")
      : seed_("qmsm"),
        dir_(prepare(seed_.path(), tasks_doc, executions_doc)),
        daemon_(std::vector<std::string>{"QUILLMORET_SCHEDULED_TASKS_DIR=" + dir_}),
        first(daemon_.client("client-one")),
        second(daemon_.client("client-two")) {}
  const std::string& dir() const { return dir_; }
  const std::string& home() const { return daemon_.home(); }
  std::string seed_path() const { return seed_.path(); }
  // Reads the file on disk and not the daemon's answer, to check what was really stored. A
  // document that cannot be read gives an empty list.
  std::vector<ScheduledExecution> executions_file() const {
    std::string error;
    auto list = read_executions_document(test::slurp(dir_ + "/executions.json"), &error);
    return list ? *list : std::vector<ScheduledExecution>{};
  }
  std::string log() const { return daemon_.read_log(); }

  // Declared after daemon_, which makes them, and before the watches, which refer to them.
  TestClient first, second;
  ChangeWatch first_changes{first}, second_changes{second};
};

TEST(ScheduledTaskMethods, SaveRefusesEachInvalidTaskWithItsTextAndChangesNothing) {
  MethodsDaemon d;
  const std::string repo = d.seed_path();
  // A path that exists but is a plain file must be refused with the same text as a missing one.
  const std::string file = repo + "/plain-file";
  std::ofstream(file) << "x";
  Json agent = {{"provider", "claude"}, {"argv", {"claude"}}};
  struct Case {
    const char* name;
    Json patch;  // merged into a valid shell task
    // Empty when the task already fails to be read; then only the start of the message is
    // compared.
    std::string message;
  } cases[] = {
      {"blank id", {{"id", "  "}}, "task id is required"},
      {"blank name", {{"name", "\t"}}, "task name is required"},
      {"relative repo", {{"repositoryPath", "repo"}}, "repositoryPath must be an absolute path on the server"},
      {"empty repo", {{"repositoryPath", " "}}, "repositoryPath must be an absolute path on the server"},
      {"file repo", {{"repositoryPath", file}}, "repositoryPath " + file + " does not exist on the server"},
      {"interval 59", {{"schedule", {{"type", "interval"}, {"seconds", 59}}}},
       "interval schedules must repeat at least every 60 seconds"},
      {"weekday 8", {{"schedule", {{"type", "weekly"}, {"weekday", 8}, {"hour", 1}, {"minute", 1}}}},
       "weekday must be between 1 (Sunday) and 7 (Saturday)"},
      {"day 0", {{"schedule", {{"type", "monthly"}, {"day", 0}, {"hour", 1}, {"minute", 1}}}},
       "day of month must be between 1 and 31"},
      {"hour 24", {{"schedule", {{"type", "daily"}, {"hour", 24}, {"minute", 0}}}}, "hour must be between 0 and 23"},
      {"minute 60", {{"schedule", {{"type", "weekly"}, {"weekday", 2}, {"hour", 1}, {"minute", 60}}}},
       "minute must be between 0 and 59"},
      {"cron", {{"schedule", {{"type", "cron"}, {"expression", "61 * * * *"}}}}, "cron expression \"61 * * * *\" is invalid"},
      {"zone", {{"timezone", " Mars/Olympus "}}, "unknown time zone \"Mars/Olympus\""},
      {"concurrency 9", {{"maxConcurrency", 9}}, "maxConcurrency must be between 1 and 8"},
      {"retries 21", {{"retryPolicy", {{"maxRetries", 21}}}}, "retryPolicy.maxRetries must be at most 20"},
      {"initial -1", {{"retryPolicy", {{"initialDelaySeconds", -1}}}},
       "retryPolicy.initialDelaySeconds must be a non-negative number"},
      {"multiplier -0.5", {{"retryPolicy", {{"backoffMultiplier", -0.5}}}},
       "retryPolicy.backoffMultiplier must be a non-negative number"},
      {"max delay -2", {{"retryPolicy", {{"maxDelaySeconds", -2}}}},
       "retryPolicy.maxDelaySeconds must be a non-negative number"},
      {"no agent", {{"kind", "agentLaunch"}}, "agent tasks require an agent payload"},
      {"no provider", {{"kind", "agentLaunch"}, {"agent", {{"provider", " "}, {"argv", {"x"}}}}},
       "agent.provider is required"},
      {"no argv", {{"kind", "agentLaunch"}, {"agent", {{"provider", "claude"}}}},
       "agent.argv must start with the provider executable"},
      {"blank argv", {{"kind", "agentLaunch"}, {"agent", {{"provider", "claude"}, {"argv", {" "}}}}},
       "agent.argv must start with the provider executable"},
      {"terminal argv", {{"kind", "agentLaunch"}, {"agent", {{"provider", "gemini"}, {"argv", {"gemini"}}}}},
       "agent.terminalArgv must start with the gemini executable"},
      {"prompt flag", {{"kind", "agentLaunch"},
                       {"agent", {{"provider", "claude"}, {"argv", {"claude"}}, {"promptFlag", {"-p"}},
                                  {"promptDelivery", "stdin"}}}},
       "agent.promptFlag only applies to argument prompt delivery"},
      {"empty flag", {{"kind", "agentLaunch"}, {"agent", {{"provider", "codex"}, {"argv", {"codex"}}, {"promptFlag", {""}}}}},
       "agent.promptFlag is invalid"},
      {"skill escape", {{"kind", "agentLaunch"},
                        {"agent", {{"provider", "claude"}, {"argv", {"claude"}},
                                   {"skillFiles", {{{"relativePath", "a/../../b"}}}}}}},
       "agent.skillFiles: a/../../b must not escape the worktree"},
      {"skill absolute", {{"kind", "agentLaunch"},
                          {"agent", {{"provider", "claude"}, {"argv", {"claude"}},
                                     {"skillFiles", {{{"relativePath", " /etc/x "}}}}}}},
       "agent.skillFiles: /etc/x must be relative"},
      {"skill empty", {{"kind", "agentLaunch"},
                       {"agent", {{"provider", "claude"}, {"argv", {"claude"}}, {"skillFiles", {{{"relativePath", ""}}}}}}},
       "agent.skillFiles: path must not be empty"},
      {"no shell", {{"shell", nullptr}}, "shell tasks require a shell payload"},
      {"blank command", {{"shell", {{"command", " \n"}}}}, "shell.command must not be empty"},
      {"absolute cwd", {{"shell", {{"command", "true"}, {"workingDirectory", " /tmp"}}}},
       "shell.workingDirectory must be relative to the repository"},
      {"not a task", {{"schedule", {{"type", "hourly"}}}}, ""},  // reader error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh task for each case, so that one patch cannot hide or cause the error of another.
    Json task = shell_task("t1", repo);
    // Top-level members are replaced as a whole, not merged more deeply: a patched schedule loses
    // the old "seconds", and a null shell removes the payload.
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) task[it.key()] = it.value();
    Json r = call(d.first, "scheduledTask/save", {{"task", task}});
    if (c.message.empty()) {
      ASSERT_TRUE(r.contains("error"));
      EXPECT_EQ(r["error"]["code"], -32602);
      EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("task is invalid: ", 0), 0u) << dump_json(r);
    } else {
      expect_error(r, -32602, c.message);
    }
  }
  expect_error(call(d.first, "scheduledTask/save"), -32602, "task is required");
  // The other kind's payload is not checked; an agent task with a valid
  // payload and a "quillmoret" provider with a terminal command pass.
  Json ok = shell_task("ok", repo);
  // The blank provider would be refused in an agent task, but this one is a shell task.
  ok["agent"] = {{"provider", " "}};
  EXPECT_TRUE(call(d.first, "scheduledTask/save", {{"task", ok}}).contains("result"));
  Json agent_ok = shell_task("agent-ok", repo);
  agent_ok["kind"] = "agentLaunch";
  // "./a/./b" holds single dots only and stays inside the worktree, unlike "a/../../b" above.
  agent_ok["agent"] = {{"provider", "quillmoret"}, {"argv", {"q"}}, {"terminalArgv", {"q"}},
                       {"skillFiles", {{{"relativePath", "./a/./b"}}}}};
  // Negative zero is not below zero, so it passes the check that refuses -1.
  agent_ok["retryPolicy"] = {{"initialDelaySeconds", -0.0}};
  // The lowest interval allowed; 59 is refused above.
  agent_ok["schedule"] = {{"type", "interval"}, {"seconds", 60}};
  EXPECT_TRUE(call(d.first, "scheduledTask/save", {{"task", agent_ok}}).contains("result"));
  Json listed = result_of(d.second, "scheduledTask/list");
  // Only "ok" and "agent-ok" may be listed. The refused saves nearly all used the id "t1", so one
  // that slipped through would appear here as a third task. Asking through the second client shows
  // that the state is shared.
  ASSERT_EQ(listed["tasks"].size(), 2u);  // no failed save left anything
}

TEST(ScheduledTaskMethods, SaveNormalisesAndKeepsOrRecomputesTheScheduleState) {
  // Far enough ahead that none of the seeded pending runs comes due during the test.
  const std::string future = "2099-01-01T00:00:00Z";
  // Seeded before the daemon starts: pending runs of every trigger.
  std::vector<Json> executions = {
      seeded_execution("p-schedule", "t1", "pending", "schedule", future),
      seeded_execution("p-retry", "t1", "pending", "retry", future),
      seeded_execution("p-catchup", "t1", "pending", "catchUp", future),
      seeded_execution("p-manual", "t1", "pending", "manual", future),
  };
  // The runs are in the store before their task is. They belong to it by taskId alone, so the
  // first save of "t1" already reports four pending runs.
  MethodsDaemon d("", document("executions", executions));
  // "~" in a repository path means the daemon's home, and a save checks that the folder exists.
  fs::create_directories(d.home() + "/projects/repo");

  // Id, name, path and zone are all given in an untidy form, so that the answer shows what the
  // save makes of each.
  Json task = shell_task(" t1 ", "~/projects/repo");
  task["name"] = "  Daily  ";
  task["schedule"] = {{"type", "daily"}, {"hour", 12}, {"minute", 0}};
  // Zero is raised to 1, while the 9 in the test above is refused.
  task["maxConcurrency"] = 0;
  task["timezone"] = "  ";
  // The client's nextRunAt and createdAt must not be taken over: the daemon works out both itself.
  task["nextRunAt"] = "2000-01-01T00:00:00Z";
  task["createdAt"] = "2000-01-01T00:00:00Z";
  Json saved = result_of(d.first, "scheduledTask/save", {{"task", task}})["task"];
  EXPECT_EQ(saved["id"], "t1");
  EXPECT_EQ(saved["name"], "Daily");
  EXPECT_EQ(saved["repositoryPath"], d.home() + "/projects/repo");
  EXPECT_EQ(saved["maxConcurrency"], 1);
  EXPECT_TRUE(saved["timezone"].is_null());
  EXPECT_TRUE(saved["lastRunAt"].is_null());
  // On a first save both times come from the same moment.
  EXPECT_EQ(saved["createdAt"], saved["updatedAt"]);
  ASSERT_TRUE(saved["nextRunAt"].is_string());
  EXPECT_NE(saved["nextRunAt"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(saved["pendingExecutions"].size(), 4u);
  EXPECT_TRUE(saved["runningExecutions"].empty());
  EXPECT_TRUE(saved["recentExecution"].is_null());
  const Json first_next = saved["nextRunAt"];
  const Json created = saved["createdAt"];

  // Unchanged: nextRunAt and createdAt stay.
  task["id"] = "t1";
  // A different nextRunAt is sent again, to show that the stored value is kept and not the one
  // from the request.
  task["nextRunAt"] = "2001-01-01T00:00:00Z";
  saved = result_of(d.first, "scheduledTask/save", {{"task", task}})["task"];
  EXPECT_EQ(saved["nextRunAt"], first_next);
  EXPECT_EQ(saved["createdAt"], created);

  // Only the zone changes: recomputed (noon in Tokyo is not noon in UTC).
  task["timezone"] = " Asia/Tokyo ";
  saved = result_of(d.first, "scheduledTask/save", {{"task", task}})["task"];
  EXPECT_EQ(saved["timezone"], "Asia/Tokyo");
  ASSERT_TRUE(saved["nextRunAt"].is_string());
  auto next = read_timestamp(saved["nextRunAt"].get<std::string>());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seconds % 86400, 3 * 3600);  // 12:00 +09:00 is 03:00 UTC

  // Saved as paused: no nextRunAt; scheduled, retry and catch-up runs are
  // cancelled, the manual one stays pending.
  task["status"] = "paused";
  saved = result_of(d.first, "scheduledTask/save", {{"task", task}})["task"];
  EXPECT_TRUE(saved["nextRunAt"].is_null());
  ASSERT_EQ(saved["pendingExecutions"].size(), 1u);
  EXPECT_EQ(saved["pendingExecutions"][0]["id"], "p-manual");
  // The same outcome is checked in the file, since the answer lists only the pending runs and the
  // most recent one.
  for (const ScheduledExecution& e : d.executions_file()) {
    SCOPED_TRACE(e.id);
    if (e.id == "p-manual") {
      EXPECT_EQ(e.status, ExecutionStatus::kPending);
    } else {
      EXPECT_EQ(e.status, ExecutionStatus::kCancelled);
      EXPECT_EQ(e.error_message.value_or(""), "Cancelled because the task was paused.");
    }
  }
  EXPECT_EQ(saved["recentExecution"]["id"], "p-catchup");  // equal instants: the later in store order

  // A new task saved as paused has no nextRunAt.
  Json paused = shell_task("t2", d.home() + "/projects/repo");
  paused["status"] = "paused";
  EXPECT_TRUE(result_of(d.first, "scheduledTask/save", {{"task", paused}})["task"]["nextRunAt"].is_null());
  // The saves came from the first client, so this change can only have reached the second one as a
  // broadcast.
  ASSERT_TRUE(d.second_changes.wait("taskSaved"));
}

TEST(ScheduledTaskMethods, ListSortsNamesByTheirUnicodeLowerCaseAndGivesTheServerTime) {
  MethodsDaemon d;
  const std::string repo = d.seed_path();
  // The literal is split after \xB0 because "b" is a hex digit too and would otherwise be read as
  // part of the escape.
  const char* names[] = {"Zed", "émile", "Émile", "alpha", "\xC4\xB0" "b", "ic"};
  int n = 0;
  for (const char* name : names) {
    // The ids follow the order of saving, so t0 to t5 also give the store order that decides
    // between equal names.
    Json task = shell_task("t" + std::to_string(n++), repo);
    task["name"] = name;
    ASSERT_TRUE(call(d.first, "scheduledTask/save", {{"task", task}}).contains("result"));
  }
  // One second is taken off so that rounding to whole seconds cannot make the server's time look
  // earlier.
  const Instant before = Instant{static_cast<int64_t>(::time(nullptr)) - 1, 0};
  Json listed = result_of(d.second, "scheduledTask/list");
  std::vector<std::string> order;
  for (const Json& t : listed["tasks"]) order.push_back(t["id"]);
  // "İb" lower-cases to "i" U+0307 "b", after "ic"; "émile" and "Émile" are
  // equal and keep their store order.
  EXPECT_EQ(order, (std::vector<std::string>{"t3", "t5", "t4", "t0", "t1", "t2"}));
  auto server_time = read_timestamp(listed["serverTime"].get<std::string>());
  ASSERT_TRUE(server_time);
  EXPECT_GE(*server_time, before);
}

TEST(ScheduledTaskMethods, RunPauseResumeAndTheirNotificationsReachBothClientsInOrder) {
  MethodsDaemon d;
  const std::string repo = d.seed_path();
  // The command fails with a code of its own, so that the 4 found later in the store can only come
  // from this run.
  Json task = shell_task("t1", repo, "exit 4");
  // One retry, an hour away: it is queued but cannot start during the test, which makes its
  // "executionQueued" the last change to expect.
  task["retryPolicy"] = {{"maxRetries", 1}, {"initialDelaySeconds", 3600}};
  ASSERT_TRUE(call(d.first, "scheduledTask/save", {{"task", task}}).contains("result"));

  // The blanks around the id are dropped before the task is looked up.
  Json paused = result_of(d.first, "scheduledTask/pause", {{"id", " t1 "}})["task"];
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_TRUE(paused["nextRunAt"].is_null());
  Json resumed = result_of(d.first, "scheduledTask/resume", {{"id", "t1"}})["task"];
  EXPECT_EQ(resumed["status"], "active");
  EXPECT_TRUE(resumed["nextRunAt"].is_string());

  // The answer comes with the run still pending; its start and finish are told by notifications.
  Json queued = result_of(d.first, "scheduledTask/run", {{"id", "t1"}})["execution"];
  EXPECT_EQ(queued["status"], "pending");
  EXPECT_EQ(queued["trigger"], "manual");
  EXPECT_EQ(queued["attempt"], 1);
  const std::string id = queued["id"];

  for (ChangeWatch* watch : {&d.first_changes, &d.second_changes}) {
    ASSERT_TRUE(watch->wait("executionFinished", id)) << d.log();
    // The change is on disk by the time it is announced.
    bool seen = false;
    // The flag starts out false, so a file without this run fails the check as well as one with
    // the wrong state.
    for (const ScheduledExecution& e : d.executions_file()) {
      if (e.id == id) seen = e.status == ExecutionStatus::kFailed && e.exit_code == 4;
    }
    EXPECT_TRUE(seen);
    // The retry is a new execution with its own id, which tells its "executionQueued" from that of
    // the manual run. Waiting for it first makes sure that the list compared below is complete.
    auto retry = watch->wait_for([&](const Json& p) { return p["kind"] == "executionQueued" && p["executionId"] != id; });
    ASSERT_TRUE(retry);
    std::vector<std::string> kinds;
    for (const Json& p : watch->seen()) {
      EXPECT_EQ(p["taskId"], "t1");
      kinds.push_back(p["kind"]);
    }
    // The three "taskSaved" come from save, pause and resume. The whole list is compared, so an
    // extra, missing or swapped change fails for either client.
    EXPECT_EQ(kinds, (std::vector<std::string>{"taskSaved", "taskSaved", "taskSaved", "executionQueued",
                                               "executionStarted", "executionFinished", "executionQueued"}));
  }
}

TEST(ScheduledTaskMethods, DeleteStopsARunningGroupAndRemovesItsRecordAndLog) {
  MethodsDaemon d;
  const std::string repo = d.seed_path();
  const std::string marker = repo + "/got-term";
  const std::string pidfile = repo + "/sleep.pid";
  // sleep runs in the background and the shell sits in wait, because a shell runs a trap at once
  // while in wait but only after a foreground command has ended. The marker file proves that the
  // shell got TERM, and the pid file names the child to watch.
  ASSERT_TRUE(call(d.first, "scheduledTask/save",
                   {{"task", shell_task("t1", repo,
                                        "trap 'echo term > " + marker + "; exit 0' TERM; sleep 60 & echo $! > " +
                                            pidfile + "; wait")}})
                  .contains("result"));
  const std::string id = result_of(d.first, "scheduledTask/run", {{"id", "t1"}})["execution"]["id"];
  ASSERT_TRUE(d.first_changes.wait("executionStarted", id));
  // The run counts as started before its script has reached the echo, so the pid has to be waited
  // for.
  ASSERT_TRUE(test::eventually([&] { return !test::slurp(pidfile).empty(); }, kLong));
  // stoi stops at the newline that echo added.
  const pid_t sleeper = std::stoi(test::slurp(pidfile));
  // Until it has become sleep, the shell's child still runs the shell's TERM
  // trap, which would take the signal and leave sleep to run on.
  ASSERT_TRUE(test::eventually(
      [&] { return test::slurp("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n"; }, kLong));

  // Deleting is allowed while a run is going on; the checks on the record and the log right after
  // it need no waiting, so both must be gone when the answer arrives.
  Json deleted = result_of(d.first, "scheduledTask/delete", {{"id", "t1"}});
  EXPECT_EQ(deleted, (Json{{"deleted", true}, {"id", "t1"}}));
  for (const ScheduledExecution& e : d.executions_file()) EXPECT_NE(e.id, id);
  EXPECT_FALSE(fs::exists(d.dir() + "/logs/" + id + ".log"));
  ASSERT_TRUE(d.second_changes.wait("taskDeleted"));
  // The processes may end after the answer, so their end is polled for.
  EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }, kLong));
  // Signal 0 only tests whether the process exists. The child must be gone as well as the shell,
  // which shows that the stop reached the whole group.
  EXPECT_TRUE(test::eventually([&] { return ::kill(sleeper, 0) != 0; }, kLong));
  EXPECT_TRUE(result_of(d.second, "scheduledTask/list")["tasks"].empty());
  expect_error(call(d.first, "scheduledTask/delete", {{"id", "t1"}}), -32008, "scheduled task t1 was not found");
}

TEST(ScheduledTaskMethods, CancelExecutionOfPendingRunningFinishedAndUnknownRuns) {
  const std::string future = "2099-01-01T00:00:00Z";
  std::vector<Json> executions = {
      seeded_execution("e-pending", "t1", "pending", "schedule", future),
      seeded_execution("e-done", "t1", "completed", "manual", "2020-01-01T00:00:00Z", {{"exitCode", 0}}),
  };
  test::TempDir repo("qmrepo");
  // The 60 seconds outlast the 30 the test waits, so the running execution can finish in time only
  // by being cancelled.
  Json t = shell_task("t1", repo.path(), "sleep 60");
  MethodsDaemon d(document("tasks", {t}), document("executions", executions));

  // A pending run is closed directly, with a finish time and the text "Cancelled before it
  // started."
  EXPECT_EQ(result_of(d.first, "scheduledTask/cancelExecution", {{"executionId", "e-pending"}}),
            (Json{{"cancelled", true}, {"executionId", "e-pending"}}));
  ASSERT_TRUE(d.second_changes.wait("executionFinished", "e-pending"));
  for (const ScheduledExecution& e : d.executions_file()) {
    if (e.id == "e-pending") {
      EXPECT_EQ(e.status, ExecutionStatus::kCancelled);
      EXPECT_EQ(e.error_message.value_or(""), "Cancelled before it started.");
      EXPECT_TRUE(e.finished_at);
    }
  }
  // Cancelling is not repeatable: a run that is cancelled already is refused just like one that
  // completed.
  expect_error(call(d.first, "scheduledTask/cancelExecution", {{"executionId", "e-pending"}}), -32602,
               "execution has already finished");
  expect_error(call(d.first, "scheduledTask/cancelExecution", {{"executionId", "e-done"}}), -32602,
               "execution has already finished");
  expect_error(call(d.first, "scheduledTask/cancelExecution", {{"executionId", "nope"}}), -32008,
               "execution nope was not found");

  const std::string id = result_of(d.first, "scheduledTask/run", {{"id", "t1"}})["execution"]["id"];
  // The start has to be seen first; a cancel that came earlier would take the path for pending
  // runs, with its other text.
  ASSERT_TRUE(d.first_changes.wait("executionStarted", id));
  EXPECT_TRUE(call(d.first, "scheduledTask/cancelExecution", {{"executionId", id}}).contains("result"));
  // The run ends only when its process has been stopped, so the record is read after this change
  // and not after the answer.
  ASSERT_TRUE(d.second_changes.wait("executionFinished", id));
  for (const ScheduledExecution& e : d.executions_file()) {
    if (e.id == id) {
      EXPECT_EQ(e.status, ExecutionStatus::kCancelled);
      EXPECT_EQ(e.error_message.value_or(""), "Cancelled.");
    }
  }
}

TEST(ScheduledTaskMethods, ExecutionsLimitsLogsAndEventFallbacks) {
  std::vector<Json> executions;
  // 600 runs go past the upper limit of 500. They lie one minute apart, so e599 falls on 09:59 and
  // is the newest; odd numbers belong to t1 and even ones to t2.
  for (int i = 0; i < 600; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2020-01-01T%02d:%02d:00Z", i / 60, i % 60);
    executions.push_back(seeded_execution("e" + std::to_string(i), i % 2 ? "t1" : "t2", "completed", "schedule", when,
                                          {{"finishedAt", when}, {"exitCode", 3}}));
  }
  // Scheduled for the same instant as e0, so it is among the oldest and stays out of the newest
  // runs checked below. Its runId leads to no chat.
  executions.push_back(seeded_execution("agent-run", "t1", "failed", "schedule", "2020-01-01T00:00:00Z",
                                        {{"agent", {{"runId", "no-such-run"}}}}));
  test::TempDir repo("qmrepo");
  MethodsDaemon d(document("tasks", {shell_task("t1", repo.path()), shell_task("t2", repo.path())}),
                  document("executions", executions));

  // Counts the runs returned for the given parameters; a refused call is recorded by result_of and
  // counts as none.
  auto count = [&](const Json& params) {
    return result_of(d.first, "scheduledTask/executions", params)["executions"].size();
  };
  // Limits outside the range are moved into it: 0 becomes 1 and 10000 becomes 500. Without a limit
  // the answer has 50 runs.
  EXPECT_EQ(count({{"limit", 0}}), 1u);
  EXPECT_EQ(count({{"limit", 10000}}), 500u);
  EXPECT_EQ(count(Json::object()), 50u);
  // Not an unsigned count: refused rather than read as the default.
  expect_error(call(d.first, "scheduledTask/executions", {{"limit", -5}}), -32602,
               "Invalid parameter 'limit': expected a non-negative integer");
  EXPECT_EQ(count({{"taskId", " "}, {"limit", 700}}), 500u);  // blank: no filter
  // Newest first and only t1: e598 lies between the two but belongs to t2.
  Json newest = result_of(d.first, "scheduledTask/executions", {{"taskId", "t1"}, {"limit", 2}})["executions"];
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["id"], "e599");
  EXPECT_EQ(newest[1]["id"], "e597");

  // Logs: tails, defaults and a missing log.
  std::string big(1048576, 'a');
  // The two bytes go to offsets 786431 and 786432. The default tail of 262144 bytes starts at
  // 1048576 - 262144 = 786432, which is the second byte of the character. Two bytes replace two,
  // so the size stays the same.
  big.replace(big.size() - 262144 - 1, 2, "\xC3\xA9");  // "é" cut by the default tail
  // The log is put where the daemon looks for it, named after the execution id; the seeded run
  // never wrote one.
  std::ofstream(d.dir() + "/logs/e1.log") << big;
  Json log = result_of(d.first, "scheduledTask/executionLog", {{"executionId", "e1"}});
  EXPECT_EQ(log["sizeBytes"], 1048576);
  EXPECT_EQ(log["truncated"], true);
  EXPECT_EQ(log["path"], d.dir() + "/logs/e1.log");
  const std::string tail = log["contents"];
  // The stray second byte becomes U+FFFD, which takes three bytes: 262144 - 1 + 3 = 262146 in all.
  EXPECT_EQ(tail.substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(tail.size(), 262144u - 1 + 3);
  // A maxBytes of 0 is raised to 1, so the last byte comes back and not an empty text.
  Json small = result_of(d.first, "scheduledTask/executionLog", {{"executionId", "e1"}, {"maxBytes", 0}});
  EXPECT_EQ(small["contents"], "a");
  // More than the file holds: nothing is cut, and since the character is whole again the length
  // equals the file size.
  Json whole = result_of(d.first, "scheduledTask/executionLog", {{"executionId", "e1"}, {"maxBytes", 99999999}});
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_EQ(whole["contents"].get<std::string>().size(), 1048576u);
  // A known run without a log file is not an error; the answer is empty but still names the path.
  Json missing = result_of(d.first, "scheduledTask/executionLog", {{"executionId", "e3"}});
  EXPECT_EQ(missing, (Json{{"contents", ""}, {"executionId", "e3"}, {"path", d.dir() + "/logs/e3.log"},
                           {"sizeBytes", 0}, {"truncated", false}}));

  // Events: a shell run and an agent run whose chat is gone fall back.
  Json shell = result_of(d.first, "scheduledTask/executionEvents", {{"executionId", "e1"}, {"since", 7}});
  // With no events to read, both sequence numbers repeat the given "since", and the exit code
  // comes from the stored run.
  EXPECT_EQ(shell, (Json{{"completed", true}, {"events", Json::array()}, {"executionId", "e1"}, {"exitCode", 3},
                         {"nextSequence", 7}, {"oldestSequence", 7}, {"reaped", true}}));
  // Without "since" the numbers start at 0; the seeded run has no exit code, so null is returned.
  Json agent = result_of(d.first, "scheduledTask/executionEvents", {{"executionId", "agent-run"}});
  EXPECT_EQ(agent["reaped"], true);
  EXPECT_TRUE(agent["exitCode"].is_null());
  EXPECT_EQ(agent["nextSequence"], 0);
}

TEST(ScheduledTaskMethods, NotFoundMissingParametersAndUnknownNames) {
  MethodsDaemon d;
  // These four take "id" and must agree in their errors: an unknown task is -32008, while a blank
  // id and one of the wrong type are -32602 with different texts.
  for (const char* method : {"scheduledTask/delete", "scheduledTask/run", "scheduledTask/pause", "scheduledTask/resume"}) {
    SCOPED_TRACE(method);
    expect_error(call(d.first, method, {{"id", "x"}}), -32008, "scheduled task x was not found");
    expect_error(call(d.first, method, {{"id", " "}}), -32602, "id is required");
    expect_error(call(d.first, method, {{"id", 5}}), -32602, "Invalid parameter 'id': expected a string");
  }
  for (const char* method : {"scheduledTask/cancelExecution", "scheduledTask/executionEvents",
                             "scheduledTask/executionLog"}) {
    SCOPED_TRACE(method);
    expect_error(call(d.first, method, {{"executionId", "x"}}), -32008, "execution x was not found");
    // Called without parameters: a missing id is reported as required, not as an execution that
    // was not found.
    expect_error(call(d.first, method), -32602, "executionId is required");
  }
  // Same code as above, but this method has a text of its own that does not name the id.
  expect_error(call(d.first, "scheduledTask/attachTerminal", {{"executionId", "x"}}), -32008,
               "Scheduled execution was not found");
  expect_error(call(d.first, "scheduledTask/nope"), -32601, "Method not found: scheduledTask/nope");
  // Method names are case-sensitive, and the error repeats the name just as it was sent.
  expect_error(call(d.first, "scheduledTask/List"), -32601, "Method not found: scheduledTask/List");
  // A fresh daemon has no runs, and the answer is then an empty list and not an error.
  EXPECT_EQ(result_of(d.second, "scheduledTask/terminals"), (Json{{"executions", Json::array()}}));
}

}  // namespace
}  // namespace qm::scheduled_tasks
