// Publishing a 20 MiB folder of 500 files with `dev artifact publish`
// (collect, base64, JSON, send to a scripted daemon) against `tar czf` of the
// same folder, in one run; prints the times, their ratio and the publish's
// peak memory against the request it sent.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/json.h"
#include "base/process.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace {

namespace fs = std::filesystem;
using qm::Json;

struct Run {
  double seconds = -1;
  long peak_kib = 0;
};

Run run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  qm::SpawnSpec spec;
  spec.program = argv.front();
  spec.argv = argv;
  spec.env = env;
  spec.search_path = "/usr/local/bin:/usr/bin:/bin";
  Run run;
  const auto start = std::chrono::steady_clock::now();
  int error = 0;
  auto pid = qm::spawn_process(spec, &error);
  if (!pid) return run;
  int status = 0;
  struct rusage usage {};
  ::wait4(*pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  return run;
}

}  // namespace

int main() {
  qm::test::TempDir dir("qmab");
  const std::string site = dir.file("site");
  fs::create_directories(site);
  // 500 files of 41,943 bytes (20 MiB in all) of incompressible bytes, in
  // 25 folders.
  std::mt19937_64 rng(42);
  const size_t per_file = 20971520 / 500;
  for (int i = 0; i < 500; ++i) {
    const std::string folder = site + "/d" + std::to_string(i % 25);
    fs::create_directories(folder);
    std::string bytes(per_file, '\0');
    for (size_t b = 0; b + 8 <= bytes.size(); b += 8) {
      uint64_t v = rng();
      std::memcpy(&bytes[b], &v, 8);
    }
    std::ofstream(folder + "/f" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
  }

  // The app's side only keeps the request: its size is taken after the timed
  // run, so serialising it again is not counted as the publish's time.
  std::mutex kept_lock;
  Json kept;
  qm::test::FakeDaemon daemon(dir.file("d.sock"), [&](const Json& request) -> std::vector<Json> {
    if (request.value("method", "") == "terminal.control") {
      std::lock_guard<std::mutex> lock(kept_lock);
      kept = request;
    }
    return {{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"id", "art-1"}}}}};
  });
  const std::string dev = dir.file("dev");
  fs::create_symlink(QM_BINARY_PATH, dev);
  const std::vector<std::string> env = {"HOME=" + dir.path(), "PATH=/usr/bin:/bin",
                                        "QUILLMORET_SOCKET_PATH=" + daemon.socket_path(),
                                        "QUILLMORET_TERMINAL_ID=t1", "QUILLMORET_RUNNING_TESTS=1"};
  const Run publish = run_child({dev, "artifact", "publish", site, "--no-open"}, env);
  const Run tar = run_child({"/bin/tar", "czf", dir.file("site.tgz"), "-C", site, "."}, env);
  size_t request_bytes = 0;
  {
    std::lock_guard<std::mutex> lock(kept_lock);
    if (!kept.is_null()) request_bytes = qm::dump_json(kept).size();
  }
  if (publish.seconds < 0 || tar.seconds < 0 || request_bytes == 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const double payload_mib = 20.0;
  std::printf("publish 500 files, 20 MiB: %.3f s; tar czf: %.3f s; ratio %.2f (target <= 0.5)\n", publish.seconds,
              tar.seconds, publish.seconds / tar.seconds);
  std::printf("request sent: %.1f MiB; publish peak RSS: %.1f MiB = %.2fx the 20 MiB payload, %.2fx the request "
              "(target <= 3x the payload)\n",
              request_bytes / 1048576.0, publish.peak_kib / 1024.0, publish.peak_kib / 1024.0 / payload_mib,
              publish.peak_kib / 1024.0 / (request_bytes / 1048576.0));
  return 0;
}
