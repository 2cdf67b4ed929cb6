// agent/detect of 32 candidates against what a client would do without it:
// `bash -lic 'command -v NAME'` once per candidate. Both run in the same
// temporary HOME with a bash profile that adds a folder to PATH; the ratio
// is printed (goal: at most 0.25).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each call starts a fresh login, interactive bash, so the profile written by main is read again
// for every name. The name is joined into the command text unquoted, which holds for plain words
// such as bench-agent-7.
bool command_v(const std::string& home, const std::string& name) {
  // The PATH given here leaves out agents-bin, so a name is found only if bash reads the profile
  // and puts the folder in front.
  auto run = qm::test::run_program_once({"/bin/bash", "-lic", "command -v " + name},
                                        {"HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb"});
  return run.status == 0;
}

}  // namespace

int main() {
  qm::test::TestDaemon daemon;
  if (!daemon.ready()) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  const std::string home = daemon.home();
  std::filesystem::create_directories(home + "/agents-bin");
  // The stream is a temporary, closed at the end of the statement, so the profile is complete
  // before a shell reads it. $HOME and $PATH stay literal here and are expanded by bash.
  std::ofstream(home + "/.bash_profile") << "export PATH=\"$HOME/agents-bin:$PATH\"\n";
  std::vector<std::string> names;
  qm::Json candidates = qm::Json::array();
  for (int i = 0; i < 32; ++i) {
    std::string name = "bench-agent-" + std::to_string(i);
    // Even numbers get an executable and odd ones do not, so 16 of the 32 names should be found
    // and both sides are also timed on names that lead nowhere.
    if (i % 2 == 0) {
      std::string path = home + "/agents-bin/" + name;
      std::ofstream(path) << "#!/bin/sh\n";
      // A file made by ofstream has no execute permission, and a lookup of commands passes over
      // such files.
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    names.push_back(name);
    candidates.push_back({{"definitionId", name}, {"executables", {name}}});
  }
  qm::test::TestClient client = daemon.client("bench");

  constexpr int kRounds = 3;
  double detect_total = 0;
  double shell_total = 0;
  size_t found_by_detect = 0;
  size_t found_by_shell = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto answer = client.call("agent/detect", {{"cwd", home}, {"candidates", candidates}, {"shell", "/bin/bash"}},
                              std::chrono::seconds(120));
    detect_total += seconds_since(start);
    if (!answer || !(*answer)["result"].is_object()) {
      std::fprintf(stderr, "agent/detect failed\n");
      return 1;
    }
    found_by_detect = (*answer)["result"]["availableDefinitionIds"].size();

    start = Clock::now();
    // The count starts again in each round while the times add up, so the printed count is that of
    // the last round and not three times as high.
    found_by_shell = 0;
    for (const auto& name : names) found_by_shell += command_v(home, name) ? 1 : 0;
    shell_total += seconds_since(start);
  }
  const double detect_ms = detect_total / kRounds * 1000;
  const double shell_ms = shell_total / kRounds * 1000;
  std::printf("agent/detect, 32 candidates:            %8.1f ms (found %zu)\n", detect_ms, found_by_detect);
  std::printf("bash -lic 'command -v NAME' x 32:       %8.1f ms (found %zu)\n", shell_ms, found_by_shell);
  std::printf("ratio: %.3f (goal <= 0.25)\n", detect_ms / shell_ms);
  // The exit status tells whether both ways found the same number in the last round; a ratio above
  // the goal does not change it.
  return found_by_detect == found_by_shell ? 0 : 1;
}
