#include "scheduled_tasks/store.h"

namespace qm::scheduled_tasks {

class ScheduledTaskStore {};

std::shared_ptr<ScheduledTaskStore> new_scheduled_task_store() { return std::make_shared<ScheduledTaskStore>(); }

}  // namespace qm::scheduled_tasks
