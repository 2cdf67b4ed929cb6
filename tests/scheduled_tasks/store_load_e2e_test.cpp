// The store's load in the real daemon: folders, bad documents, repairs and
// the log lines, and what a kill during the load's write leaves on disk.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "scheduled_tasks/records.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempDir;
using test::TestClient;

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Permission bits of the entry itself: lstat does not follow a symlink, so a link put in place of
// a file would show its own mode. The mask drops the file type bits, which leaves a value to
// compare with octal such as 0700u.
unsigned mode_of(const std::string& path) {
  struct stat st;
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A daemon in `home` (which the test seeds first) with a short socket path.
class SeededDaemon {
 public:
  // Spawns the daemon and returns when its log shows the ready line or the wait runs out. A
  // constructor cannot use ASSERT macros, so the outcome is kept in ready_ and each test asserts
  // ready() first, printing the log on failure.
  SeededDaemon(const std::string& home, const std::vector<std::string>& extra_env = {}) : home_(home) {
    process_ = ChildProcess::spawn({test::binary_path(), "daemon", "--socket", socket()},
                                   test::test_environment(home, extra_env));
    // The tests read the log once, with no further wait, so they count on the store's load lines
    // being written before this ready line.
    ready_ = test::eventually([&] { return log().find(" ready (daemon pid=") != std::string::npos; });
  }
  // SIGKILL gives the daemon no chance to write anything on its way out, and the wait reaps it.
  // Tests declare their TempDir before the daemon, so the process is stopped before the TempDir is
  // destroyed.
  ~SeededDaemon() {
    process_.kill(SIGKILL);
    process_.wait(std::chrono::seconds(5));
  }
  std::string socket() const { return home_ + "/d.sock"; }
  std::string log() const { return test::slurp(home_ + "/daemon.log"); }
  bool ready() const { return ready_; }
  ChildProcess& process() { return process_; }

 private:
  std::string home_;
  ChildProcess process_;
  bool ready_ = false;
};

// An active task whose next run lies years in the past, so a load finds it overdue and owes it a
// catch-up run.
const char* kTask = R"({"id":"t1","name":"n","repositoryPath":"/r","schedule":{"type":"interval","seconds":600},"nextRunAt":"2020-01-01T00:00:00Z"})";

TEST(StoreLoadDaemon, DefaultFolderIsCreatedPrivateAndLoadsRepairedDocuments) {
  TempDir home("qmsl");
  const std::string dir = home.path() + "/.quillmoret/scheduled-tasks";
  // create_directories leaves the mode to the umask, so the chmod calls after it set 0700
  // outright. With looser bits the load would refuse the folder, as
  // FolderOpenToOthersLeavesTheStoreUnloaded shows.
  fs::create_directories(dir);
  ::chmod((home.path() + "/.quillmoret").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  write(dir + "/tasks.json", std::string(R"({"version":1,"tasks":[)") + kTask + "]}");
  // r1 is still marked running, as a daemon that died in mid-run would leave it. Its slot, 23:50,
  // is one 600-second interval before the task's nextRunAt of 00:00.
  write(dir + "/executions.json", R"({"version":1,"executions":[
    {"id":"r1","taskId":"t1","status":"running","trigger":"schedule","scheduledFor":"2019-12-31T23:50:00Z","startedAt":"2019-12-31T23:50:01Z"}]})");
  SeededDaemon daemon(home.path());
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("scheduled tasks: loaded 1 task(s) from " + dir), std::string::npos) << log;
  // The test made no logs folder, so this one comes from the load.
  EXPECT_EQ(mode_of(dir + "/logs"), 0700u);
  // The seeds took their mode from the umask. The load writes both documents anew, which makes
  // them 0600 whatever the umask was.
  EXPECT_EQ(mode_of(dir + "/tasks.json"), 0600u);
  EXPECT_EQ(mode_of(dir + "/executions.json"), 0600u);

  std::string error;
  auto executions = read_executions_document(test::slurp(dir + "/executions.json"), &error);
  ASSERT_TRUE(executions) << error;
  // The repaired r1 comes first and the catch-up for the missed slot is appended after it. The
  // status of the second is not checked, since a live daemon can already have started that run.
  ASSERT_EQ(executions->size(), 2u);
  EXPECT_EQ((*executions)[0].status, ExecutionStatus::kFailed);
  EXPECT_EQ((*executions)[0].error_message, "Interrupted because the server stopped while the task was running.");
  EXPECT_EQ((*executions)[1].trigger, ExecutionTrigger::kCatchUp);
  EXPECT_EQ(format_timestamp((*executions)[1].scheduled_for), "2020-01-01T00:00:00Z");
  auto tasks = read_tasks_document(test::slurp(dir + "/tasks.json"), &error);
  ASSERT_TRUE(tasks) << error;
  // Timestamps in this format sort as text, so any moment from 2025 on compares greater than
  // "2025". The daemon runs on the real clock, so an exact time cannot be expected; the point is
  // that the 2020 value was moved forward.
  EXPECT_GT(format_timestamp(*(*tasks)[0].next_run_at), "2025");
}

TEST(StoreLoadDaemon, BadDocumentsAreReportedOnceAndNeverLost) {
  TempDir home("qmsl");
  const std::string dir = home.path() + "/tasks-dir";
  fs::create_directories(dir + "/logs");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir + "/logs").c_str(), 0700);
  // The syntax is fine but `id` appears twice. The strict reader treats that as corruption instead
  // of picking one of the values.
  write(dir + "/tasks.json", R"({"version":1,"tasks":[{"id":"t","id":"u"}]})");
  fs::create_directory(dir + "/executions.json");  // exists, cannot be read
  SeededDaemon daemon(home.path(), {"QUILLMORET_SCHEDULED_TASKS_DIR=" + dir});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string log = daemon.log();
  std::string moved;
  // The end of the quarantine name is not known in advance, so the file is found by its prefix;
  // rfind with position 0 is a starts-with test.
  for (auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("tasks.json.corrupt-", 0) == 0) moved = entry.path().string();
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(test::slurp(moved), R"({"version":1,"tasks":[{"id":"t","id":"u"}]})");
  // Both problems are reported in one log line, joined by "; ", with the tasks document first. A
  // corrupt file is moved aside, while one that cannot be read stays where it is.
  EXPECT_NE(log.find("scheduled tasks: " + dir + "/tasks.json is corrupt and was moved to " + moved +
                     ": duplicate field `id`; failed to read " + dir + "/executions.json: Is a directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("scheduled tasks: loaded 0 task(s) from " + dir), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir + "/executions.json"));
  // Moving the corrupt file freed its name, so the load writes an empty document there. The
  // directory at executions.json is not replaced.
  EXPECT_EQ(test::slurp(dir + "/tasks.json"), "{\n  \"version\": 1,\n  \"tasks\": []\n}\n");
}

TEST(StoreLoadDaemon, FolderOpenToOthersLeavesTheStoreUnloaded) {
  TempDir home("qmsl");
  const std::string dir = home.path() + "/shared-tasks";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0775);
  write(dir + "/tasks.json", std::string(R"({"version":1,"tasks":[)") + kTask + "]}");
  const std::string before = test::slurp(dir + "/tasks.json");
  SeededDaemon daemon(home.path(), {"QUILLMORET_SCHEDULED_TASKS_DIR=" + dir});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string log = daemon.log();
  // find gives offsets into the log, so comparing the two offsets below checks that the refusal
  // was logged before the summary.
  const size_t refusal = log.find("scheduled tasks: failed to create " + dir + ": ");
  const size_t summary = log.find("scheduled tasks: loaded 0 task(s) from " + dir);
  EXPECT_NE(refusal, std::string::npos) << log;
  EXPECT_NE(summary, std::string::npos) << log;
  EXPECT_LT(refusal, summary);
  // A refused folder is left exactly as it was: same mode, same tasks.json and no new logs folder.
  // The valid task in it is not loaded either, hence the count of 0 in the summary.
  EXPECT_EQ(mode_of(dir), 0775u);
  EXPECT_EQ(test::slurp(dir + "/tasks.json"), before);
  EXPECT_FALSE(fs::exists(dir + "/logs"));
  // The daemon serves on.
  TestClient c = TestClient::open(daemon.socket(), "c1");
  auto pong = c.call("session/ping");
  ASSERT_TRUE(pong);
  EXPECT_FALSE(pong->contains("error"));
}

// Each document on disk is always one whole version, old or new.
TEST(StoreLoadDaemon, KillDuringTheLoadsWriteLeavesWholeDocuments) {
  TempDir home("qmsl");
  const std::string dir = home.path() + "/store";
  fs::create_directories(dir + "/logs");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir + "/logs").c_str(), 0700);
  std::vector<ScheduledExecution> executions;
  // Ten thousand entries make the write last long enough for a kill to have a chance of landing
  // inside it.
  for (int i = 0; i < 10000; ++i) {
    ScheduledExecution e;
    // Adding i to a twelve-digit base keeps the last group at twelve digits, so i = 42 ends in
    // 100000000042 and the id keeps the UUID shape.
    e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    e.task_id = "t1";
    // The odd entries are marked running, which the load must turn into failed. That makes the new
    // document differ from old_doc, and entry 1 serves as the sample checked below.
    e.status = i % 2 ? ExecutionStatus::kRunning : ExecutionStatus::kCompleted;
    e.scheduled_for = Instant{1700000000 + i, 0};
    e.error_message = "some text to make the file larger";
    executions.push_back(e);
  }
  const std::string old_doc = write_executions_document(executions);
  // Paused: no run starts, so the history is not trimmed while the test looks.
  const std::string old_tasks =
      R"({"version":1,"tasks":[{"id":"t1","name":"n","status":"paused","repositoryPath":"/r","schedule":{"type":"interval","seconds":600}}]})";
  // Seeds both files again on each start, since the round before may have replaced them.
  // SeededDaemon does not fit here: it returns after the ready line, when the load's write is
  // already over.
  auto start_daemon = [&] {
    write(dir + "/executions.json", old_doc);
    write(dir + "/tasks.json", old_tasks);
    return ChildProcess::spawn({test::binary_path(), "daemon", "--socket", home.path() + "/d.sock"},
                               test::test_environment(home.path(), {"QUILLMORET_SCHEDULED_TASKS_DIR=" + dir}));
  };
  // How long a start takes to replace the file here, so the kills below land
  // before, during and after the write.
  const auto calibration_start = std::chrono::steady_clock::now();
  {
    ChildProcess daemon = start_daemon();
    // Any content other than the seed means the replacement is in place. The measured time also
    // covers seeding, spawning and polling, so it is an estimate.
    ASSERT_TRUE(test::eventually([&] { return test::slurp(dir + "/executions.json") != old_doc; },
                                 std::chrono::seconds(30)));
    daemon.kill(SIGKILL);
    daemon.wait(std::chrono::seconds(5));
  }
  const auto replaced_after = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - calibration_start).count();
  // The fixed seed repeats the same draws on each run of the test; the delays still scale with the
  // measured time.
  std::mt19937 random(12345);
  int saw_new = 0;
  for (int round = 0; round < 5; ++round) {
    ChildProcess daemon = start_daemon();
    // The delay runs from half the measured time to just under one and a half times it. With
    // 200000 microseconds measured, the kill falls between 100000 and 299999.
    std::this_thread::sleep_for(std::chrono::microseconds(replaced_after / 2 + random() % replaced_after));
    daemon.kill(SIGKILL);
    daemon.wait(std::chrono::seconds(5));
    for (const char* name : {"executions.json", "tasks.json"}) {
      const std::string text = test::slurp(dir + "/" + name);
      ASSERT_FALSE(text.empty()) << name << " round " << round;
      std::string error;
      if (std::string(name) == "tasks.json") {
        ASSERT_TRUE(read_tasks_document(text, &error)) << name << ": " << error;
      } else {
        auto list = read_executions_document(text, &error);
        ASSERT_TRUE(list) << name << ": " << error;
        // The load repairs entries in place and the paused task gets no catch-up, so neither
        // version may hold fewer than the seeded 10000.
        ASSERT_GE(list->size(), 10000u);
        if (text != old_doc) {
          ++saw_new;
          // Entry 1 was seeded as running, so in any document other than the old one it must
          // already be repaired.
          EXPECT_EQ((*list)[1].status, ExecutionStatus::kFailed);
        }
      }
    }
    // A kill in mid-write can leave a temporary file behind. These are removed so that they do not
    // pile up from round to round.
    for (auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".quillmoret-tmp-") != std::string::npos) fs::remove(entry.path());
    }
  }
  // Printed and not asserted, because the speed of the machine decides how many kills land after
  // the replacement.
  std::printf("rounds that saw the new executions document: %d of 5\n", saw_new);
}

}  // namespace
}  // namespace qm::scheduled_tasks
