// Shell runs in the real daemon with real shells: due tasks seeded into the
// store run at start-up and leave their statuses, exit codes, messages and
// run logs.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "scheduled_tasks/records.h"
#include "scheduled_tasks/store_files.h"
#include "scheduled_tasks/store.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempDir;

// The next run lies in the past, so the task is due when the daemon starts, and the period of a
// day keeps a second run out of the test. The quotes in the name test escaping in the log. Entries
// of extra are set last and replace whole top-level keys.
std::string task_json(const std::string& id, const std::string& repo, const Json& shell, const Json& extra = Json::object()) {
  Json t = {{"id", id},
            {"name", "Task \"" + id + "\""},
            {"repositoryPath", repo},
            {"schedule", {{"type", "interval"}, {"seconds", 86400}}},
            {"nextRunAt", "2020-01-01T00:00:00Z"},
            {"shell", shell}};
  for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
  return dump_json(t);
}

TEST(ShellRunsDaemon, SeededDueTasksRunAndLeaveTheirRecordsAndLogs) {
  TempDir home("qmsr");
  const std::string dir = home.path() + "/store";
  const std::string repo = home.path() + "/repo";
  // The store folder is made before the daemon starts because tasks.json has to be there when it
  // loads.
  fs::create_directories(dir + "/logs");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir + "/logs").c_str(), 0700);
  fs::create_directories(repo + "/sub");
  // The branch is named outright so that the branch condition does not depend on the machine's git
  // settings. The commit carries its own identity, as git refuses to commit without one.
  ASSERT_EQ(std::system(("git -C " + repo + " init -q -b main && git -C " + repo +
                         " -c user.name=t -c user.email=t@t commit -q --allow-empty -m init")
                            .c_str()),
            0);
  // The link's own path lies inside the repository but its target does not, so the check on the
  // working directory has to resolve links.
  fs::create_directory_symlink("/tmp", repo + "/escape");
  const std::string env_out = home.path() + "/env.txt";

  // Each task ends in its own way, from success to a refusal before the shell starts. The "env"
  // task reads /proc, which shows the environment the shell was started with, before its login
  // files can change it; the entries end in zero bytes, so tr puts them on lines.
  std::vector<std::string> tasks = {
      task_json("ok", repo, {{"command", "echo hello; echo oops >&2"}}),
      task_json("exit3", repo, {{"command", "exit 3"}, {"shell", "bash"}},
                {{"retryPolicy", {{"maxRetries", 1}, {"initialDelaySeconds", 3600}}}}),
      task_json("killed", repo, {{"command", "kill -9 $$"}}),
      task_json("norepo", home.path() + "/missing", {{"command", "true"}}),
      task_json("absolute", repo, {{"command", "true"}, {"workingDirectory", "/etc"}}),
      task_json("dotdot", repo, {{"command", "true"}, {"workingDirectory", " .. "}}),
      task_json("symlink", repo, {{"command", "true"}, {"workingDirectory", "escape"}}),
      task_json("nowhere", repo, {{"command", "true"}, {"workingDirectory", "nope"}}),
      task_json("subdir", repo, {{"command", "pwd"}, {"workingDirectory", "sub"}}),
      task_json("skipped", repo, {{"command", "true"}}, {{"condition", {{"type", "fileExists"}, {"path", "missing"}}}}),
      task_json("branch", repo, {{"command", "true"}},
                {{"condition", {{"type", "all"}, {"conditions", {{{"type", "branchEquals"}, {"branch", " main "}}}}}}}),
      task_json("env", repo,
                {{"command", "tr '\\0' '\\n' < /proc/$$/environ > \"$OUT\""},
                 {"environment", {{"OUT", env_out}, {"QUILLMORET_SCHEDULED_TASK_ID", "overridden"}, {"BAD=NAME", "x"}}}}),
      task_json("big", repo, {{"command", "head -c 9000000 /dev/zero"}}),
      task_json("noshell", repo, nullptr),
  };
  // The document is joined as text because task_json returns finished JSON text.
  std::string doc = R"({"version":1,"tasks":[)";
  for (size_t i = 0; i < tasks.size(); ++i) doc += (i ? "," : "") + tasks[i];
  doc += "]}";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // daemon is started.
  std::ofstream(dir + "/tasks.json") << doc;

  ChildProcess daemon = ChildProcess::spawn(
      {test::binary_path(), "daemon", "--socket", home.path() + "/d.sock"},
      test::test_environment(home.path(), {"QUILLMORET_SCHEDULED_TASKS_DIR=" + dir, "SECRET_DAEMON_VAR=kept"}));
  std::vector<ScheduledExecution> runs;
  ASSERT_TRUE(test_store::wait_for_finished_runs(dir, tasks.size(), runs, std::chrono::seconds(60)))
      << test::slurp(home.path() + "/daemon.log");
  // The records have been read by now, so the daemon needs no orderly stop.
  daemon.kill(SIGKILL);
  daemon.wait(std::chrono::seconds(5));

  // Runs that were due before the daemon started carry the catch-up trigger. Filtering on it keeps
  // the retry of "exit3" from being taken for its first run.
  auto run_of = [&](const std::string& task) -> const ScheduledExecution& {
    for (const auto& e : runs) {
      if (e.task_id == task && e.trigger == ExecutionTrigger::kCatchUp) return e;
    }
    ADD_FAILURE() << "no run of " << task;
    return runs.front();
  };
  struct Expect {
    const char* task;
    ExecutionStatus status;
    // Empty when the process gave no code: it was killed by a signal or was not started.
    std::optional<int> exit_code;
    std::string message;  // empty: none
    // A skipped run and a task without a command leave no log, while a run refused over its folder
    // does.
    bool has_log;
  } expected[] = {
      {"ok", ExecutionStatus::kCompleted, 0, "", true},
      {"exit3", ExecutionStatus::kFailed, 3, "Command exited with status 3.", true},
      {"killed", ExecutionStatus::kFailed, std::nullopt, "Command was terminated by signal 9.", true},
      {"norepo", ExecutionStatus::kFailed, std::nullopt,
       "Repository " + home.path() + "/missing is unavailable: No such file or directory", true},
      {"absolute", ExecutionStatus::kFailed, std::nullopt, "Working directory must be relative to the repository.", true},
      {"dotdot", ExecutionStatus::kFailed, std::nullopt, "Working directory must stay inside the repository.", true},
      {"symlink", ExecutionStatus::kFailed, std::nullopt, "Working directory must stay inside the repository.", true},
      {"nowhere", ExecutionStatus::kFailed, std::nullopt,
       "Working directory " + fs::canonical(repo).string() + "/nope is unavailable: No such file or directory", true},
      {"subdir", ExecutionStatus::kCompleted, 0, "", true},
      {"skipped", ExecutionStatus::kSkipped, std::nullopt, "Condition not met.", false},
      {"branch", ExecutionStatus::kCompleted, 0, "", true},
      {"env", ExecutionStatus::kCompleted, 0, "", true},
      {"big", ExecutionStatus::kCompleted, 0, "", true},
      {"noshell", ExecutionStatus::kFailed, std::nullopt, "Shell task has no command.", false},
  };
  for (const Expect& x : expected) {
    SCOPED_TRACE(x.task);
    const ScheduledExecution& e = run_of(x.task);
    EXPECT_EQ(e.status, x.status);
    EXPECT_EQ(e.exit_code, x.exit_code);
    // An absent message and an empty one count as the same here.
    EXPECT_EQ(e.error_message.value_or(""), x.message);
    EXPECT_EQ(e.output_log_path.has_value(), x.has_log);
    if (x.has_log && e.output_log_path) {
      const std::string log = test::slurp(*e.output_log_path);
      // A run refused before its start logs only its reason.
      if (!x.message.empty() && x.message.rfind("Command", 0) != 0) {
        // The whole file is compared, so a refused run must not have a header. Messages that begin
        // with "Command" come from a shell that did run, and those logs are checked below.
        EXPECT_EQ(log, "[quillmoret] " + x.message + "\n");
        continue;
      }
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test. The name is written in quotes with its own quotes escaped.
      EXPECT_EQ(log.rfind("[quillmoret] task \"Task \\\"" + std::string(x.task) + "\\\"\" execution " + e.id +
                              " attempt 1\n",
                          0),
                0u)
          << log.substr(0, 300);
    }
  }
  const std::string ok_log = test::slurp(*run_of("ok").output_log_path);
  // The folder is compared in resolved form, since the temporary folder may itself be reached
  // through a link.
  EXPECT_NE(ok_log.find("[quillmoret] /bin/sh -lc echo hello; echo oops >&2\n[quillmoret] cwd " +
                        fs::canonical(repo).string() + "\n"),
            std::string::npos)
      << ok_log;
  EXPECT_NE(ok_log.find("hello\n"), std::string::npos);
  // The word was written to standard error, so this shows that both streams reach the same log.
  EXPECT_NE(ok_log.find("oops\n"), std::string::npos);
  const std::string ending = "\n\n[quillmoret] Command completed.\n";
  // The result line must be the very end of the log, with an empty line between it and the output.
  EXPECT_EQ(ok_log.substr(ok_log.size() - ending.size()), ending);
  EXPECT_NE(test::slurp(*run_of("exit3").output_log_path).find("\n[quillmoret] Command exited with status 3.\n"),
            std::string::npos);
  EXPECT_NE(test::slurp(*run_of("subdir").output_log_path).find(fs::canonical(repo).string() + "/sub\n"),
            std::string::npos);
  EXPECT_NE(test::slurp(*run_of("nowhere").output_log_path).find("[quillmoret] Working directory "), std::string::npos);

  // The retry of exit 3 waits an hour.
  int retries = 0;
  // The retry was queued with a delay of 3600 seconds, so it must still be pending as attempt 2.
  for (const auto& e : runs) {
    if (e.trigger == ExecutionTrigger::kRetry) {
      ++retries;
      EXPECT_EQ(e.task_id, "exit3");
      EXPECT_EQ(e.attempt, 2u);
      EXPECT_EQ(e.status, ExecutionStatus::kPending);
    }
  }
  EXPECT_EQ(retries, 1);

  // A line break is put in front so that the first variable can be found by the same search as the
  // others.
  const std::string env = "\n" + test::slurp(env_out);
  // A task's own environment wins over the variables set by the daemon, and the daemon's own are
  // passed on. The PATH entry ends in a colon because just its start is fixed; the rest depends on
  // the machine.
  for (const std::string& line : std::vector<std::string>{"QUILLMORET_SCHEDULED_TASK_ID=overridden", "QUILLMORET_SCHEDULED_TASK_NAME=Task \"env\"",
                                  "QUILLMORET_REMOTE=1", "TERM_PROGRAM=DEV", "QUILLMORET_WORKTREE_PATH=" + repo,
                                  "SECRET_DAEMON_VAR=kept", "QUILLMORET_SCHEDULED_EXECUTION_ID=" + run_of("env").id,
                                  "PATH=" + home.path() + "/.quillmoret/bin:"}) {
    EXPECT_NE(env.find("\n" + line), std::string::npos) << line << " in\n" << env;
  }
  // A name that contains an equals sign cannot be told apart from its value in an environment, so
  // the entry is left out.
  EXPECT_EQ(env.find("BAD=NAME"), std::string::npos);

  const std::string big = test::slurp(*run_of("big").output_log_path);
  // The log is cut at 8 MiB, 8 * 1024 * 1024 = 8388608 bytes, and the 20-byte marker comes on top.
  // The command's 9000000 bytes exceed that.
  EXPECT_EQ(big.size(), 8388608u + 20u);
  // The marker is the last thing in the file, so the usual result line is missing from a log that
  // was cut.
  EXPECT_EQ(big.substr(big.size() - 20), "\n[output truncated]\n");
  struct stat st;
  ASSERT_EQ(::stat(run_of("big").output_log_path->c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; the log may be read and written by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qm::scheduled_tasks
