// The cloud bridge's registry save and its cloud API client, each against
// its floor in the same run:
// - a save of 50 workspaces and 512 job routes against writing the same
//   bytes with write, fsync and rename (target <= 1.2x);
// - call_cloud_api against running the same curl command line with the same
//   configuration on its stdin (target <= 1.05x + 1 ms), both against the
//   stand-in API on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/process.h"
#include "cloud_bridge/cloud_api.h"
#include "cloud_bridge/registry.h"
#include "support/cloud_api_stand_in.h"
#include "support/test_client.h"
#include "file_timing.h"

using namespace qm;
using namespace qm::cloud_bridge;
using bench::median_ms;
using bench::write_fsync_rename;

namespace {

// Names the workspace in the API requests only; the records from fill() don't contain it.
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";

// The kind keeps the id families apart: 1 for workspaces, 2 for sessions, 3 for jobs. uuid_for(31,
// 2) gives 0000001f-0002-4000-8000-000000000000, 36 characters. A kind above 0xffff would widen
// its field and break the shape.
std::string uuid_for(unsigned n, unsigned kind) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4000-8000-000000000000", n, kind);
  return buf;
}

// Nothing here is random or read from a clock, so each run saves the same records.
Records fill() {
  Records records;
  for (unsigned w = 0; w < 50; ++w) {
    Workspace ws;
    ws.id = uuid_for(w, 1);
    ws.root = "/home/dev/src/project-" + std::to_string(w);
    ws.owner_client_id = "mac-" + std::to_string(w);
    ws.relay = Config{"https://cloud.example", std::string(48, 'r')};
    // Mirrors are keyed by client id, so the two must differ: workspace 7 gets mac-7, its owner,
    // and mac-8.
    for (int m = 0; m < 2; ++m) {
      Mirror mirror;
      mirror.client_id = "mac-" + std::to_string(w + m);
      mirror.device = "Studio " + std::to_string(m);
      mirror.token = std::string(64, 't');
      mirror.acknowledged = std::string(64, 'a');
      ws.mirrors[mirror.client_id] = mirror;
    }
    for (int s = 0; s < 3; ++s) {
      Session session;
      // Ten numbers are set aside per workspace, so workspace 4 has sessions 40 to 42 and no two
      // workspaces share one.
      session.id = uuid_for(w * 10 + s, 2);
      session.native_reference = Json{{"terminal_id", "t-" + std::to_string(s)}, {"cwd", ws.root}};
      session.epoch = 3;
      ws.sessions[session.id] = session;
    }
    records.workspaces[ws.id] = ws;
  }
  for (unsigned j = 0; j < 512; ++j) {
    JobRoute route;
    route.id = uuid_for(j, 3);
    // The 50 must match the workspace count above, so that each route points at a workspace that
    // exists: job 511 goes to workspace 11.
    route.workspace = uuid_for(j % 50, 1);
    route.client_id = "mac-1";
    route.origin = "terminal_id:t-" + std::to_string(j);
    route.body = Json{{"command", "make -j8 test"}, {"cwd", "/home/dev/src/project"}, {"env", {{"CI", "1"}}}};
    route.admission = route.body;
    route.created_at = 1750000000 + j;
    records.jobs[route.id] = route;
  }
  return records;
}

// curl with the client's command line and configuration, its output read to the end.
void run_curl_directly(const std::string& config) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of curl. With a copy of in[1] in the child, its
  // stdin would never reach end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  SpawnSpec spec;
  spec.program = "/usr/bin/curl";
  spec.argv = cloud_api_curl_arguments();
  spec.env = environment_with({});
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  int error = 0;
  auto pid = spawn_process(spec, &error);
  if (!pid) std::abort();
  ::close(in[0]);
  ::close(out[1]);
  // The configuration goes out in one write, and closing in[1] then marks its end. The parent's
  // copy of out[1] has to be closed by now too, or the read loop below would wait for an end of
  // file that never comes.
  if (::write(in[1], config.data(), config.size()) != static_cast<ssize_t>(config.size())) std::abort();
  ::close(in[1]);
  char buf[65536];
  // The output is thrown away, but it has to be drained so that curl can't block on a full pipe.
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(*pid, &status, 0);
}

}  // namespace

// SIGPIPE is ignored so that writing to a curl that has already exited returns an error to the
// caller's check and doesn't kill the bench.
int main() {
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir tmp("qmcbb");
  const std::string bridge = tmp.path() + "/cloud-bridge";
  const Records records = fill();
  const std::string bytes = write_bridge_records(records).value();
  const int rounds = 40;
  // A true result means an error. This first save is left untimed, so first-time setup stays out
  // of the median.
  if (save_bridge_records(bridge, records)) std::abort();
  const double save = median_ms(rounds, [&] {
    if (save_bridge_records(bridge, records)) std::abort();
  });
  const double save_floor = median_ms(rounds, [&] { write_fsync_rename(bridge + "/floor.json", bytes); });
  std::printf("registry of 50 workspaces and 512 routes (%zu bytes)\n", bytes.size());
  std::printf("save: %.3f ms   write+fsync+rename floor: %.3f ms   ratio %.2fx (target <= 1.2x)\n", save, save_floor,
              save / save_floor);
  std::fflush(stdout);

  test::CloudApiStandIn api;
  api.respond({{"status", 200}, {"body", R"({"host_id":"0123456789abcdef0123456789abcdef","sessions":[]})"}});
  const Config relay{api.origin(), "rt_0123456789abcdefghijklmnopqrstuvwxyz"};
  // Built once, outside the clock, so the floor pays only for the process and the request.
  const std::string config =
      cloud_api_curl_config(cloud_api_url(relay, kWorkspace, "state").value(), "GET", relay.runtime_token, Json())
          .value();
  const int calls = 30;
  const double floor = median_ms(calls, [&] { run_curl_directly(config); });
  // The timed loop below drops its results, so a failing call would pass for a fast one; this
  // probe stops the bench first.
  if (auto probe = call_cloud_api(relay, kWorkspace, "GET", "state", Json::object()); !probe.ok()) {
    std::printf("call_cloud_api failed: %s\n", probe.error().c_str());
    return 1;
  }
  const double call = median_ms(calls, [&] { call_cloud_api(relay, kWorkspace, "GET", "state", Json::object()); });
  // The allowance is part ratio, part constant: a floor of 10 ms permits 11.5 ms.
  std::printf("call_cloud_api: %.3f ms   same curl command line floor: %.3f ms   ratio %.3fx, %.3f ms over "
              "(target <= 1.05x + 1 ms, i.e. <= %.3f ms)\n",
              call, floor, call / floor, call - floor, floor * 1.05 + 1.0);
  return 0;
}
