#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace qm::scheduled_tasks {

// The scheduled-task store. Until scheduled tasks exist it knows only its
// folder; nothing is read from or written to it.
class ScheduledTaskStore {
 public:
  std::mutex lock;
  std::string store_dir;  // empty: no usable folder, scheduled tasks stay off
  bool loaded = false;
};

// Creates the empty ScheduledTaskStore held by ServerState.
std::shared_ptr<ScheduledTaskStore> new_scheduled_task_store(std::string store_dir = {});

}  // namespace qm::scheduled_tasks
