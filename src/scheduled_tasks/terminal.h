// What agent runs share with the rest of the daemon: the handles of the
// registries they touch, and the shutdown of a run's terminal.
#pragma once

#include <memory>
#include <string>

#include "agent_session/agent_registry.h"
#include "scheduled_tasks/runner.h"
#include "scheduled_tasks/scheduler.h"
#include "scheduled_tasks/store.h"
#include "terminal/terminal_registry.h"

namespace qm::scheduled_tasks {

// The registries an agent run and the stop of a run work with. Lock order
// where several are held: agent sessions, then terminals, then a terminal's
// own lock; the store lock is never held with any of them.
struct RunHost {
  std::shared_ptr<agent_session::AgentRegistry> agents;
  std::shared_ptr<terminal::TerminalRegistry> terminals;
  std::shared_ptr<ScheduledTaskStore> store;
};

// Closes the terminal (when it is still registered) and stops the chats that
// run on it, then drops every execution's reference to it, also when the
// close failed. Takes every lock itself; the caller holds none.
void shutdown_run_terminal(const RunHost& host, const std::string& terminal_id);

// One agent run: worktree and branch, skills, prompt file, command line,
// environment and launch folder, then the agent's terminal (owned by the
// task's scheduler id), the typed prompt for terminal delivery, and the
// watch until the agent finished its first turn, exited, lost its terminal,
// was cancelled or was left working. The terminal outlives the run unless a
// cancel shut it down.
RunOutcome launch_agent_execution(const RunHost& host, const RunJob& job);
// The launcher the run threads of a daemon use.
AgentLauncher agent_launcher(RunHost host);

}  // namespace qm::scheduled_tasks
