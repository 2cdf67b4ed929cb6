// Helpers for tests of the program's one-shot modes: running the built
// program to its end with given input, and a scripted daemon stand-in that
// answers the handshake and records what it is sent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace qm::test {

struct ProgramRun {
  std::optional<int> status;  // nullopt when it did not end in time
  std::string out;
  std::string err;
};

// Reads `fd` to its end (it stays open).
std::string read_until_eof(int fd);

// Runs argv (argv[0] is the path executed and the name the program sees) with
// `env`, writes `input` to its stdin and closes it, collects stdout and stderr.
ProgramRun run_program_once(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& input = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A listener on a Unix socket that speaks the transport handshake and answers
// each request frame with the frames `respond` gives (raw JSON values, so a
// test can send notifications or stray ids first). Connections are served one
// after another.
class FakeDaemon {
 public:
  using Responder = std::function<std::vector<Json>(const Json& request)>;
  // The default responder answers session/info with a version (so probes
  // pass) and everything else with {"echo": <method>}.
  explicit FakeDaemon(std::string socket_path, Responder respond = {}, std::optional<Json> ack = std::nullopt);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // Every request frame received so far (probe requests included).
  std::vector<Json> requests() const;
  // Hello frames received so far.
  std::vector<Json> hellos() const;

 private:
  void serve();
  std::string socket_path_;
  Responder respond_;
  Json ack_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<Json> requests_;
  std::vector<Json> hellos_;
  std::thread thread_;
};

// The pid in a daemon lock file ("pid=N version=...").
std::optional<pid_t> lock_file_pid(const std::string& lock_path);
// SIGKILLs `pid` when /proc/<pid>/exe is the built program; used to end a
// daemon that a mode under test started in the background.
void kill_program_process(pid_t pid);

}  // namespace qm::test
