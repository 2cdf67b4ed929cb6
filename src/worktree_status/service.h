#pragma once

#include <memory>

namespace qm::worktree_status {

class WorktreeStatusService;

// Creates the empty WorktreeStatusService held by ServerState.
std::shared_ptr<WorktreeStatusService> new_worktree_status_service();

}  // namespace qm::worktree_status
