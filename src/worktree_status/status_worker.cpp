#include "worktree_status/service_state.h"

namespace qm::worktree_status {

void run_worktree_status_worker(std::shared_ptr<WorktreeStatusService> service) {
  std::unique_lock lock(service->state_lock);
  while (true) service->work_signal.wait_for(lock, std::chrono::seconds(30));
}

}  // namespace qm::worktree_status
