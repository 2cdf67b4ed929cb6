// The scheduled-task store on disk, 50 tasks with 200 executions each:
// persist against writing the same bytes with write, fsync and rename, and
// the load against reading both files through the shared strict parser.
// Prints each side and the ratio (targets: persist within 1.5x, load 2x).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "scheduled_tasks/store.h"
#include "support/test_client.h"
#include "file_timing.h"

using namespace qm;
using namespace qm::scheduled_tasks;
using bench::median_ms;
using bench::write_fsync_rename;

namespace {

class FixedClock : public Clock {
 public:
  Instant now() const override { return Instant{1750000000, 0}; }
};

void fill(ScheduledTaskStore& store) {
  for (int t = 0; t < 50; ++t) {
    ScheduledTask task;
    task.id = "task-" + std::to_string(t);
    task.name = "Nightly build " + std::to_string(t);
    task.repository_path = "/home/dev/src/project-" + std::to_string(t);
    task.schedule.kind = ScheduleKind::kInterval;
    task.schedule.seconds = 3600;
    task.shell = ShellSpec{"make -j8 test && ./scripts/report", std::nullopt, {{"CI", "1"}}, std::nullopt};
    task.next_run_at = Instant{1750003600, 0};
    store.tasks.push_back(task);
    for (int e = 0; e < 200; ++e) {
      ScheduledExecution x = new_scheduled_execution(task.id, ExecutionTrigger::kSchedule, Instant{1749000000 + e * 3600, 0}, 1);
      x.status = ExecutionStatus::kCompleted;
      x.started_at = Instant{1749000001 + e * 3600, 250000000};
      x.finished_at = Instant{1749000100 + e * 3600, 0};
      x.exit_code = 0;
      x.output_log_path = run_log_path(store.directory, x.id);
      store.executions.push_back(x);
    }
  }
}

}  // namespace

int main() {
  test::TempDir tmp("qmsb");
  auto store = new_scheduled_task_store(tmp.path() + "/store");
  store->clock = std::make_shared<FixedClock>();
  std::lock_guard<std::mutex> guard(store->lock);
  load_scheduled_task_store(*store);  // empty folder: creates it, marks it loaded
  fill(*store);

  const int rounds = 30;
  const double persist = median_ms(rounds, [&] { persist_scheduled_task_store(*store); });
  const std::string tasks_bytes = write_tasks_document(store->tasks);
  const std::string executions_bytes = write_executions_document(store->executions);
  const std::string floor_dir = tmp.path() + "/floor";
  ::mkdir(floor_dir.c_str(), 0700);
  const double persist_floor = median_ms(rounds, [&] {
    write_fsync_rename(floor_dir + "/tasks.json", tasks_bytes);
    write_fsync_rename(floor_dir + "/executions.json", executions_bytes);
  });

  const double load = median_ms(rounds, [&] {
    auto fresh = new_scheduled_task_store(store->directory);
    fresh->clock = store->clock;
    fresh->keep_tasks_file = fresh->keep_executions_file = true;  // measure the read, not the write-back
    std::lock_guard<std::mutex> g(fresh->lock);
    load_scheduled_task_store(*fresh);
  });
  const double load_floor = median_ms(rounds, [&] {
    std::string a, b;
    read_file(store->directory + "/tasks.json", a);
    read_file(store->directory + "/executions.json", b);
    auto ja = parse_json_strict(a);
    auto jb = parse_json_strict(b);
    if (!ja || !jb) std::abort();
  });
  std::printf("store of 50 tasks x 200 executions (%zu + %zu bytes)\n", tasks_bytes.size(), executions_bytes.size());
  std::printf("persist: %.2f ms   write+fsync+rename floor: %.2f ms   ratio %.2fx (target <= 1.5x)\n", persist,
              persist_floor, persist / persist_floor);
  std::printf("load:    %.2f ms   read+strict parse floor:  %.2f ms   ratio %.2fx (target <= 2x)\n", load, load_floor,
              load / load_floor);
  return 0;
}
