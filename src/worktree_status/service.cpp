#include "worktree_status/service.h"

namespace qm::worktree_status {

class WorktreeStatusService {};

std::shared_ptr<WorktreeStatusService> new_worktree_status_service() { return std::make_shared<WorktreeStatusService>(); }

}  // namespace qm::worktree_status
