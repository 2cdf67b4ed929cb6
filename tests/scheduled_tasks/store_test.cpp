/*
 * Exercises the scheduled-task store in process: choosing and checking its folder, the small
 * helpers, the repairs done by a load, the events it sends and the way it replaces its files.
 * StoreFixture gives a test its own folder, a clock that stands still and a sink that records
 * events. A test usually loads first, then takes the store's lock, changes tasks or executions
 * directly and persists. That order matters, because a persist before the load writes nothing and
 * the fixture's load takes the lock itself. Results are read back from disk and compared with what
 * memory serializes to, and inode numbers tell a replaced file from an untouched one.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "scheduled_tasks/store.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Time stands still at the given instant, so finish times and next runs can be compared exactly:
// 3600 seconds after 12:00:00 is 13:00:00, however slow the test is.
class FixedClock : public Clock {
 public:
  explicit FixedClock(Instant t) : t_(t) {}
  Instant now() const override { return t_; }

 private:
  Instant t_;
};

// The text must be a valid timestamp, as the parsed result is dereferenced without a check.
Instant at(const char* text) { return *read_timestamp(text); }

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Uses lstat, so a symlink is judged by its own mode and not by its target's. The mask keeps the
// permission bits alone.
unsigned mode_of(const std::string& path) {
  struct stat st;
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The member order matters: dir is built from tmp and store from dir, and members are initialized
// in the order they are declared. The folder is only named here, not created, so a test that seeds
// files calls ensure_scheduled_task_dirs first.
struct StoreFixture {
  TempDir tmp{"qmst"};
  std::string dir = tmp.path() + "/store";
  std::shared_ptr<ScheduledTaskStore> store = new_scheduled_task_store(dir);
  std::vector<Json> events;

  StoreFixture() {
    store->clock = std::make_shared<FixedClock>(at("2025-06-10T12:00:00Z"));
    // Keeps the event body and ignores the string passed with it. The lambda holds a pointer to
    // this fixture, so a fixture must stay where it was built.
    store->event_sink = std::make_shared<NotificationSink>([this](const std::string&, const Json& e) {
      events.push_back(e);
      return size_t{1};
    });
  }
  // Takes the store's lock for the length of the load. The mutex is not recursive, so a test must
  // call this before it takes the lock itself.
  void load() {
    std::lock_guard<std::mutex> g(store->lock);
    load_scheduled_task_store(*store);
  }
};

TEST(StoreFolder, ChoiceFollowsTheEnvironment) {
  ScopedEnv env;
  // The variable is taken literally, without expanding the tilde, and it wins over the other
  // choices.
  env.set("QUILLMORET_SCHEDULED_TASKS_DIR", "~/not-expanded");
  EXPECT_EQ(resolve_scheduled_tasks_dir(), "~/not-expanded");
  env.set("QUILLMORET_SCHEDULED_TASKS_DIR", "");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(resolve_scheduled_tasks_dir(), "/home/someone/.quillmoret/scheduled-tasks");
  env.set("HOME", "");
  env.set("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(resolve_scheduled_tasks_dir(), "/var/tmp/x/quillmoret-scheduled-tasks");
  // With neither HOME nor TMPDIR set, the choice ends at a folder directly under /tmp.
  env.unset("HOME");
  env.unset("TMPDIR");
  EXPECT_EQ(resolve_scheduled_tasks_dir(), "/tmp/quillmoret-scheduled-tasks");
}

TEST(StoreFolder, CreatedPrivateAndRefusedWhenOpenToOthers) {
  TempDir tmp("qmst");
  const std::string dir = tmp.path() + "/a/b";
  // The result holds an error message on failure and nothing on success, so EXPECT_FALSE means the
  // call worked. Missing parents are created too: neither a nor b exists yet.
  EXPECT_FALSE(ensure_scheduled_task_dirs(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/logs"), 0700u);

  const std::string open_dir = tmp.path() + "/open";
  // Mode 0755 lets others read but not write, and that alone is enough for a refusal.
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  auto refused = ensure_scheduled_task_dirs(open_dir);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("failed to create " + open_dir + ": "), std::string::npos) << *refused;
  EXPECT_EQ(mode_of(open_dir), 0755u);  // never chmod-ed
  // The check comes before anything is made inside the folder, so a refusal leaves no logs folder
  // behind.
  EXPECT_FALSE(fs::exists(open_dir + "/logs"));

  // The target is the private folder accepted above, so it is the symlink itself that gets
  // refused.
  fs::create_directory_symlink(dir, tmp.path() + "/link");
  EXPECT_TRUE(ensure_scheduled_task_dirs(tmp.path() + "/link"));
}

TEST(StoreHelpers, RunLogPathsAndSmallOperations) {
  EXPECT_EQ(run_log_path("/s", "0f8fad5b-d9cb-469f-a165-70867728950e"),
            "/s/logs/0f8fad5b-d9cb-469f-a165-70867728950e.log");
  // Dots, slashes, spaces and underscores are dropped, which leaves a, b, c, d and e. An id
  // therefore cannot lead out of the logs folder. Hyphens and digits survive, so the UUID above is
  // unchanged.
  EXPECT_EQ(run_log_path("/s", "../a b/c_d.e"), "/s/logs/abcde.log");
  EXPECT_EQ(run_log_path("/s", "/._ "), "/s/logs/.log");
  EXPECT_EQ(scheduler_owner_id("t1"), "scheduler:t1");

  // Fields set in the update are copied over, and unset ones leave the target alone. Here only
  // summary is set, so branch and terminal_id keep their values.
  ExecutionAgentInfo target;
  target.branch = "b";
  target.terminal_id = "term";
  ExecutionAgentInfo update;
  update.summary = "s";
  merge_agent_info(target, update);
  EXPECT_EQ(target.branch, "b");
  EXPECT_EQ(target.terminal_id, "term");
  EXPECT_EQ(target.summary, "s");

  std::vector<ScheduledExecution> list;
  const Instant t0 = at("2025-01-01T00:00:00Z");
  // One pending run for each of three triggers, then one for another task, so the cancel below has
  // both matches and near misses.
  for (auto trig : {ExecutionTrigger::kSchedule, ExecutionTrigger::kManual, ExecutionTrigger::kRetry}) {
    list.push_back(new_scheduled_execution("t", trig, t0, 1));
  }
  list.push_back(new_scheduled_execution("other", ExecutionTrigger::kSchedule, t0, 1));
  EXPECT_EQ(list[0].id.size(), 36u);
  EXPECT_NE(list[0].id, list[1].id);
  // Pausing cancels the pending runs that the scheduler made for this task, here the schedule and
  // retry ones. The manual run and the other task's run stay pending.
  cancel_pending_runs_of_task(list, "t", t0);
  EXPECT_EQ(list[0].status, ExecutionStatus::kCancelled);
  EXPECT_EQ(list[0].error_message, "Cancelled because the task was paused.");
  EXPECT_EQ(list[1].status, ExecutionStatus::kPending);  // manual stays
  EXPECT_EQ(list[2].status, ExecutionStatus::kCancelled);
  EXPECT_EQ(list[3].status, ExecutionStatus::kPending);
  EXPECT_EQ(execution_recency_time(list[0]), t0);
  // The result points into the list itself, so it is good only until the vector changes.
  EXPECT_EQ(find_execution(list, list[2].id), &list[2]);
  EXPECT_EQ(find_execution(list, "nope"), nullptr);
  EXPECT_TRUE(is_finished_run_of_task("t", list[0]));
  EXPECT_FALSE(is_finished_run_of_task("t", list[1]));

  // A run with both a terminal and a process group is stopped through its terminal: once
  // terminal_id is set, the target no longer carries group 42.
  RunningExecution running;
  running.process_group = 42;
  EXPECT_EQ(stop_target(running).process_group, 42);
  running.terminal_id = "term";
  EXPECT_FALSE(stop_target(running).process_group);
  EXPECT_EQ(stop_target(running).terminal_id, "term");
}

// Until a load has marked the store as loaded, memory says nothing about the files, and writing it
// out would replace documents that have not been read. Persist does not even create the folder.
TEST(StoreLoad, PersistBeforeTheLoadWritesNothing) {
  StoreFixture f;
  std::lock_guard<std::mutex> g(f.store->lock);
  persist_scheduled_task_store(*f.store);
  EXPECT_FALSE(fs::exists(f.dir));
}

TEST(StoreLoad, InterruptedRunsCatchUpsAndPausedTasks) {
  StoreFixture f;
  ASSERT_FALSE(ensure_scheduled_task_dirs(f.dir));
  // One task for each case, seen from the clock's 2025-06-10T12:00: overdue, overdue with a run
  // already pending, not yet due, paused, without a next run, and a one-time task whose moment has
  // passed.
  write(f.dir + "/tasks.json", R"({"version":1,"tasks":[
    {"id":"due","name":"a","repositoryPath":"/r","schedule":{"type":"interval","seconds":3600},"nextRunAt":"2025-06-07T12:00:00Z"},
    {"id":"blocked","name":"b","repositoryPath":"/r","schedule":{"type":"interval","seconds":3600},"nextRunAt":"2025-06-09T12:00:00Z"},
    {"id":"future","name":"c","repositoryPath":"/r","schedule":{"type":"interval","seconds":3600},"nextRunAt":"2025-07-01T00:00:00Z"},
    {"id":"paused","name":"d","status":"paused","repositoryPath":"/r","schedule":{"type":"interval","seconds":3600},"nextRunAt":"2025-06-01T00:00:00Z"},
    {"id":"fresh","name":"e","repositoryPath":"/r","schedule":{"type":"interval","seconds":90}},
    {"id":"gone","name":"f","repositoryPath":"/r","schedule":{"type":"once","at":"2025-01-01T00:00:00Z"},"nextRunAt":"2025-01-01T00:00:00Z"}
  ]})");
  // r1 was cut off in mid-run and still names a terminal. o1 and o2 both belong to a deleted task
  // and differ in that o1 holds a terminal reference and, below, a log file.
  write(f.dir + "/executions.json", R"({"version":1,"executions":[
    {"id":"r1","taskId":"due","status":"running","trigger":"schedule","scheduledFor":"2025-06-07T11:00:00Z","startedAt":"2025-06-07T11:00:01Z","exitCode":null,"agent":{"terminalId":"T","summary":"x"}},
    {"id":"p1","taskId":"blocked","status":"pending","trigger":"manual","scheduledFor":"2025-06-09T00:00:00Z"},
    {"id":"o1","taskId":"deleted","status":"completed","trigger":"schedule","scheduledFor":"2025-06-01T00:00:00Z","agent":{"terminalId":"T2"}},
    {"id":"o2","taskId":"deleted","status":"completed","trigger":"schedule","scheduledFor":"2025-06-01T00:00:00Z"}
  ]})");
  write(f.dir + "/logs/o1.log", "x");
  f.load();
  auto& s = *f.store;
  EXPECT_TRUE(s.loaded);
  // The repairs change several runs and tasks, yet a load announces none of them.
  EXPECT_TRUE(f.events.empty());

  auto* r1 = find_execution(s.executions, "r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, ExecutionStatus::kFailed);
  EXPECT_EQ(r1->error_message, "Interrupted because the server stopped while the task was running.");
  // The finish time is the moment of the load, taken from the store's clock, while the start time
  // stays as recorded.
  EXPECT_EQ(r1->finished_at, at("2025-06-10T12:00:00Z"));
  EXPECT_EQ(r1->started_at, at("2025-06-07T11:00:01Z"));
  // The terminal reference is cleared, but the rest of the agent info is kept.
  EXPECT_FALSE(r1->agent->terminal_id);
  EXPECT_EQ(r1->agent->summary, "x");
  // A run of a deleted task leaves once its terminal reference clears.
  EXPECT_FALSE(find_execution(s.executions, "o1"));
  EXPECT_FALSE(fs::exists(f.dir + "/logs/o1.log"));
  // o2 belongs to the same deleted task but had no reference to clear, so nothing removes it here.
  EXPECT_TRUE(find_execution(s.executions, "o2"));

  // These point into s.executions, which must not grow or shrink while they are in use.
  std::vector<const ScheduledExecution*> catch_ups;
  for (const auto& e : s.executions) {
    if (e.trigger == ExecutionTrigger::kCatchUp) catch_ups.push_back(&e);
  }
  ASSERT_EQ(catch_ups.size(), 2u);  // "due" and "gone"; "blocked" has a pending run
  EXPECT_EQ(catch_ups[0]->task_id, "due");
  // Three days of hourly slots were missed, yet the task gets a single run, dated to the stored
  // nextRunAt and not to the time of the load.
  EXPECT_EQ(catch_ups[0]->scheduled_for, at("2025-06-07T12:00:00Z"));
  EXPECT_EQ(catch_ups[0]->attempt, 1u);
  EXPECT_EQ(catch_ups[0]->status, ExecutionStatus::kPending);
  EXPECT_EQ(catch_ups[1]->task_id, "gone");
  // Catch-ups go to the end of the list, in the order of their tasks.
  EXPECT_EQ(&s.executions.back(), catch_ups[1]);

  // The missed slots are skipped, so the next run is 13:00, one hour after the clock's 12:00. This
  // holds for "blocked" too, although it got no catch-up.
  EXPECT_EQ(find_task(s.tasks, "due")->next_run_at, at("2025-06-10T13:00:00Z"));
  EXPECT_EQ(find_task(s.tasks, "blocked")->next_run_at, at("2025-06-10T13:00:00Z"));
  EXPECT_EQ(find_task(s.tasks, "future")->next_run_at, at("2025-07-01T00:00:00Z"));
  // A paused task loses its stored next run, and being overdue earns it no catch-up.
  EXPECT_FALSE(find_task(s.tasks, "paused")->next_run_at);
  // With no stored time, the interval counts from now: 12:00:00 plus 90 seconds is 12:01:30.
  EXPECT_EQ(find_task(s.tasks, "fresh")->next_run_at, at("2025-06-10T12:01:30Z"));
  // A one-time schedule has no later slot, so after its catch-up the task has no next run.
  EXPECT_FALSE(find_task(s.tasks, "gone")->next_run_at);

  // The files now match memory.
  EXPECT_EQ(test::slurp(f.dir + "/tasks.json"), write_tasks_document(s.tasks));
  EXPECT_EQ(test::slurp(f.dir + "/executions.json"), write_executions_document(s.executions));
  EXPECT_EQ(mode_of(f.dir + "/tasks.json"), 0600u);

  // A second start before the catch-up ran adds none.
  StoreFixture g;
  // The fixture made its own folder name; the store is pointed at the first one's folder before it
  // loads.
  g.store->directory = f.dir;
  // At 15:00 three tasks are overdue: "due" and "blocked" since 13:00 and "fresh" since 12:01:30.
  // The two catch-ups from the first load plus one for "fresh" make 3.
  g.store->clock = std::make_shared<FixedClock>(at("2025-06-10T15:00:00Z"));
  g.load();
  int count = 0;
  for (const auto& e : g.store->executions) count += e.trigger == ExecutionTrigger::kCatchUp;
  EXPECT_EQ(count, 3);  // only "fresh" is new: "due" and "blocked" hold pending runs
}

TEST(StoreLoad, BadDocumentsTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;  // given the tasks.json path
    // True when the load must move the file aside under a "tasks.json.corrupt-" name. Blank text
    // is not corrupt and stays; an object without its fields is.
    bool quarantined;
    bool kept;  // the file must never be written over
  } cases[] = {
      {"blank", [](const std::string& p) { write(p, " \t\r\n\f\n"); }, false, false},
      {"empty object", [](const std::string& p) { write(p, "{}"); }, true, false},
      {"bad json", [](const std::string& p) { write(p, "{\"version\":1,"); }, true, false},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, false, true},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    ASSERT_FALSE(ensure_scheduled_task_dirs(f.dir));
    const std::string path = f.dir + "/tasks.json";
    c.setup(path);
    // The other document is valid, so tasks.json is the one thing that varies between cases.
    write(f.dir + "/executions.json", R"({"version":1,"executions":[]})");
    // The fifo has no writer, so a plain blocking open for reading would hang here. Coming back at
    // all is part of what this case checks.
    f.load();
    EXPECT_TRUE(f.store->tasks.empty());
    bool moved = false;
    for (auto& entry : fs::directory_iterator(f.dir)) {
      moved |= entry.path().filename().string().rfind("tasks.json.corrupt-", 0) == 0;
    }
    EXPECT_EQ(moved, c.quarantined);
    if (c.kept) {
      EXPECT_FALSE(fs::is_regular_file(path));
      std::lock_guard<std::mutex> g(f.store->lock);
      // Gives memory a task that is not on disk, so the persist has a reason to write tasks.json
      // and must still leave the directory or fifo alone.
      f.store->tasks.push_back(*read_scheduled_task(
          *parse_json_strict(R"({"id":"t","name":"n","repositoryPath":"/r","schedule":{"type":"interval","seconds":60}})"),
          nullptr));
      persist_scheduled_task_store(*f.store);
      EXPECT_FALSE(fs::is_regular_file(path));
      EXPECT_TRUE(fs::is_regular_file(f.dir + "/executions.json"));
    } else {
      // After a quarantine the name is taken again by a newly written document.
      EXPECT_TRUE(fs::is_regular_file(path));
    }
  }
}

TEST(StoreEvents, AgentUpdatesAndTerminalReferences) {
  StoreFixture f;
  f.load();
  auto& s = *f.store;
  // Taken after f.load(), which locks the same mutex.
  std::lock_guard<std::mutex> g(s.lock);
  s.tasks.push_back(*read_scheduled_task(
      *parse_json_strict(R"({"id":"t","name":"n","repositoryPath":"/r","schedule":{"type":"interval","seconds":60}})"),
      nullptr));
  s.executions.push_back(new_scheduled_execution("t", ExecutionTrigger::kManual, at("2025-01-01T00:00:00Z"), 1));
  // No task "gone" exists, which sets up the removal checked further down.
  s.executions.push_back(new_scheduled_execution("gone", ExecutionTrigger::kManual, at("2025-01-01T00:00:00Z"), 1));
  s.executions[1].status = ExecutionStatus::kLaunched;
  const std::string e1 = s.executions[0].id, e2 = s.executions[1].id;
  // Only the first run gets an entry in the running table. Without an entry, as for the second, a
  // run counts as having a cancel requested.
  s.running[e1] = RunningExecution{"t", std::nullopt, std::nullopt, false};
  EXPECT_FALSE(is_cancel_requested(s, e1));
  EXPECT_TRUE(is_cancel_requested(s, e2));

  ExecutionAgentInfo update;
  update.terminal_id = "term-1";
  update_execution_agent_info(s, e1, update);
  update_execution_agent_info(s, e2, update);
  // An unknown id is ignored without an event, so three updates give two events.
  update_execution_agent_info(s, "missing", update);
  // The terminal id goes to the running table as well as to the execution record, so a stop can
  // find it.
  EXPECT_EQ(s.running[e1].terminal_id, "term-1");
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(dump_json(f.events[0]), R"({"executionId":")" + e1 + R"(","kind":"executionUpdated","taskId":"t"})");
  EXPECT_NE(test::slurp(f.dir + "/executions.json").find("term-1"), std::string::npos);

  f.events.clear();
  // No run refers to this terminal, so nothing changes and nothing is announced.
  clear_execution_terminal_refs(s, "other-terminal");
  EXPECT_TRUE(f.events.empty());
  clear_execution_terminal_refs(s, "term-1");
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0]["executionId"], e1);
  EXPECT_EQ(f.events[1]["executionId"], e2);
  EXPECT_FALSE(find_execution(s.executions, e1)->agent->terminal_id);
  // Clearing the reference removes a run whose task no longer exists, yet its event was still
  // sent, as the second one above shows.
  EXPECT_FALSE(find_execution(s.executions, e2));  // its task is gone
  EXPECT_EQ(test::slurp(f.dir + "/executions.json").find("term-1"), std::string::npos);

  // Without an execution the id is sent as null; the key is not left out.
  emit_scheduled_task_event(s, "taskSaved", "t", std::nullopt);
  EXPECT_EQ(dump_json(f.events.back()), R"({"executionId":null,"kind":"taskSaved","taskId":"t"})");
}

// Replaced files stay open until taken, so their room is given back after
// the change is announced; a bounded number of them.
TEST(StorePersist, ReplacedFilesAreHeldUntilTaken) {
  StoreFixture f;
  f.load();
  auto& s = *f.store;
  std::lock_guard<std::mutex> g(s.lock);
  (void)take_replaced_documents(s);
  const std::string executions = f.dir + "/executions.json";
  struct stat first;
  // Remembers the identity of the file that the next persist is about to replace.
  ASSERT_EQ(::lstat(executions.c_str(), &first), 0);
  s.executions.push_back(new_scheduled_execution("t", ExecutionTrigger::kManual, at("2025-01-01T00:00:00Z"), 1));
  persist_scheduled_task_store(s);
  std::vector<ScopedFd> held = take_replaced_documents(s);
  ASSERT_EQ(held.size(), 1u);
  struct stat st;
  ASSERT_EQ(::fstat(held[0].get(), &st), 0);
  // Same inode as before but with no links left: the old file has lost its name and lives on only
  // through this descriptor. Its space is freed when the descriptor closes.
  EXPECT_EQ(st.st_ino, first.st_ino);
  EXPECT_EQ(st.st_nlink, 0u);
  // Taking hands the descriptors over to the caller and empties the store's list.
  EXPECT_TRUE(take_replaced_documents(s).empty());

  // The attempt starts at 1, so each of the 18 rounds changes the document and replaces the file.
  // No more than 8 old files are held at a time.
  for (uint32_t i = 2; i < 20; ++i) {
    s.executions[0].attempt = i;
    persist_scheduled_task_store(s);
  }
  EXPECT_EQ(take_replaced_documents(s).size(), 8u);
  // Nothing is held for a file that was not there, or not a regular file.
  std::filesystem::remove(executions);
  std::filesystem::create_directory(executions);
  // Differs from the last value written, 19, so the persist has something to write.
  s.executions[0].attempt = 1;
  persist_scheduled_task_store(s);
  EXPECT_TRUE(take_replaced_documents(s).empty());
}

TEST(StorePersist, ReplacesOnlyChangedDocumentsAndFilesThatAreNoLongerItsOwn) {
  StoreFixture f;
  f.load();
  auto& s = *f.store;
  std::lock_guard<std::mutex> g(s.lock);
  const std::string tasks = f.dir + "/tasks.json", executions = f.dir + "/executions.json";
  // Gives 0 for a missing path, so a file that is written where none was also counts as replaced.
  auto inode = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  // Persists and tells which files were replaced.
  auto persist = [&] {
    // Both inodes are read before the persist and compared after it. The result has one letter for
    // each replaced file, tasks first: "te" means both. Each call also checks that disk and memory
    // agree.
    const ino_t t = inode(tasks), e = inode(executions);
    persist_scheduled_task_store(s);
    EXPECT_EQ(test::slurp(tasks), write_tasks_document(s.tasks));
    EXPECT_EQ(test::slurp(executions), write_executions_document(s.executions));
    return std::string(inode(tasks) != t ? "t" : "") + (inode(executions) != e ? "e" : "");
  };
  s.tasks.push_back(*read_scheduled_task(
      *parse_json_strict(R"({"id":"t","name":"n","repositoryPath":"/r","schedule":{"type":"interval","seconds":60}})"),
      nullptr));
  EXPECT_EQ(persist(), "t");
  s.executions.push_back(new_scheduled_execution("t", ExecutionTrigger::kManual, at("2025-01-01T00:00:00Z"), 1));
  EXPECT_EQ(persist(), "e");
  // One change on each side: last_run_at is part of the tasks document, status part of the
  // executions document.
  s.tasks[0].last_run_at = at("2025-01-01T00:00:01Z");
  s.executions[0].status = ExecutionStatus::kCompleted;
  EXPECT_EQ(persist(), "te");
  EXPECT_EQ(persist(), "");

  // A file removed, edited in place or renamed over by someone else is
  // written again though memory did not change.
  fs::remove(executions);
  EXPECT_EQ(persist(), "e");
  // This edit keeps the inode and leaves memory alone, so the store has to notice that the file
  // itself has changed.
  write(tasks, "{}");
  EXPECT_EQ(persist(), "t");
  const std::string before = test::slurp(executions);
  // The new file has exactly the expected bytes and is still replaced. Matching contents are not
  // enough; it must be the file that the store wrote.
  write(f.dir + "/other", before);
  fs::rename(f.dir + "/other", executions);
  EXPECT_EQ(persist(), "e");

  // A large document: a change at its end, at its start, a list that only
  // grew or shrank.
  for (int i = 0; i < 5000; ++i) {
    s.executions.push_back(new_scheduled_execution("t", ExecutionTrigger::kSchedule, at("2025-01-01T00:00:00Z"), 1));
  }
  EXPECT_EQ(persist(), "e");
  // Only the last of 5001 runs changes, so a comparison that stopped early would miss it.
  s.executions.back().attempt = 2;
  EXPECT_EQ(persist(), "e");
  EXPECT_EQ(persist(), "");
  s.executions.front().attempt = 2;
  EXPECT_EQ(persist(), "e");
  // The copy repeats the last run, id included. Everything before it is unchanged, so the added
  // length is the whole difference; pop_back then tests the reverse.
  s.executions.push_back(s.executions.back());
  EXPECT_EQ(persist(), "e");
  s.executions.pop_back();
  EXPECT_EQ(persist(), "e");
  s.executions.resize(1);

  // A write that failed is tried again by the next persist.
  fs::remove(executions);
  // A file cannot be renamed over a directory, so the write below fails.
  fs::create_directory(executions);
  s.executions[0].exit_code = 3;
  // Called directly, because the persist lambda would compare file contents and there is a
  // directory in the way.
  persist_scheduled_task_store(s);
  EXPECT_TRUE(fs::is_directory(executions));
  fs::remove(executions);
  // Memory has not changed since the failed attempt. The store must not have recorded that attempt
  // as written.
  EXPECT_EQ(persist(), "e");
}

}  // namespace
}  // namespace qm::scheduled_tasks
