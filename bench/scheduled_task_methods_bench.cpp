// The scheduledTask/ methods over the daemon socket, each against
// session/ping on the same connection:
//   scheduledTask/list with 50 tasks of 200 executions each while runs
//     finish, p50 and p99 (target: p99 under 150 ms);
//   a scheduledTask/run answer to its "executionStarted" notification
//     (target: median under 5 ms), and beside it the time to write the
//     executions document's bytes by hand, which that notification waits for.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "support/test_client.h"
#include "file_timing.h"

using namespace qm;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Works on its own copy, so the caller's samples keep their order. The index is p times the count,
// rounded down and capped at the last element: 40 samples give index 20 for 0.5 and index 39, the
// slowest call, for 0.99. It needs at least one sample, since size() - 1 wraps round on an empty
// vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The next run lies in 2099, so no task falls due during the bench and new runs come only from
// scheduledTask/run calls.
Json task(const std::string& id, const std::string& repo) {
  return {{"id", id},
          {"name", "Task " + id},
          {"repositoryPath", repo},
          {"schedule", {{"type", "interval"}, {"seconds", 86400}}},
          {"nextRunAt", "2099-01-01T00:00:00Z"},
          {"maxConcurrency", 4},
          {"shell", {{"command", "true"}, {"shell", "/bin/sh"}}}};
}

// Any failed call ends the whole process, so a returned vector holds exactly `count` samples.
std::vector<double> time_calls(test::TestClient& client, const std::string& method, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto start = Steady::now();
    auto r = client.call(method, Json::object(), std::chrono::seconds(30));
    if (!r || !r->contains("result")) {
      std::fprintf(stderr, "%s failed\n", method.c_str());
      std::exit(1);
    }
    out.push_back(ms_since(start));
    // Drained after the sample is taken, so the change notifications that the runs cause neither
    // pile up nor count towards a call's time.
    client.take_notifications("scheduledTask/changed");
  }
  return out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  test::TempDir seed("qmstb");
  const std::string dir = seed.path() + "/store";
  std::filesystem::create_directories(dir + "/logs");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir + "/logs").c_str(), 0700);
  std::vector<Json> tasks, executions;
  for (int t = 0; t < 50; ++t) {
    tasks.push_back(task("t" + std::to_string(t), seed.path()));
    for (int e = 0; e < 200; ++e) {
      char when[40];
      // Day and minute together make each stamp unique within a task, though stamps do not rise
      // steadily with e: 23 gives 23:23 on the first day, 24 gives 00:24 on that same day, and 199
      // gives 2020-01-04T07:19.
      std::snprintf(when, sizeof when, "2020-01-%02dT%02d:%02d:00Z", 1 + e / 60, e % 24, e % 60);
      executions.push_back({{"id", "e" + std::to_string(t) + "-" + std::to_string(e)},
                            {"taskId", "t" + std::to_string(t)},
                            {"status", "completed"},
                            {"trigger", "schedule"},
                            {"scheduledFor", when},
                            {"finishedAt", when},
                            {"exitCode", 0}});
    }
  }
  // Each temporary stream closes at the end of its statement, so both documents are fully written
  // out before the daemon starts on this folder.
  std::ofstream(dir + "/tasks.json") << dump_json(Json{{"version", 1}, {"tasks", tasks}});
  std::ofstream(dir + "/executions.json") << dump_json(Json{{"version", 1}, {"executions", executions}});

  test::TestDaemon daemon({"QUILLMORET_SCHEDULED_TASKS_DIR=" + dir});
  if (!daemon.ready()) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  test::TestClient client = daemon.client("bench-client");

  // Another client keeps runs finishing the whole time (one queued every 250 ms).
  std::atomic<bool> stop{false};
  // The runner has its own connection, so its calls never share the timed one. It steps through
  // the 50 tasks in turn.
  std::thread runner([&] {
    test::TestClient other = daemon.client("bench-runner");
    int n = 0;
    while (!stop) {
      other.call("scheduledTask/run", {{"id", "t" + std::to_string(n++ % 50)}}, std::chrono::seconds(30));
      other.take_notifications("scheduledTask/changed");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  time_calls(client, "scheduledTask/list", 5);  // warm-up
  const auto list = time_calls(client, "scheduledTask/list", 40);
  // Pinged while the runner is still going, so both sides of the ratio carry the same load.
  const auto ping = time_calls(client, "session/ping", 40);
  stop = true;
  runner.join();
  std::printf("scheduledTask/list (50 tasks x 200 executions, runs finishing): p50 %.2f ms, p99 %.2f ms\n",
              percentile(list, 0.5), percentile(list, 0.99));
  std::printf("session/ping on the same connection:                         p50 %.3f ms, p99 %.3f ms\n",
              percentile(ping, 0.5), percentile(ping, 0.99));
  std::printf("ratio list/ping: p50 %.1fx, p99 %.1fx (target: list p99 < 150 ms)\n",
              percentile(list, 0.5) / percentile(ping, 0.5), percentile(list, 0.99) / percentile(ping, 0.99));

  // Manual start: from the run's answer to its "executionStarted".
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The pause lets the runner's last runs end; what they announced is dropped here.
  client.take_notifications("scheduledTask/changed");
  std::vector<double> starts;
  for (int i = 0; i < 20; ++i) {
    auto r = client.call("scheduledTask/run", {{"id", "t" + std::to_string(i)}}, std::chrono::seconds(30));
    // The clock starts once the answer is in hand, so the request's own round trip is left out.
    const auto answered = Steady::now();
    if (!r || !r->contains("result")) return 1;
    const std::string id = (*r)["result"]["execution"]["id"];
    bool started = false, finished = false;
    // Messages about other runs are ignored. The flags only ever turn on, so one message cannot
    // undo what an earlier one showed.
    auto look = [&](const Json& m) {
      if (m.value("method", "") != "scheduledTask/changed" || m["params"]["executionId"] != id) return;
      started |= m["params"]["kind"] == "executionStarted";
      finished |= m["params"]["kind"] == "executionFinished";
    };
    // Notifications may already have come in while the call waited for its answer. They are looked
    // at first, or the loop below could wait for one that has already been received.
    for (const Json& m : client.take_notifications("scheduledTask/changed")) look(m);
    while (!started) {
      auto m = client.read_message(std::chrono::seconds(30));
      if (!m) return 1;
      look(*m);
    }
    starts.push_back(ms_since(answered));
    // The next run starts on a store that is not busy with this one's finish.
    while (!finished) {
      // The 30 seconds bound the wait for each message, not for the whole run.
      auto m = client.read_message(std::chrono::seconds(30));
      if (!m) return 1;
      look(*m);
    }
  }
  // Measured afresh because the earlier pings ran beside the runner, while these starts did not.
  const auto ping2 = time_calls(client, "session/ping", 50);
  std::printf("run answer to executionStarted: median %.3f ms, p99 %.3f ms\n", percentile(starts, 0.5),
              percentile(starts, 0.99));
  std::printf("session/ping:                   median %.3f ms\n", percentile(ping2, 0.5));
  std::printf("ratio start/ping: %.1fx (target: median start < 5 ms)\n",
              percentile(starts, 0.5) / percentile(ping2, 0.5));

  // What the start must wait for: the executions document is saved before
  // its "executionStarted" goes out. The same bytes written by hand:
  std::string executions_bytes;
  // Read after the runs and outside the timed part, so the floor writes the document at the size
  // it has now reached.
  read_file(dir + "/executions.json", executions_bytes);
  const double save_floor =
      bench::median_ms(20, [&] { bench::write_fsync_rename(seed.path() + "/floor.json", executions_bytes); });
  std::printf("executions.json (%zu bytes) written with write+fsync+rename: median %.3f ms\n",
              executions_bytes.size(), save_floor);
  return 0;
}
