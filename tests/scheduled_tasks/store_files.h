// Reading a daemon's store files from end-to-end tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "scheduled_tasks/records.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks::test_store {

// Waits until `executions.json` in `dir` holds `count` finished runs; `runs`
// gets the last list read.
inline bool wait_for_finished_runs(const std::string& dir, size_t count, std::vector<ScheduledExecution>& runs,
                                   std::chrono::seconds timeout) {
  return test::eventually(
      [&] {
        std::string error;
        auto list = read_executions_document(test::slurp(dir + "/executions.json"), &error);
        if (!list) return false;
        runs = *list;
        size_t finished = 0;
        for (const auto& e : runs) finished += is_finished_status(e.status);
        return finished == count;
      },
      timeout);
}

}  // namespace qm::scheduled_tasks::test_store
