// `dev browser get url` end to end (the program as `dev`, the staged sh
// script, the forwarder, the daemon, Chromium) against its floor: the same
// request line fed to the forwarder `browser-rpc-stdio` directly. Prints both
// medians and their ratio.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../bench/browser_bench.h"
#include "support/fake_daemon.h"

namespace {

using qm::Json;
using namespace qm::test;

// Returns an empty string when getcwd fails, which includes a path too long for the buffer.
std::string current_dir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  TestDaemon daemon({"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()});
  if (!daemon.ready()) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  TestClient client = daemon.client("bench-app");
  client.call("browser.policy.set", {{"unsandboxed_fallback", true}}, std::chrono::seconds(30));
  LoopbackHttpServer pages(std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser");
  TempDir links("qmdl");
  // One binary is run in two ways: through this link under the name `dev`, and by its own path as
  // the forwarder.
  const std::string dev = links.file("dev");
  if (::symlink(binary_path().c_str(), dev.c_str()) != 0) return 1;
  const std::vector<std::string> env = test_environment(
      daemon.home(), {"QUILLMORET_SOCKET_PATH=" + daemon.socket_path(), "QUILLMORET_SESSION_ID=bench-session"});

  // Opening and loading the page happen once, before any timing, so both sides ask about a page
  // that is already there. The wait command's own limit of 60 s is shorter than the 90 s given to
  // the process, so it can report its timeout itself.
  auto opened = run_program_once({dev, "browser", "open", pages.url("/dev-browser.html")}, env, "",
                                 std::chrono::seconds(150));
  auto loaded = run_program_once({dev, "browser", "wait", "load", "--timeout", "60000"}, env, "",
                                 std::chrono::seconds(90));
  int failures = 0;
  if (opened.status != 0 || loaded.status != 0) {
    std::fprintf(stderr, "cannot open the page: %s%s\n", opened.err.c_str(), loaded.err.c_str());
    failures = 1;
  }
  // The line the script sends for `get url` from this folder.
  const std::string line = R"({"id":"1","method":"browser.get.url","params":{"focus":false,)"
                           R"("caller_session_id":"bench-session","cwd":")" +
                           current_dir() + "\"}}\n";
  const std::string expected = pages.url("/dev-browser.html");
  // A run counts only if it exits with 0 and prints the page's address. Failures are added up
  // rather than ending the program, so the clean-up of the browser host below is still reached.
  auto script = [&] {
    auto r = run_program_once({dev, "browser", "get", "url"}, env);
    if (r.status != 0 || r.out.find(expected) == std::string::npos) ++failures;
  };
  auto floor = [&] {
    auto r = run_program_once({binary_path(), "browser-rpc-stdio"}, env, line);
    if (r.status != 0 || r.out.find(expected) == std::string::npos) ++failures;
  };
  // Skipped if the page did not open, as the medians would then time error paths.
  if (failures == 0) {
    auto [script_us, floor_us] = qm::bench::paired_medians_us(runs, script, floor);
    std::printf("dev browser get url  script %8.0f us  floor %8.0f us  ratio %.2f  (load %.2f)\n", script_us,
                floor_us, script_us / floor_us, qm::bench::load_average());
  }
  // The same with a PATH that lacks jq (the raw answer is printed): how much
  // of the figure above is jq's own start-up.
  TempDir tools("qmbt");
  const std::string bin = tools.file("bin");
  ::mkdir(bin.c_str(), 0700);
  // These links become the whole PATH of the second comparison. A tool the script needs must be
  // listed here, or the script will not find it; jq is left out on purpose.
  for (const char* tool : {"awk", "sed", "cat", "rm", "mktemp", "grep", "head", "date", "base64"}) {
    const std::string target = qm::bench::program_on_path(tool);
    if (::symlink(target.c_str(), (bin + "/" + tool).c_str()) != 0) ++failures;
  }
  std::vector<std::string> no_jq_env;
  // rfind with position 0 tests for a prefix: "PATH=/usr/bin" is replaced by the links' folder,
  // while "HOME=..." is copied as it is.
  for (const auto& e : env) no_jq_env.push_back(e.rfind("PATH=", 0) == 0 ? "PATH=" + bin : e);
  auto script_no_jq = [&] {
    auto r = run_program_once({dev, "browser", "get", "url"}, no_jq_env);
    if (r.status != 0 || r.out.find(expected) == std::string::npos) ++failures;
  };
  // failures still holds the count from the first comparison, so one bad run there also skips this
  // one.
  if (failures == 0) {
    auto [script_us, floor_us] = qm::bench::paired_medians_us(runs, script_no_jq, floor);
    std::printf("  without jq         script %8.0f us  floor %8.0f us  ratio %.2f  (load %.2f)\n", script_us,
                floor_us, script_us / floor_us, qm::bench::load_average());
  }

  // The browser host outlives the daemon: end it and its Chromium.
  const std::string host_socket = daemon.home() + "/.quillmoret/browser/browser-host.sock";
  // The host reports its own pid. If it does not answer, or gives no pid, there is nothing to end
  // here.
  if (auto status = browser_host_call(host_socket, "browser.hostStatus"); status && (*status)["result"].contains("pid")) {
    const pid_t host = (*status)["result"]["pid"].get<pid_t>();
    // Finds the host's direct children by their parent pid. They must be killed before the host,
    // because once it dies they get another parent and no longer match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp("/proc/" + name + "/stat");
      // The command name in parentheses may itself hold blanks or parentheses, so parsing starts
      // after the last one. In "812 (a (b)) S 700 ..." close + 2 points at S, and sscanf reads
      // state S and parent 700.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int parent = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) == 2 && parent == host) {
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      }
    }
    ::kill(host, SIGKILL);
  }
  if (failures) std::fprintf(stderr, "%d failed runs\n", failures);
  // One failed run is enough for exit status 1, even when medians were printed.
  return failures ? 1 : 0;
}
