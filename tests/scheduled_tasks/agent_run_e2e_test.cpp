// Agent runs in the real daemon: due agent tasks seeded into the store run
// at start-up and leave their worktree, branch, launch folder, prompt file,
// skills, log lines and first agent record; each failure ends its run with
// its text; a program that exits at once completes the run.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "scheduled_tasks/records.h"
#include "scheduled_tasks/store_files.h"
#include "scheduled_tasks/terminal.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;

// The raw std::system status: 0 means the whole command succeeded. Its output is thrown away, so a
// failed step shows only as a non-zero result.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A nextRunAt in 2020 makes the task due as soon as the daemon reads its store. The interval of
// 86400 seconds, one day, is far longer than the 120 seconds the test waits. The agent value is
// passed through as it is, so null stands for a task without a launch spec.
Json agent_task(const std::string& id, const std::string& repo, const Json& agent) {
  return {{"id", id},
          {"name", "Agent " + id},
          {"kind", "agentLaunch"},
          {"repositoryPath", repo},
          {"schedule", {{"type", "interval"}, {"seconds", 86400}}},
          {"nextRunAt", "2020-01-01T00:00:00Z"},
          {"agent", agent}};
}

TEST(AgentRunsDaemon, SeededAgentTasksPrepareTheirLaunchOrFailWithTheirText) {
  test::TempDir home("qmar");
  const std::string dir = home.path() + "/store";
  fs::create_directories(dir + "/logs");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir + "/logs").c_str(), 0700);
  // Identity and default branch are given on the command line, so that the commit and the name
  // "main" do not depend on the git configuration of the machine.
  const std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main";
  const std::string origin = home.path() + "/origin.git", repo = home.path() + "/repo";
  // The commit is pushed so that origin really has a main to fetch; a clone of the empty bare
  // repository alone would have no base branch. The steps are chained with &&, so one failing step
  // fails the assertion.
  ASSERT_EQ(sh(git + " init -q --bare " + origin + " && " + git + " clone -q " + origin + " " + repo + " && cd " + repo +
               " && " + git + " commit -q --allow-empty -m one && " + git + " push -q origin main"),
            0);
  const Json skills = {{{"relativePath", "review/SKILL.md"}, {"contents", "# Review"}}};
  std::vector<Json> tasks = {
      agent_task("ok", repo,
                 {{"provider", "other"},
                  {"argv", {"true"}},
                  {"terminalArgv", {"true", "--in={{WORKTREE_PATH}}"}},
                  {"promptText", "Work in {{WORKTREE_PATH}} on {{BRANCH}}"},
                  {"environment", {{"RUN_BRANCH", "{{BRANCH}}"}}},
                  {"skillFiles", skills}}),
      agent_task("nospec", repo, nullptr),
      agent_task("norepo", home.path() + "/missing", {{"provider", "other"}, {"argv", {"true"}}}),
      agent_task("nobase", repo, {{"provider", "other"}, {"argv", {"true"}}, {"baseBranch", "nope"}}),
      agent_task("noterminal", repo, {{"provider", "gemini"}, {"argv", {"gemini"}}}),
      agent_task("badskill", repo,
                 {{"provider", "other"},
                  {"argv", {"true"}},
                  {"terminalArgv", {"true"}},
                  {"skillFiles", {{{"relativePath", "x"}, {"contentsBase64", "@@@@"}}}}}),
      agent_task("noexe", repo, {{"provider", "other"}, {"argv", {"x"}}, {"terminalArgv", {"nope-prog"}}}),
  };
  // The temporary stream is closed at the end of this statement, so the document is complete on
  // disk before the daemon is spawned.
  std::ofstream(dir + "/tasks.json") << dump_json(Json{{"version", 1}, {"tasks", tasks}});

  test::ChildProcess daemon = test::ChildProcess::spawn(
      {test::binary_path(), "daemon", "--socket", home.path() + "/d.sock"},
      test::test_environment(home.path(), {"QUILLMORET_SCHEDULED_TASKS_DIR=" + dir}));
  std::vector<ScheduledExecution> runs;
  // All seven runs must finish, failed ones included, before anything is checked; on a timeout the
  // daemon's log is printed.
  ASSERT_TRUE(test_store::wait_for_finished_runs(dir, tasks.size(), runs, std::chrono::seconds(120)))
      << test::slurp(home.path() + "/daemon.log");
  // The daemon is ended before the checks, so the store, logs and worktrees they read no longer
  // change.
  daemon.kill(SIGKILL);
  daemon.wait(std::chrono::seconds(5));

  // A missing run is recorded as a failure and the first run is returned, which keeps the
  // reference valid while the remaining checks go on. This needs a list that is not empty.
  auto run_of = [&](const std::string& task) -> const ScheduledExecution& {
    for (const auto& e : runs) {
      if (e.task_id == task) return e;
    }
    ADD_FAILURE() << "no run of " << task;
    return runs.front();
  };
  // The missing-branch message names the resolved path of the repository, while the message for a
  // missing repository gives the path as the task wrote it.
  const std::string canonical_repo = fs::canonical(repo).string();
  // The two flags tell how far a run came: without a launch spec there is not even a log, a bad
  // repository or base leaves a log only, and the later failures also leave an agent record.
  struct Expect {
    const char* task;
    std::string message;
    bool has_log;
    bool has_record;
  } expected[] = {
      {"nospec", "Agent task has no launch spec.", false, false},
      {"norepo", "Repository " + home.path() + "/missing is unavailable: No such file or directory", true, false},
      {"nobase", "Base branch nope was not found in " + canonical_repo + ".", true, false},
      {"noterminal", "Saved agent task has no terminal command; save the task again", true, true},
      {"badskill", "Could not prepare skills: Invalid symbol 64, offset 0.", true, true},
      {"noexe", "Agent executable nope-prog is unavailable", true, true},
  };
  for (const Expect& x : expected) {
    SCOPED_TRACE(x.task);
    const ScheduledExecution& e = run_of(x.task);
    EXPECT_EQ(e.status, ExecutionStatus::kFailed);
    EXPECT_EQ(e.error_message.value_or(""), x.message);
    EXPECT_EQ(e.output_log_path.has_value(), x.has_log);
    ASSERT_EQ(e.agent.has_value(), x.has_record);
    if (e.agent) {
      // A run that fails after its worktree was made leaves the folder in place, and its record
      // still points there.
      EXPECT_TRUE(e.agent->worktree_path && fs::is_directory(*e.agent->worktree_path));
      EXPECT_EQ(e.agent->base_branch, "origin/main");
    }
  }

  // "true" in its terminal exits at once: the run completes on its status.
  const ScheduledExecution& ok = run_of("ok");
  EXPECT_EQ(ok.status, ExecutionStatus::kCompleted);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_FALSE(ok.error_message);
  // The checks below dereference these optionals, so a missing one has to end the test here.
  ASSERT_TRUE(ok.agent && ok.agent->worktree_path && ok.agent->branch && ok.agent->launch_id);
  const std::string worktree = *ok.agent->worktree_path, branch = *ok.agent->branch;
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // name varies from run to run.
  EXPECT_EQ(branch.rfind("agent-ok-job-", 0), 0u);
  EXPECT_EQ(sh("git -C " + worktree + " rev-parse --verify refs/heads/" + branch), 0);
  EXPECT_EQ(ok.agent->repository_path, repo);
  EXPECT_EQ(ok.agent->provider, "other");
  EXPECT_TRUE(ok.agent->terminal_id && is_valid_uuid(*ok.agent->terminal_id));
  const std::string prompt = test::slurp(worktree + "/.cache/quillmoret/agent-home/prompt-" + ok.id + ".md");
  const std::string skills_root = dir + "/logs/" + ok.id + ".skills";
  // Both placeholders must be filled in with the values from the record, and the context block
  // follows the user's text after one blank line.
  EXPECT_EQ(prompt.rfind("Work in " + worktree + " on " + branch + "\n\n<quillmoret_context>\n", 0), 0u) << prompt;
  EXPECT_NE(prompt.find("- \"" + skills_root + "/review/SKILL.md\"\n</quillmoret_context>"), std::string::npos);
  EXPECT_EQ(test::slurp(skills_root + "/review/SKILL.md"), "# Review");
  const std::string folder = home.path() + "/.quillmoret/agent-sessions/" + *ok.agent->launch_id;
  const std::string script = test::slurp(folder + "/launch.sh");
  // The placeholder in terminalArgv is expanded and the argument single-quoted; the prompt comes
  // after it as the output of cat, not as text in the script.
  EXPECT_NE(script.find("'--in=" + worktree + "' \"$(cat '"), std::string::npos) << script;
  const std::string log = test::slurp(*ok.output_log_path);
  // The fetch and argv entries are only the beginnings of their lines, because the commit and the
  // full arguments are not fixed here.
  for (const std::string& line :
       {"[quillmoret] task \"Agent ok\" execution " + ok.id + " attempt 1 provider other\n",
        std::string("[quillmoret] fetched origin/main at "),
        "[quillmoret] worktree " + worktree + " on branch " + branch + " from origin/main\n",
        std::string("[quillmoret] argv [\""), "[quillmoret] terminal " + *ok.agent->terminal_id + "\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("RUN_BRANCH"), std::string::npos);  // the environment never reaches the log
  // The shell's test -z succeeds only on empty output, so one leftover ref below refs/quillmoret
  // fails this.
  EXPECT_EQ(sh("test -z \"$(git -C " + repo + " for-each-ref refs/quillmoret)\""), 0);
}

}  // namespace
}  // namespace qm::scheduled_tasks
