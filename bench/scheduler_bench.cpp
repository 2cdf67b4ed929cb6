// The scheduler and shell runs, each side printed with its floor and ratio:
//   log throughput: a run of `head -c 8388608 /dev/zero` against the same
//     command writing to a file itself (targets: >= 300 MB/s, >= half the floor);
//   run overhead: 100 queued runs of `true` from queue to finish against
//     `sh -lc true` run 100 times (target: < 2 ms per run beyond the shell);
//   a tick over 10,000 executions (target: < 10 ms).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "scheduled_tasks/runner.h"
#include "scheduled_tasks/scheduler.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::scheduled_tasks;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

ScheduledTask shell_task(const std::string& id, const std::string& repo, const std::string& command) {
  ScheduledTask t;
  t.id = id;
  t.name = id;
  t.repository_path = repo;
  t.schedule.kind = ScheduleKind::kInterval;
  t.schedule.seconds = 3600;
  t.max_concurrency = 4;
  t.shell = ShellSpec{command, std::nullopt, {}, std::string("/bin/sh")};
  return t;
}

// Queues `count` manual runs of the task and waits until all have finished.
double run_queued(const std::shared_ptr<ScheduledTaskStore>& store, const std::string& task_id, int count) {
  const auto start = Steady::now();
  {
    std::lock_guard<std::mutex> g(store->lock);
    for (int i = 0; i < count; ++i) {
      store->executions.push_back(new_scheduled_execution(task_id, ExecutionTrigger::kManual, store->clock->now(), 1));
    }
    wake_scheduler(*store->wake);
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> g(store->lock);
      size_t open = 0;
      for (const auto& e : store->executions) open += !is_finished_status(e.status);
      if (open == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  if (!std::freopen("/dev/null", "w", stderr)) return 1;  // the store's own log lines
  test::TempDir tmp("qmschb");
  auto store = new_scheduled_task_store(tmp.path() + "/store");
  {
    std::lock_guard<std::mutex> g(store->lock);
    load_scheduled_task_store(*store);
    store->tasks.push_back(shell_task("big", tmp.path(), "head -c 8388608 /dev/zero"));
    store->tasks.push_back(shell_task("true", tmp.path(), "true"));
  }
  std::thread([store] {
    run_scheduler_loop(store, store->wake, [store](const RunJob& job) { run_scheduled_execution(store, job); });
  }).detach();

  // Log throughput.
  const int big_runs = 5;
  double ours = 0, floor = 0;
  for (int i = 0; i < big_runs; ++i) ours += run_queued(store, "big", 1);
  for (int i = 0; i < big_runs; ++i) {
    const auto start = Steady::now();
    std::system(("/bin/sh -lc 'head -c 8388608 /dev/zero > " + tmp.path() + "/floor.out'").c_str());
    floor += seconds_since(start);
  }
  const double mb = 8388608.0 / 1e6;
  std::printf("log throughput: run %.0f MB/s   shell writing the file itself %.0f MB/s   ratio %.2f (target >= 0.5, >= 300 MB/s)\n",
              mb * big_runs / ours, mb * big_runs / floor, floor / ours);

  // Run overhead.
  const int runs = 100;
  const double queued = run_queued(store, "true", runs);
  const auto start = Steady::now();
  for (int i = 0; i < runs; ++i) std::system("/bin/sh -lc true");
  const double shells = seconds_since(start);
  std::printf("run overhead: 100 queued runs %.1f ms (%.2f ms/run)   100 x sh -lc true %.1f ms (%.2f ms/run)   "
              "beyond the shell %.2f ms/run (target < 2)\n",
              queued * 1e3, queued * 10, shells * 1e3, shells * 10, (queued - shells) * 10);

  // A tick over 10,000 executions (50 tasks, none due).
  auto big_store = new_scheduled_task_store(tmp.path() + "/tick-store");
  {
    std::lock_guard<std::mutex> g(big_store->lock);
    load_scheduled_task_store(*big_store);
    for (int t = 0; t < 50; ++t) {
      ScheduledTask task = shell_task("t" + std::to_string(t), tmp.path(), "true");
      task.next_run_at = Instant{4000000000, 0};
      big_store->tasks.push_back(task);
      for (int e = 0; e < 200; ++e) {
        ScheduledExecution x = new_scheduled_execution(task.id, ExecutionTrigger::kSchedule, Instant{1700000000 + e, 0}, 1);
        x.status = ExecutionStatus::kCompleted;
        big_store->executions.push_back(x);
      }
    }
  }
  const int ticks = 200;
  const auto tick_start = Steady::now();
  for (int i = 0; i < ticks; ++i) run_scheduler_tick(*big_store);
  std::printf("tick over 10,000 executions: %.3f ms (target < 10 ms)\n", seconds_since(tick_start) * 1e3 / ticks);
  std::fflush(stdout);
  std::_Exit(0);
}
