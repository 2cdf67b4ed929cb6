// Structured chat throughput against jq over the same bytes:
//   1. 200,000 JSON lines of 1 KiB from the fixture provider, received by a
//      client as agentChat/event, against `jq -c .` on the same file;
//   2. agentChat/events of a full 8 MiB replay buffer against `jq -c .` over
//      the retained records.
// Prints both rates and their ratios (target: >= 1x jq for both).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_lines(const std::string& path, size_t count, size_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string pad(size - 48, 'x');
  for (size_t i = 0; i < count; ++i) {
    char head[64];
    std::snprintf(head, sizeof head, "{\"type\":\"bench\",\"seq\":%09zu,\"pad\":\"", i);
    out << head << pad << "\"}\n";
  }
}

double time_jq(const std::string& path) {
  const std::string command = "jq -c . '" + path + "' > /dev/null";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "jq failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

std::string provider() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session/json_lines_provider.py"; }

Json start_params(const std::string& home, const std::string& file) {
  return {{"terminalId", ""}, {"launchId", ""}, {"providerSessionId", ""},
          {"command", {"/usr/bin/python3", provider(), "file:" + file, "wait"}},
          {"cwd", home}, {"environment", Json::object()}, {"stdin", ""}};
}

// Reads notifications until `count` events of the run arrived.
bool receive_events(TestClient& client, size_t count) {
  for (size_t seen = 0; seen < count;) {
    auto note = client.wait_notification("agentChat/event", std::chrono::seconds(60));
    if (!note) return false;
    ++seen;
  }
  return true;
}

}  // namespace

int main() {
  TempDir dir("qmbench");
  const size_t kLines = 200000;
  const std::string lines = dir.file("lines.jsonl");
  write_lines(lines, kLines, 1024);
  const double jq_seconds = time_jq(lines);

  TestDaemon daemon;
  if (!daemon.ready()) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  TestClient client = daemon.client("bench");
  auto start = Clock::now();
  auto started = client.call("agentChat/start", start_params(daemon.home(), lines));
  if (!started || !started->contains("result")) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  const std::string run_id = (*started)["result"]["runId"];
  if (!receive_events(client, kLines)) {
    std::fprintf(stderr, "events stopped arriving\n");
    return 1;
  }
  const double daemon_seconds = seconds_since(start);
  std::printf("live events: %zu lines of 1 KiB\n", kLines);
  std::printf("  daemon -> agentChat/event  %.0f lines/s (%.2f s)\n", kLines / daemon_seconds, daemon_seconds);
  std::printf("  jq -c .                    %.0f lines/s (%.2f s)\n", kLines / jq_seconds, jq_seconds);
  std::printf("  ratio daemon/jq            %.2fx (target >= 1x)\n", jq_seconds / daemon_seconds);

  // The buffer now holds the newest records up to 8 MiB: replay them all.
  auto page = client.call("agentChat/events", {{"runId", run_id}}, std::chrono::seconds(60));
  if (!page || !page->contains("result")) return 1;
  const Json& events = (*page)["result"]["events"];
  const std::string retained = dir.file("retained.jsonl");
  {
    std::ofstream out(retained, std::ios::binary);
    for (const auto& e : events) out << dump_json(e["record"]) << "\n";
  }
  const int kRounds = 5;
  double replay_seconds = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    auto again = client.call("agentChat/events", {{"runId", run_id}}, std::chrono::seconds(60));
    if (!again) return 1;
    replay_seconds = std::min(replay_seconds, seconds_since(t));
  }
  double jq_replay = 1e9;
  for (int i = 0; i < kRounds; ++i) jq_replay = std::min(jq_replay, time_jq(retained));
  std::printf("replay of the full buffer: %zu events, %.1f MiB of records\n", events.size(),
              static_cast<double>(std::ifstream(retained, std::ios::ate | std::ios::binary).tellg()) / (1 << 20));
  std::printf("  agentChat/events round trip %.1f ms (best of %d)\n", replay_seconds * 1000, kRounds);
  std::printf("  jq -c . on the same records %.1f ms (best of %d)\n", jq_replay * 1000, kRounds);
  std::printf("  ratio jq/daemon             %.2fx (target > 1x)\n", jq_replay / replay_seconds);

  client.call("agentChat/release", {{"runId", run_id}});
  return 0;
}
