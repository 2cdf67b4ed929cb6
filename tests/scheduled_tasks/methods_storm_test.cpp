// Many callers at once against the scheduler and real shell runs: runs,
// cancels, saves, pauses and deletes racing ticks and finishes. Meant for
// the thread-sanitizer build as much as for the normal one: nothing may
// deadlock and every run must end finished or be removed with its task.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "scheduled_tasks/rpc.h"
#include "scheduled_tasks/runner.h"
#include "scheduled_tasks/scheduler.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

// Runs one scheduler thread and four caller threads against a single store, then checks that it
// empties out. The scheduler thread ticks, hands the due jobs to run threads and sleeps until
// woken, while each caller makes 120 randomly drawn calls on four shared task ids. The end keeps a
// fixed order: callers are joined, open executions are cancelled, tasks are deleted, the scheduler
// is stopped and the last runs are waited for, since run threads still use this test's locals.
Json shell_task_json(const std::string& id, const std::string& repo, bool paused, const char* command) {
  return {{"id", id},
          {"name", "Storm " + id},
          {"status", paused ? "paused" : "active"},
          {"repositoryPath", repo},
          {"schedule", {{"type", "interval"}, {"seconds", 3600}}},
          {"maxConcurrency", 2},
          {"retryPolicy", {{"maxRetries", 1}, {"initialDelaySeconds", 0}}},
          {"shell", {{"command", command}}}};
}

TEST(ScheduledTaskStorm, RacingCallsTicksAndFinishesEndEveryRun) {
  test::TempDir dir("qmstorm");
  RunHost host;
  host.agents = agent_session::new_agent_registry();
  host.terminals = terminal::new_terminal_registry();
  host.store = new_scheduled_task_store(dir.path() + "/store");
  std::atomic<size_t> events{0};
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    load_scheduled_task_store(*host.store);
    host.store->event_sink = std::make_shared<NotificationSink>([&](const std::string&, const Json&) {
      ++events;
      return size_t{1};
    });
  }
  // An instant success, a failure that the policy's one retry can repeat without delay, a short
  // run, and one long enough for a cancel to catch it midway.
  const char* commands[] = {"true", "exit 1", "sleep 0.3", "sleep 5"};
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(save_scheduled_task(*host.store, shell_task_json(ids[i], dir.path(), false, commands[i])).ok());
  }

  std::atomic<bool> stop{false};
  std::atomic<int> live_runs{0};
  auto store = host.store;
  std::thread scheduler([&] {
    while (!stop) {
      auto jobs = run_scheduler_tick(*store);
      // Counted before the threads start: a quick run could otherwise take its one off first, and
      // the size must be read before jobs is moved from.
      live_runs += static_cast<int>(jobs.size());
      start_run_threads(store, std::move(jobs), [&, store](const RunJob& job) {
        run_scheduled_execution(store, job);
        --live_runs;
      });
      wait_for_wake(*store->wake);
    }
  });

  std::vector<std::thread> callers;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    callers.emplace_back([&, seed] {
      // Seeds 1 to 4 give each caller a number stream of its own that repeats from one test run to
      // the next; how the threads interleave still varies.
      std::mt19937 rng(seed);
      std::vector<std::string> seen;
      for (int op = 0; op < 120; ++op) {
        const std::string& task = ids[rng() % ids.size()];
        switch (rng() % 8) {
          case 0:
          case 1:
            if (auto r = run_scheduled_task(*store, task); r.ok()) seen.push_back(r.value->at("execution")["id"]);
            break;
          case 2:
            if (!seen.empty()) cancel_scheduled_execution(host, seen[rng() % seen.size()]);
            break;
          case 3:
            save_scheduled_task(*store, shell_task_json(task, dir.path(), rng() % 2, commands[rng() % 4]));
            break;
          case 4:
            set_scheduled_task_paused(*store, task, rng() % 2);
            break;
          case 5:
            // A quarter of one case in eight, so about 120 / 32, or four, deletes per caller. The
            // task is saved again at once to keep its id in play.
            if (rng() % 4 == 0) {
              delete_scheduled_task(host, task);
              save_scheduled_task(*store, shell_task_json(task, dir.path(), false, commands[rng() % 4]));
            }
            break;
          case 6:
            list_scheduled_tasks(*store);
            break;
          default:
            list_scheduled_executions(*store, task, 20);
            break;
        }
      }
    });
  }
  for (auto& t : callers) t.join();

  // Drain: whatever is still pending or running is cancelled (finishing
  // runs may queue retries meanwhile) until nothing is open.
  ASSERT_TRUE(test::eventually(
      [&] {
        std::vector<std::string> open;
        {
          std::lock_guard<std::mutex> guard(store->lock);
          for (const auto& e : store->executions) {
            if (!is_finished_status(e.status)) open.push_back(e.id);
          }
          if (open.empty() && store->running.empty()) return true;
        }
        // Called after the lock is released, on ids copied under it; the next round looks again
        // for retries queued meanwhile.
        for (const auto& id : open) cancel_scheduled_execution(host, id);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      },
      std::chrono::seconds(90)));
  {
    std::lock_guard<std::mutex> guard(store->lock);
    for (const auto& e : store->executions) {
      EXPECT_TRUE(is_finished_status(e.status)) << e.id << " " << execution_status_text(e.status);
    }
  }
  for (const auto& id : ids) delete_scheduled_task(host, id);
  // Set before the wake, so that the woken loop sees it and leaves instead of waiting again.
  stop = true;
  wake_scheduler(*store->wake);
  scheduler.join();
  // No run thread is joined in this test. Each lowers live_runs as its last use of the locals, so
  // zero must be reached before those go.
  ASSERT_TRUE(test::eventually([&] { return live_runs.load() == 0; }, std::chrono::seconds(60)));
  std::lock_guard<std::mutex> guard(store->lock);
  EXPECT_TRUE(store->executions.empty());
  EXPECT_TRUE(store->running.empty());
  EXPECT_GT(events.load(), 0u);
}

}  // namespace
}  // namespace qm::scheduled_tasks
