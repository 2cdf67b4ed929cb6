#pragma once

#include <memory>

namespace qm::scheduled_tasks {

class ScheduledTaskStore;

// Creates the empty ScheduledTaskStore held by ServerState.
std::shared_ptr<ScheduledTaskStore> new_scheduled_task_store();

}  // namespace qm::scheduled_tasks
