#include "computer_host/backend/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"

extern char** environ;

namespace qm::computer {

namespace {

using namespace std::chrono_literals;

constexpr size_t kStdoutLimit = 32 * 1024 * 1024;  // more than this is refused
constexpr size_t kFailureDetailBytes = 8192;

}  // namespace

std::vector<std::string> helper_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                            const std::vector<std::string>& remove) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& r : remove) dropped = dropped || name == r;
    for (const auto& [n, v] : set) dropped = dropped || name == n;
    if (!dropped) env.emplace_back(entry);
  }
  for (const auto& [n, v] : set) env.push_back(n + "=" + v);
  return env;
}

HelperOutcome run_helper_process(const HelperCommand& command, std::string_view input, uint64_t timeout_seconds) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {{}, "Could not start desktop dependency: " + os_error_text(errno)};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return {{}, "Could not start desktop dependency: " + os_error_text(e)};
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return {{}, "Could not start desktop dependency: " + os_error_text(e)};
  }
  SpawnSpec spec;
  spec.program = command.program;
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.env = command.env;
  spec.working_dir = command.working_dir;
  spec.stdin_fd = in_pipe[0];
  spec.stdout_fd = out_pipe[1];
  spec.stderr_fd = err_pipe[1];
  int spawn_errno = 0;
  auto pid = spawn_process(spec, &spawn_errno);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) ::close(fd);
    return {{}, "Could not start desktop dependency: " + os_error_text(spawn_errno)};
  }

  std::thread writer(write_git_stdin, in_pipe[1], std::string(input));
  auto out = std::async(std::launch::async, read_helper_stdout, out_pipe[0]);
  auto err = std::async(std::launch::async, read_helper_stderr, err_pipe[0]);

  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) break;
    if (r < 0 && errno != EINTR) {
      const std::string text = os_error_text(errno);
      writer.detach();
      return {{}, text};
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      // The threads end when the pipes do; nobody waits for them here.
      writer.detach();
      std::thread([o = std::move(out), e = std::move(err)]() mutable {
        o.wait();
        e.wait();
      }).detach();
      return {{}, "Desktop dependency timed out; the action's completion is unknown. Observe before retrying."};
    }
    std::this_thread::sleep_for(20ms);
  }
  writer.join();
  std::string stdout_bytes = out.get();
  std::string stderr_bytes = err.get();
  if (stdout_bytes.size() > kStdoutLimit) return {{}, "Desktop response exceeds 32 MiB"};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string detail =
        stderr_bytes.empty() ? stdout_bytes.substr(0, kFailureDetailBytes) : stderr_bytes;
    return {{}, "Desktop dependency failed: " + to_valid_utf8(detail)};
  }
  return {std::move(stdout_bytes), std::nullopt};
}

}  // namespace qm::computer
