// The daemon's CPU while it watches four scheduled agent runs, against the
// same daemon with four idle terminals running the same agent program (the
// floor). Each phase lasts the given seconds (60 by default):
//   floor       four terminals, nothing watched
//   bound       two claude and two codex runs whose sessions were found:
//               each round pumps output, checks the exit-code file and
//               asks the provider's history whether the turn ended
//   unbound     four claude runs that never show a session: each round
//               also verifies the terminal's foreground and searches for
//               the session (the most a watch round does)
// Printed: CPU per phase, per watched run beyond the floor (the target is
// under 1% of one core) and the ratio to the floor.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "program_timing.h"
#include "support/test_client.h"

namespace {

using qm::Json;
using qm::test::TestClient;

constexpr int kRuns = 4;

std::string stand_in(const std::string& provider) {
  return std::string(QM_SOURCE_DIR) + "/tests/fixtures/scheduled_agents/" + provider;
}

Json call(TestClient& client, const std::string& method, const Json& params = Json::object()) {
  auto r = client.call(method, params, std::chrono::seconds(60));
  if (!r || !r->contains("result")) {
    std::fprintf(stderr, "%s failed: %s\n", method.c_str(), r ? qm::dump_json(*r).c_str() : "no answer");
    std::exit(1);
  }
  return (*r)["result"];
}

// Waits until every run is running with its terminal and, when asked, its
// provider session.
void wait_watching(TestClient& client, const std::vector<std::string>& runs, bool bound) {
  const bool ok = qm::test::eventually(
      [&] {
        const Json listed = call(client, "scheduledTask/executions", {{"limit", 500}});
        int ready = 0;
        for (const Json& e : listed["executions"]) {
          if (std::find(runs.begin(), runs.end(), e["id"].get<std::string>()) == runs.end()) continue;
          if (e["status"] != "running" || !e["agent"].is_object() || !e["agent"]["terminalId"].is_string()) continue;
          if (bound && !e["agent"]["providerSessionId"].is_string()) continue;
          ++ready;
        }
        return ready == static_cast<int>(runs.size());
      },
      std::chrono::seconds(180));
  if (!ok) {
    std::fprintf(stderr, "the runs did not reach their watch\n");
    std::exit(1);
  }
}

// Percent of one core the daemon used over `seconds`.
double measure(pid_t daemon, int seconds) {
  const double before = qm::bench::process_cpu_seconds(daemon);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * (qm::bench::process_cpu_seconds(daemon) - before) / wall;
}

std::vector<std::string> start_runs(TestClient& client, const std::string& repo, const std::string& label,
                                    const std::vector<std::string>& providers, const Json& environment) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < providers.size(); ++i) {
    const std::string& provider = providers[i];
    const Json argv = provider == "claude"
                          ? Json{stand_in("claude"), "--print", "--output-format", "stream-json", "--verbose"}
                          : Json{stand_in("codex"), "exec", "--json", "-"};
    const std::string id = label + "-" + std::to_string(i);
    const Json task = {{"id", id},
                       {"name", id},
                       {"kind", "agentLaunch"},
                       {"repositoryPath", repo},
                       {"schedule", {{"type", "interval"}, {"seconds", 86400}}},
                       {"agent", {{"provider", provider}, {"argv", argv}, {"promptText", "Work"},
                                  {"environment", environment}}}};
    call(client, "scheduledTask/save", {{"task", task}});
    runs.push_back(call(client, "scheduledTask/run", {{"id", id}})["execution"]["id"]);
  }
  return runs;
}

void cancel_runs(TestClient& client, const std::vector<std::string>& runs) {
  for (const std::string& id : runs) call(client, "scheduledTask/cancelExecution", {{"executionId", id}});
  qm::test::eventually(
      [&] {
        const Json listed = call(client, "scheduledTask/executions", {{"limit", 500}});
        for (const Json& e : listed["executions"]) {
          if (e["status"] == "running") return false;
        }
        return true;
      },
      std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  qm::test::TestDaemon daemon;
  if (!daemon.ready()) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  TestClient client = daemon.client("bench");
  const std::string repo = daemon.home() + "/repo";
  const std::string git = "git -c user.name=b -c user.email=b@b -c init.defaultBranch=main";
  if (std::system((git + " init -q " + repo + " && " + git + " -C " + repo + " commit -q --allow-empty -m one").c_str()) != 0) {
    return 1;
  }
  const pid_t pid = daemon.process().pid();

  // The floor: the same agent program idle in four plain terminals.
  std::vector<std::string> terminals;
  for (int i = 0; i < kRuns; ++i) {
    const Json created = call(client, "terminal/create", {{"cwd", repo}, {"cols", 120}, {"rows", 32}});
    terminals.push_back(created["terminalId"]);
    call(client, "terminal/write",
         {{"terminalId", terminals.back()}, {"data", qm::encode_base64("exec " + stand_in("claude") + "\r")}});
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double floor = measure(pid, seconds);
  for (const std::string& id : terminals) call(client, "terminal/close", {{"terminalId", id}});

  const Json session = {{"STANDIN_SESSION", "1"}};
  auto bound_runs = start_runs(client, repo, "bound", {"claude", "claude", "codex", "codex"}, session);
  wait_watching(client, bound_runs, true);
  const double bound = measure(pid, seconds);
  cancel_runs(client, bound_runs);

  auto unbound_runs = start_runs(client, repo, "unbound", {"claude", "claude", "claude", "claude"}, Json::object());
  wait_watching(client, unbound_runs, false);
  const double unbound = measure(pid, seconds);
  cancel_runs(client, unbound_runs);

  std::printf("daemon CPU over %d s, %% of one core\n", seconds);
  std::printf("  floor (4 idle terminals):          %.3f%%\n", floor);
  for (const auto& [name, value] : {std::pair<const char*, double>{"bound   (2 claude + 2 codex)", bound},
                                    std::pair<const char*, double>{"unbound (4 claude, no session)", unbound}}) {
    const double per_run = (value - floor) / kRuns;
    std::printf("  %s: %.3f%%  per watched run %.3f%% (target < 1%%: %s)  ratio to floor %.2f\n", name, value,
                per_run, per_run < 1.0 ? "met" : "MISSED", floor > 0 ? value / floor : 0.0);
  }
  return 0;
}
