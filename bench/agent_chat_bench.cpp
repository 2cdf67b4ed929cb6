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
          {"command", {"/usr/bin/python3", provider(), "sleep:1", "file:" + file, "wait"}},
          {"cwd", home}, {"environment", Json::object()}, {"stdin", ""}};
}

// Reads frames straight off the socket until `count` events arrived,
// looking only for the method name: the client must keep up with the
// daemon, or the daemon drops it as a slow consumer.
bool receive_events(TestClient& client, size_t count, Clock::time_point* first) {
  std::string buffer;
  size_t seen = 0;
  char chunk[1 << 16];
  while (seen < count) {
    ssize_t n = ::read(client.fd(), chunk, sizeof chunk);
    if (n <= 0) return false;
    if (buffer.empty() && seen == 0) *first = Clock::now();
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    while (buffer.size() - at >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
      const size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
      if (buffer.size() - at - 4 < len) break;
      std::string_view frame(buffer.data() + at + 4, len);
      if (frame.find("\"agentChat/event\"") != std::string_view::npos) ++seen;
      at += 4 + len;
    }
    buffer.erase(0, at);
  }
  return true;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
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
  auto started = client.call("agentChat/start", start_params(daemon.home(), lines));
  if (!started || !started->contains("result")) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  const std::string run_id = (*started)["result"]["runId"];
  // The provider waits a second before it writes, so the answer to the start
  // is read before the events begin.
  Clock::time_point start;
  if (!receive_events(client, kLines, &start)) {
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
    for (const auto& e : events) {
      if (e.contains("record")) out << dump_json(e["record"]) << "\n";
    }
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
