// One run of a scheduled task on its own thread: the run condition, the
// shell command in the repository through the user's login shell with a
// private environment in a process group of its own, its output copied into
// a bounded run log, and the stop protocol. Also the pieces agent runs share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "scheduled_tasks/finish.h"
#include "scheduled_tasks/records.h"
#include "scheduled_tasks/scheduler.h"
#include "scheduled_tasks/store.h"

namespace qm::scheduled_tasks {

inline constexpr uint64_t kRunLogLimit = 8388608;

// The bounded log writer of one run, shared by the run thread and its output
// readers; every write is made under `mutex`.
struct RunLog {
  std::mutex mutex;
  uint64_t written = 0;
  uint64_t limit = kRunLogLimit;
  int fd = -1;
  bool truncated = false;
  ~RunLog();
};

// Creates the log's folders and the file (0600, truncated when it exists).
std::shared_ptr<RunLog> open_run_log(const std::string& path, std::string* error);
// Bounded append; past the cap only "\n[output truncated]\n" is written,
// once. Callers hold the log's mutex.
void write_run_log(RunLog& log, std::string_view bytes);
void write_run_log_line(RunLog& log, std::string_view text);
// Reader thread body: copies the pipe into the log until it closes (after
// the cap it keeps draining, so the child never blocks). Closes `fd`.
void collect_run_output(const std::shared_ptr<RunLog>& log, int fd);

// Signals the group when the id is positive; errors are ignored.
void signal_process_group(pid_t group, int signal);
// git rev-parse --verify --quiet <revision>^{commit} in the repository.
bool git_commit_exists(const std::string& repository, const std::string& revision);
// Writes "[quillmoret] <message>" and gives a failed outcome with the log path.
RunOutcome fail_run_with_log_line(RunLog& log, const std::string& log_path, const std::string& message);

bool evaluate_condition(const Condition& condition, const std::string& repository_path);

// The exact environment a run's child receives.
EnvironmentMap build_run_environment(const ScheduledTask& task, const std::string& execution_id,
                                     const std::optional<std::string>& worktree_path,
                                     const std::map<std::string, std::string>& extra);

// The agent side of a run; answers a failed outcome until agent runs exist.
using AgentLauncher = std::function<RunOutcome(const std::shared_ptr<ScheduledTaskStore>&, const RunJob&)>;
RunOutcome launch_agent_execution(const std::shared_ptr<ScheduledTaskStore>& store, const RunJob& job);

// Thread body of one run; ends with finish_scheduled_execution.
void run_scheduled_execution(const std::shared_ptr<ScheduledTaskStore>& store, const RunJob& job,
                             const AgentLauncher& launch_agent = launch_agent_execution);

}  // namespace qm::scheduled_tasks
