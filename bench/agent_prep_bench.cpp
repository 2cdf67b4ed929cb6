// Preparation of an agent run, from its start to the written prompt, with a
// fetch from a local bare origin, against the same git commands run by a
// shell script (target: within 1.2x). A cancel asked for before the run
// starts ends it at its last check before the launch, so no terminal starts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "scheduled_tasks/terminal.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::scheduled_tasks;
using Steady = std::chrono::steady_clock;

namespace {

// The list is taken by value, so sorting leaves the caller's order alone. It must not be empty.
// With 15 values the result is index 7, the true middle; an even count would give the upper of the
// two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main() {
  test::TempDir dir("qmapb");
  const std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main";
  const std::string origin = dir.path() + "/origin.git", repo = dir.path() + "/repo";
  // The origin starts empty, so a first commit is pushed to main; without it the fetches below
  // would find no branch. Cloning an empty repository prints a warning, which is dropped. The &&
  // chain stops at the first failing step.
  if (std::system((git + " init -q --bare " + origin + " && " + git + " clone -q " + origin + " " + repo + " 2>/dev/null && cd " +
                   repo + " && " + git + " commit -q --allow-empty -m one && " + git + " push -q origin main")
                      .c_str()) != 0) {
    return 1;
  }
  RunHost host;
  host.agents = agent_session::new_agent_registry("remote:bench");
  host.terminals = terminal::new_terminal_registry();
  host.store = new_scheduled_task_store(dir.path() + "/store");
  // The store is marked as loaded by hand; the task and its executions come from this program and
  // not from a file.
  host.store->loaded = true;

  ScheduledTask task;
  task.id = "bench";
  task.name = "Bench run";
  task.kind = TaskKind::kAgentLaunch;
  task.repository_path = repo;
  AgentLaunchSpec spec;
  spec.provider = "other";
  spec.argv = {"/bin/true"};
  spec.terminal_argv = std::vector<std::string>{"/bin/true"};
  // The placeholder stands for the branch name, which the script's last line writes into its own
  // prompt with printf.
  spec.prompt_text = "Review {{BRANCH}}";
  spec.base_branch = "main";
  spec.worktree_parent_path = dir.path() + "/ours";
  task.agent = spec;

  // The same git commands, in a shell script.
  const std::string script = dir.path() + "/prepare.sh";
  // The script takes the repository, a unique id and the parent folder of the worktrees. It
  // fetches main into a ref of its own, named after the id, starts the branch and worktree from
  // that ref, and deletes it once the base is recorded in the branch's config. With set -e the
  // first failing command ends it, so a broken run is not timed as a fast one.
  std::ofstream(script) << "set -e\ncd \"$1\"\nu=$2\nref=refs/quillmoret/worktree-base/$u\nbr=bench-run-job-$u\n"
                           "git remote get-url origin >/dev/null\n"
                           "git check-ref-format refs/heads/main\n"
                           "git fetch -q --no-tags --no-prune --no-recurse-submodules --no-write-fetch-head --refmap= -- "
                           "origin +refs/heads/main:$ref\n"
                           "git rev-parse --verify \"$ref^{commit}\" >/dev/null\n"
                           "mkdir -p \"$3\"\n"
                           "git worktree add -q -b \"$br\" -- \"$3/$br\" \"$ref\"\n"
                           "git check-ref-format --branch \"$br\" >/dev/null\n"
                           "c=$(git rev-parse --verify \"refs/heads/$br^{commit}\")\n"
                           "git config --local --replace-all \"branch.$br.quillmoret-base-commit\" \"$c\"\n"
                           "git config --local --replace-all \"branch.$br.quillmoret-base-name\" origin/main\n"
                           "git update-ref -d \"$ref\"\n"
                           "mkdir -p \"$3/$br/.cache/quillmoret/agent-home\"\n"
                           "printf 'Review %s' \"$br\" > \"$3/$br/.cache/quillmoret/agent-home/prompt-$u.md\"\n";

  std::vector<double> ours, shell;
  // Both sides add a worktree and a branch to the same repository in each round and none is
  // removed, so it grows equally for both while they take turns.
  for (int i = 0; i < 15; ++i) {
    RunJob job;
    job.task = task;
    job.execution = new_scheduled_execution(task.id, ExecutionTrigger::kManual, Instant{}, 1);
    job.log_path = run_log_path(host.store->directory, job.execution.id);
    {
      // The execution is entered in both lists under the store's lock, which is released before
      // the launch. The running entry already carries the cancel request when the launch first
      // looks at it.
      std::lock_guard<std::mutex> guard(host.store->lock);
      host.store->executions.push_back(job.execution);
      host.store->running[job.execution.id] = RunningExecution{task.id, std::nullopt, std::nullopt, true};
    }
    auto start = Steady::now();
    auto outcome = launch_agent_execution(host, job);
    ours.push_back(ms_since(start));
    // Cancelled is the expected end here, and another status means the run went a different way.
    // The worktree must also exist on disk, which shows that the cancel came after the preparation
    // and not before it. The tests run from left to right, so the path is read only when it is
    // present.
    if (outcome.status != ExecutionStatus::kCancelled || !outcome.agent || !outcome.agent->worktree_path ||
        !std::filesystem::is_directory(*outcome.agent->worktree_path)) {
      std::fprintf(stderr, "run failed: %s\n", outcome.message.value_or("").c_str());
      return 1;
    }
    start = Steady::now();
    // A new id in each round gives the script a branch, ref and folder not used before, since git
    // refuses to create a branch that exists. Its worktrees go under `theirs`, apart from those in
    // `ours`.
    const std::string command = "sh " + script + " " + repo + " " + new_uuid_v4() + " " + dir.path() + "/theirs";
    if (std::system(command.c_str()) != 0) return 1;
    shell.push_back(ms_since(start));
  }
  std::printf("agent run preparation (fetch, worktree, prompt):                median %.1f ms\n", median(ours));
  std::printf("the same git commands in a shell script:                      median %.1f ms\n", median(shell));
  // The ratio compares medians, so the slower first round hardly counts. The shell's side includes
  // starting sh and each git process.
  std::printf("ratio %.2fx (target: within 1.2x)\n", median(ours) / median(shell));
  return 0;
}
