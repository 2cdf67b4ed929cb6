// One desktop-driver tool call (call_cua_driver: the command line, the
// argument object on stdin, the runner with its output capture and 30 s
// deadline, the reply parsed) against the stand-in driver of
// tests/fixtures/computer/cua-driver, versus the floor: starting the same
// stand-in with the same arguments and stdin and reaping it in a bare
// spawn, write, read and wait loop. The two sides alternate; 80 runs each;
// prints the medians and the ratio.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/process.h"
#include "computer_host/backend/helper_process.h"
#include "computer_host/native/desktop_driver.h"
#include "computer_host/native/native_session.h"

using namespace qm;
using namespace qm::computer;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 80;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor: the same program, argv, environment and stdin, its output read
// to the end, then reaped with a blocking wait.
bool bare_run(const HelperCommand& command, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  SpawnSpec spec;
  spec.program = command.program;
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.env = command.env;
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  int error = 0;
  auto pid = spawn_process(spec, &error);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) return false;
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  char buf[4096];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/qmnb-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string driver = std::string(QM_SOURCE_DIR) + "/tests/fixtures/computer/cua-driver";
  const std::string socket = driver_socket_path(dir);
  std::ofstream(socket).flush();  // the stand-in answers while its socket exists
  const Json args = {{"max_image_dimension", 1600}};
  Json sent = args;
  sent["session"] = "bench";
  const HelperCommand command = driver_call_command(driver, socket, "get_desktop_state", std::nullopt);

  std::vector<double> layer, floor;
  for (int i = 0; i < kRuns; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool layer_first = i % 2 == 0;
      const bool run_layer = (side == 0) == layer_first;
      const auto start = SteadyClock::now();
      bool ok = false;
      if (run_layer) {
        ok = call_cua_driver(driver, socket, "bench", "get_desktop_state", args, std::nullopt).index() == 0;
      } else {
        ok = bare_run(command, dump_json(sent));
      }
      const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      if (!ok) {
        std::fprintf(stderr, "run failed\n");
        return 1;
      }
      (run_layer ? layer : floor).push_back(ms);
    }
    // The stand-in's log grows with every run; keep it small.
    std::filesystem::remove(dir + "/stand-in.log");
  }
  std::filesystem::remove_all(dir);
  const double a = median(layer), b = median(floor);
  std::printf("call_cua_driver (stand-in driver): median %.2f ms over %d runs\n", a, kRuns);
  std::printf("bare spawn, write, read, wait of the same stand-in (floor): median %.2f ms over %d runs\n", b, kRuns);
  std::printf("ratio %.3fx (target at most 1.2x)\n", a / b);
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("load average: %s\n", line.c_str());
  return 0;
}
