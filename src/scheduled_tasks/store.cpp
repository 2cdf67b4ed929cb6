#include "scheduled_tasks/store.h"

namespace qm::scheduled_tasks {

std::shared_ptr<ScheduledTaskStore> new_scheduled_task_store(std::string store_dir) {
  auto store = std::make_shared<ScheduledTaskStore>();
  store->store_dir = std::move(store_dir);
  return store;
}

}  // namespace qm::scheduled_tasks
