// Bridge calls and sync passes, each against its floor in the same run:
// - `cloud.sync.status` through `dev-rpc-stdio` from a live terminal of a
//   registered workspace against `ping` through the same forwarder
//   (target <= 1.2x);
// - a turn pass over 20 registered workspaces whose trees did not change
//   against the 20 captures alone (target <= 1.1x).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "cloud_bridge/enrolment.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/snapshot_transfer.h"
#include "cloud_bridge/sync_worker.h"
#include "support/test_client.h"
#include "program_timing.h"

using namespace qm;
using namespace qm::cloud_bridge;
using bench::median_of;
using bench::ms_since;
namespace fs = std::filesystem;

namespace {

// Runs two independent measurements, one after the other, and prints medians and a ratio for each.
// The first starts a daemon, registers a workspace, creates a terminal in its root, times two
// methods on an open connection, then times pairs of forwarder processes. The second uses no
// daemon: it builds the bridge state in this process, registers 20 trees, runs one pass, marks the
// mirrors as up to date, and times passes against bare captures on that same state. A failed setup
// in the first prints a line and returns, so the second still runs.
constexpr int kRuns = 60;
constexpr int kWorkspaces = 20;

// The number becomes the first eight hex digits, so distinct numbers give distinct ids: 100 gives
// 00000064-0000-4000-8000-0000000000c5. The text is 36 characters plus the terminator, which fits
// the buffer.
std::string uuid_for(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-0000000000c5", n);
  return buf;
}

// Makes 200 files of 1 KiB. The content depends only on the file index, from 'a' for 0 to 't' for
// 19, so directories and workspaces hold the same 20 contents. Each stream is a temporary that
// closes at the end of its statement, so the data is written before a capture reads it.
void fill_tree(const std::string& root) {
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(root + "/dir" + std::to_string(d));
    for (int f = 0; f < 20; ++f) {
      std::ofstream(root + "/dir" + std::to_string(d) + "/file" + std::to_string(f) + ".txt")
          << std::string(1024, static_cast<char>('a' + f));
    }
  }
}

// One run of the forwarder with one request: milliseconds, or -1.
double forwarder_run_ms(const std::vector<std::string>& env, const std::string& request, std::string* output) {
  CaptureSpec spec;
  spec.spawn.program = test::binary_path();
  spec.spawn.argv = {test::binary_path(), "dev-rpc-stdio"};
  spec.spawn.env = env;
  spec.input = request;
  spec.timeout = std::chrono::seconds(30);
  // The spec is complete before the clock starts, so the time covers the whole life of the process
  // but none of this preparation.
  const auto start = std::chrono::steady_clock::now();
  CaptureResult result = run_captured(spec);
  const double ms = ms_since(start);
  // The output is stored only on success; after -1 the caller's string still holds the text of an
  // earlier run.
  if (!result.ok()) return -1;
  *output = result.stdout_bytes;
  return ms;
}

void bench_sync_status() {
  test::TempDir files("qmsyncb");
  test::TestDaemon daemon({"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + files.path() + "/outbox"});
  if (!daemon.ready()) {
    std::printf("sync status: the daemon did not start\n");
    return;
  }
  // canonical needs a path that exists, so it resolves the temporary directory first and the new
  // part is appended after. The registration and the terminal then use the same path, free of
  // symbolic links above it.
  const std::string root = fs::canonical(files.path()).string() + "/work";
  fs::create_directories(root);
  test::TestClient mac = daemon.client("mac-bench", ChannelRole::kControl);
  auto registered = mac.call("cloud.bridge.register", {{"workspace_id", uuid_for(1)},
                                                        {"root", root},
                                                        {"token", std::string(32, 't')},
                                                        {"device", "Bench"}});
  const std::string terminal_id = "7e000000-0000-4000-8000-0000000000b1";
  auto created = mac.call("terminal/create", {{"terminalId", terminal_id}, {"cwd", root}});
  if (!registered || !registered->contains("result") || !created || !created->contains("result")) {
    std::printf("sync status: registration or terminal failed\n");
    return;
  }
  {
    // On an open connection, without the forwarder's process start.
    test::TestClient agent = daemon.client("agent");
    // Over a plain connection the terminal must be named in the parameters; the forwarder runs
    // further down get it from their environment instead.
    const Json call = {{"action", "coordination"}, {"method", "cloud.sync.status"}, {"terminal_id", terminal_id}};
    auto per_call = [&](const std::string& method, const Json& params) {
      std::vector<double> times;
      for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        agent.call(method, params);
        times.push_back(ms_since(start));
      }
      return median_of(times);
    };
    const double info = per_call("session/info", Json::object());
    const double bridge = per_call("cloud.bridge.call", call);
    std::printf("on one connection: cloud.bridge.call %.3f ms, session/info %.3f ms\n", bridge, info);
  }
  // The request lines sent to the forwarder hold only an id and a method, so the socket and the
  // terminal have to come from these two variables.
  const std::vector<std::string> env = test::test_environment(
      daemon.home(), {"QUILLMORET_SOCKET_PATH=" + daemon.socket_path(), "QUILLMORET_TERMINAL_ID=" + terminal_id});
  // Alternated, so load on the machine weighs on both alike.
  std::string out;
  std::vector<double> pings, statuses;
  for (int i = 0; i < kRuns; ++i) {
    const double ping = forwarder_run_ms(env, R"({"id":1,"method":"ping"})", &out);
    const double status = forwarder_run_ms(env, R"({"id":1,"method":"cloud.sync.status"})", &out);
    // Both runs write to the same string and the status run comes second, so the search for ok
    // sees the status answer. The ping is judged only by whether its process succeeded.
    if (ping < 0 || status < 0 || out.find("\"ok\":true") == std::string::npos) {
      std::printf("sync status: a forwarder run failed: %s\n", out.c_str());
      return;
    }
    pings.push_back(ping);
    statuses.push_back(status);
  }
  const double ping = median_of(pings);
  const double status = median_of(statuses);
  std::printf("cloud.sync.status via dev-rpc-stdio: %.2f ms; ping via dev-rpc-stdio: %.2f ms; ratio %.2fx (target <= 1.2x)\n",
              status, ping, status / ping);
}

void bench_turn_pass() {
  test::TempDir files("qmsyncp");
  auto state = new_cloud_bridge_state(files.path() + "/bridge");
  size_t offers = 0;
  // Takes the place of a connected client: it counts the offer and answers with success at once,
  // so no network time enters the pass.
  state->forward_to_mac = [&offers](const std::string&, const Mirror&, const std::string&, const Json&, uint64_t) {
    ++offers;
    return RpcResult::success(Json::object());
  };
  std::vector<std::string> ids;
  for (int w = 0; w < kWorkspaces; ++w) {
    const std::string root = files.path() + "/ws" + std::to_string(w);
    fill_tree(root);
    MirrorRegistration registration{uuid_for(100 + w), fs::canonical(root).string(), "mac-" + std::to_string(w),
                                    "Bench", std::string(32, 't'), true, false};
    register_mirror(*state, registration);
    ids.push_back(registration.workspace_id);
  }
  // Every mirror has acknowledged the tree as it stands: the pass sends nothing.
  run_sync_pass(*state, SyncReason::kTurn);
  {
    // The inner braces release the lock before the timed passes begin.
    std::lock_guard<std::mutex> guard(state->records_lock);
    for (auto& [id, workspace] : state->records.workspaces) {
      for (auto& [client, mirror] : workspace.mirrors) mirror.acknowledged = workspace.latest;
    }
  }
  // Drops the offers of the setup pass, so the printed count covers the timed passes alone; 0
  // shows that they really had nothing to send.
  offers = 0;
  std::vector<double> passes, captures;
  for (int i = 0; i < 10; ++i) {
    auto start = std::chrono::steady_clock::now();
    run_sync_pass(*state, SyncReason::kTurn);
    passes.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    // Looks up and captures the same workspaces right after each pass, so both sides meet the same
    // trees and similar load. What the pass takes beyond this is its own work: 55 ms against 50 ms
    // prints 1.10x.
    for (const std::string& id : ids) capture_and_record_snapshot(*state, find_local_bridge(*state, id).value());
    captures.push_back(ms_since(start));
  }
  const double pass = median_of(passes);
  const double floor = median_of(captures);
  std::printf("turn pass over %d unchanged workspaces: %.2f ms; %d captures alone: %.2f ms; ratio %.2fx (target <= 1.1x); "
              "offers sent %zu\n",
              kWorkspaces, pass, kWorkspaces, floor, pass / floor, offers);
}

}  // namespace

int main() {
  bench_sync_status();
  bench_turn_pass();
  return 0;
}
