// The scheduled-task store on disk, 50 tasks with 200 executions each:
//   persist after a change, against writing the same bytes to the same
//   files with write, fsync and rename (target: within 1.5x). Two changes:
//   a run finishing (an execution and its task's `lastRunAt`: both files)
//   and a run starting (an execution only: one file). The floor replaces
//   exactly the files the persist replaced, with the bytes it wrote;
//   the load against reading both files through the shared strict parser
//   (target: within 2x).
// Each round times the persist and its floor back to back.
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
using Steady = std::chrono::steady_clock;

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

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The file's identity: a replaced file has a new inode.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct PersistFigures {
  double persist = 0, floor = 0;
  int files = 0;  // files replaced by the last persist
};

// `change(round)` alters the store as the daemon would before its persist.
template <typename Change>
PersistFigures time_persist(ScheduledTaskStore& store, const std::string& floor_dir, int rounds, Change change) {
  const std::string tasks_path = store.directory + "/tasks.json";
  const std::string executions_path = store.directory + "/executions.json";
  std::vector<double> persist, floor;
  PersistFigures out;
  for (int round = 0; round < rounds; ++round) {
    change(round);
    const ino_t tasks_before = inode_of(tasks_path), executions_before = inode_of(executions_path);
    auto start = Steady::now();
    persist_scheduled_task_store(store);
    persist.push_back(ms_since(start));
    const bool tasks_written = inode_of(tasks_path) != tasks_before;
    const bool executions_written = inode_of(executions_path) != executions_before;
    const std::string tasks_bytes = tasks_written ? write_tasks_document(store.tasks) : std::string();
    const std::string executions_bytes = executions_written ? write_executions_document(store.executions) : std::string();
    start = Steady::now();
    if (tasks_written) write_fsync_rename(floor_dir + "/tasks.json", tasks_bytes);
    if (executions_written) write_fsync_rename(floor_dir + "/executions.json", executions_bytes);
    floor.push_back(ms_since(start));
    out.files = int(tasks_written) + int(executions_written);
  }
  out.persist = median(persist);
  out.floor = median(floor);
  return out;
}

}  // namespace

int main() {
  test::TempDir tmp("qmsb");
  auto store = new_scheduled_task_store(tmp.path() + "/store");
  store->clock = std::make_shared<FixedClock>();
  std::lock_guard<std::mutex> guard(store->lock);
  load_scheduled_task_store(*store);  // empty folder: creates it, marks it loaded
  fill(*store);
  persist_scheduled_task_store(*store);
  const std::string floor_dir = tmp.path() + "/floor";
  ::mkdir(floor_dir.c_str(), 0700);

  const int rounds = 30;
  const double encode_tasks = median_ms(rounds, [&] { (void)write_tasks_document(store->tasks); });
  const double encode_executions = median_ms(rounds, [&] { (void)write_executions_document(store->executions); });

  // A run finishing: its record and its task's lastRunAt change.
  const PersistFigures finish = time_persist(*store, floor_dir, rounds, [&](int round) {
    ScheduledExecution& e = store->executions[static_cast<size_t>(round) * 37 % store->executions.size()];
    e.finished_at = Instant{1750000000 + round, 0};
    e.exit_code = round % 2;
    find_task(store->tasks, e.task_id)->last_run_at = e.finished_at;
  });
  // A run starting: only its execution record changes.
  const PersistFigures start = time_persist(*store, floor_dir, rounds, [&](int round) {
    ScheduledExecution& e = store->executions[static_cast<size_t>(round) * 53 % store->executions.size()];
    e.started_at = Instant{1750000000 + round, 500000000};
  });
  const double unchanged = median_ms(rounds, [&] { persist_scheduled_task_store(*store); });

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
  std::printf("store of 50 tasks x 200 executions (%zu + %zu bytes); encoding: tasks %.2f ms, executions %.2f ms\n",
              write_tasks_document(store->tasks).size(), write_executions_document(store->executions).size(),
              encode_tasks, encode_executions);
  std::printf("persist, a run finished (%d files): %.2f ms   write+fsync+rename floor: %.2f ms   ratio %.2fx (target <= 1.5x)\n",
              finish.files, finish.persist, finish.floor, finish.persist / finish.floor);
  std::printf("persist, a run started  (%d file):  %.2f ms   write+fsync+rename floor: %.2f ms   ratio %.2fx (target <= 1.5x)\n",
              start.files, start.persist, start.floor, start.persist / start.floor);
  std::printf("persist, nothing changed: %.2f ms\n", unchanged);
  std::printf("load:    %.2f ms   read+strict parse floor:  %.2f ms   ratio %.2fx (target <= 2x)\n", load, load_floor,
              load / load_floor);
  return 0;
}
