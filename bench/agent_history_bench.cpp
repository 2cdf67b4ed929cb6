// agentSession/history over a 64 MiB transcript in 4 MiB windows (the
// handler, and the handler with its answer serialised, also with the
// allocator keeping freed memory) against coreutils
// `base64 -w 0` over the same file, in one run; prints the ratios. Then how
// long agentSession/stopTerminalFrontend and startTerminalFrontend hold the
// chat lock (each holds it for its whole call) for the stand-in agent on a
// real terminal.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "dispatch/method_families.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "file_timing.h"
#include "program_timing.h"
#include "support/test_client.h"

namespace {

using namespace qm;

constexpr const char* kTerminal = "0d6b0b52-3333-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kLaunch = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kSession = "0199a8f2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";
constexpr uint64_t kWindow = 4 * 1024 * 1024;

class Caller {
 public:
  explicit Caller(ServerState& state) : state_(state) {}
  RpcResult call(const std::string& method, const Json& params) {
    RpcRequest request{"2.0", 1, method, params};
    ClientContext context{"client-a", std::chrono::system_clock::now(), ChannelRole::kControl};
    RequestContext ctx{request, state_, tokens_, context, 1};
    return run_method_handler(find_method_row(method)->handler, ctx);
  }

 private:
  ServerState& state_;
  SessionTokenRegistry tokens_;
};

// Transcript-like lines: JSON records with text of mixed letters.
void write_transcript(const std::string& path, size_t bytes) {
  std::mt19937 random(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,";
  std::string text;
  text.reserve(bytes + 1024);
  while (text.size() < bytes) {
    std::string words(400, ' ');
    for (char& c : words) c = letters[random() % letters.size()];
    text += Json{{"type", "assistant"}, {"sessionId", kSession}, {"message", {{"content", words}}}}.dump() + "\n";
  }
  text.resize(bytes);
  std::ofstream(path, std::ios::binary) << text;
}

// Bytes read per second, sweeping the file window by window.
double history_throughput(Caller& caller, uint64_t size, bool serialise, int rounds) {
  const double ms = bench::median_ms(rounds, [&] {
    for (uint64_t offset = 0; offset < size;) {
      auto r = caller.call("agentSession/history", {{"terminalId", kTerminal}, {"launchId", kLaunch},
                                                    {"providerSessionId", kSession}, {"offset", offset},
                                                    {"maxBytes", kWindow}});
      if (!r.ok()) {
        std::fprintf(stderr, "history failed: %s\n", r.error().data.value_or("").c_str());
        std::exit(1);
      }
      if (serialise) (void)dump_json(r.value());
      offset = r.value()["nextOffset"].get<uint64_t>();
    }
  });
  return static_cast<double>(size) / (ms / 1000);
}

void history_against_base64(const std::string& folder) {
  const std::string root = folder + "/projects";
  ::mkdir(root.c_str(), 0700);
  const std::string path = root + "/transcript.jsonl";
  const uint64_t size = 64ull * 1024 * 1024;
  write_transcript(path, size);

  auto state = new_server_state();
  agent_session::SessionBinding b;
  b.owner_client_id = "client-a";
  b.terminal_id = kTerminal;
  b.launch_id = kLaunch;
  b.provider = "claude";
  b.provider_session_id = kSession;
  b.history_path = path;
  b.history_root_path = root;
  state->agents->bindings.emplace(kTerminal, b);
  Caller caller(*state);
  history_throughput(caller, size, false, 1);  // page cache warm
  const double handler = history_throughput(caller, size, false, 7);
  const double answered = history_throughput(caller, size, true, 7);
  // The same with the allocator keeping freed blocks of these sizes for
  // reuse: on a host where touching fresh pages is dear, that is where the
  // serialised answer spends its time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  history_throughput(caller, size, true, 1);
  const double resident = history_throughput(caller, size, true, 7);
  const double base64_us =
      bench::median_run_us({"/bin/sh", "-c", "base64 -w 0 \"$0\" > /dev/null", path}, {}, 7);
  const double base64 = static_cast<double>(size) / (base64_us / 1e6);
  const double mib = 1024.0 * 1024.0;
  std::printf("history 64 MiB in 4 MiB windows: handler %.0f MiB/s; with the answer serialised %.0f MiB/s "
              "(%.0f MiB/s with freed memory kept for reuse); base64 -w 0: %.0f MiB/s\n",
              handler / mib, answered / mib, resident / mib, base64 / mib);
  std::printf("ratio history/base64: handler %.2f, serialised %.2f, serialised with memory kept %.2f "
              "(target >= 1)\n",
              handler / base64, answered / base64, resident / base64);
}

std::string stand_in() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session_stand_ins/codex"; }

void frontend_hold_times(const std::string& folder) {
  const std::string work = folder + "/work";
  const std::string sessions = folder + "/.codex/sessions";
  ::mkdir(work.c_str(), 0700);
  ::mkdir((folder + "/.codex").c_str(), 0700);
  ::mkdir(sessions.c_str(), 0700);
  const std::string rollout = sessions + "/rollout.jsonl";
  std::ofstream(rollout) << Json{{"type", "session_meta"}, {"payload", {{"id", kSession}, {"cwd", work}}}}.dump()
                         << "\n";
  auto state = new_server_state();
  Caller caller(*state);
  auto created = caller.call("terminal/create", {{"cwd", work}});
  if (!created.ok()) return (void)std::printf("terminal/create failed\n");
  const std::string terminal = created.value()["terminalId"];
  const std::string line = stand_in() + " --hold " + rollout + "\n";
  caller.call("terminal/write", {{"terminalId", terminal}, {"data", encode_base64(line)}});
  const Json registration = {{"terminalId", terminal}, {"launchId", kLaunch}, {"provider", "codex"},
                             {"providerSessionId", kSession}, {"cwd", work}, {"historyPath", rollout},
                             {"historyRootPath", sessions}};
  const bool registered = test::eventually(
      [&] {
        auto r = caller.call("agentSession/register", registration);
        return r.ok() && r.value()["terminalProcessName"] == "codex";
      },
      std::chrono::seconds(30));
  if (!registered) return (void)std::printf("the stand-in agent did not start\n");
  const Json ids = {{"terminalId", terminal}, {"launchId", kLaunch}, {"providerSessionId", kSession}};
  Json stop = ids;
  stop["resumeCommand"] = {stand_in(), "--hold", rollout, "resume", kSession};
  std::vector<double> stops, starts;
  int confirmed = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto stopped = caller.call("agentSession/stopTerminalFrontend", stop);
    auto t1 = std::chrono::steady_clock::now();
    if (!stopped.ok()) return (void)std::printf("stop failed: %s\n", stopped.error().data.value_or("").c_str());
    // The shell takes its foreground back on its own; the start waits for it.
    auto started = caller.call("agentSession/startTerminalFrontend", ids);
    auto t2 = std::chrono::steady_clock::now();
    if (!started.ok()) return (void)std::printf("start failed: %s\n", started.error().data.value_or("").c_str());
    if (started.value()["frontend"] == "terminal") ++confirmed;
    else caller.call("agentSession/discover", {{"terminalId", terminal}, {"launchId", kLaunch}, {"provider", "codex"},
                                               {"cwd", work}, {"historyRootPath", sessions}});
    stops.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    starts.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(stops.begin(), stops.end());
  std::sort(starts.begin(), starts.end());
  std::printf("chat lock held by stopTerminalFrontend: median %.0f ms (max %.0f); by startTerminalFrontend: "
              "median %.0f ms (max %.0f), %d of 5 confirmed in the call\n",
              stops[2], stops[4], starts[2], starts[4], confirmed);
  caller.call("terminal/close", {{"terminalId", terminal}});
}

}  // namespace

int main() {
  test::TempDir dir;
  char buffer[4096];
  const std::string folder = ::realpath(dir.path().c_str(), buffer);
  ::setenv("HOME", folder.c_str(), 1);
  ::unsetenv("QUILLMORET_DAEMON_SOCKET_PATH");
  history_against_base64(folder);
  frontend_hold_times(folder);
  return 0;
}
