// Test client for end-to-end tests: speaks frames and the handshake over a
// Unix socket (or any pair of descriptors), sends requests and collects
// notifications that arrive while it waits for responses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "wire/handshake.h"
#include "base/json.h"

namespace qm::test {

class TestClient {
 public:
  TestClient() = default;
  // Adopts descriptors (the same for a socket; two for pipes).
  TestClient(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  TestClient(TestClient&& other) noexcept;

  // Connects to a Unix socket; false when nobody listens.
  bool connect(const std::string& socket_path);
  // Sends the hello and reads the ack; gives the ack or nullopt.
  std::optional<Json> hello(const std::string& client_id,
                            std::optional<ChannelRole> role = std::nullopt);
  // connect + hello.
  static TestClient open(const std::string& socket_path, const std::string& client_id,
                         std::optional<ChannelRole> role = std::nullopt);

  bool send_raw(const std::string& payload);
  bool send_bytes(const std::string& bytes);  // unframed
  // Sends a request with the next id and returns that id.
  uint64_t send_request(const std::string& method, const Json& params = Json::object());
  bool send_notification(const std::string& method, const Json& params = Json::object());
  // Sends a request and waits for its response (other frames are kept).
  std::optional<Json> call(const std::string& method, const Json& params = Json::object(),
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<Json> wait_response(uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The response frame's payload as the server wrote it (member order kept).
  std::optional<std::string> call_text(const std::string& method, const Json& params = Json::object(),
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for a notification of that method (earlier ones are kept too).
  std::optional<Json> wait_notification(const std::string& method,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads any one frame, parsed; nullopt on timeout or close.
  std::optional<Json> read_message(std::chrono::milliseconds timeout);
  // True when the peer closed the connection within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout);

  std::vector<Json> take_notifications(const std::string& method);
  const std::deque<Json>& pending() const { return pending_; }
  int fd() const { return read_fd_; }
  void close();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  uint64_t next_id_ = 1;
  std::deque<Json> pending_;
  std::string buffer_;
  bool read_more(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> next_frame(std::chrono::steady_clock::time_point deadline);
  // The payload of the response to `id`; other frames are kept in pending_.
  std::optional<std::string> next_response_frame(uint64_t id, std::chrono::steady_clock::time_point deadline);
};

// A private temporary folder, removed at the end of the test.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qmt");
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process of the test, ended (by pid) when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Starts argv with the given environment (a complete list of NAME=value).
  // stdin/stdout are pipes when `pipes` is true; stderr goes to `stderr_path`
  // when given.
  static ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            bool pipes = false, const std::string& stderr_path = "");
  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  void close_stdin();
  // Waits for exit; gives the status (exit code, or 128+signal) or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int sig);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  bool reaped_ = false;
};

// The path of the built program.
std::string binary_path();
// A minimal environment for the program under test with HOME set.
std::vector<std::string> test_environment(const std::string& home,
                                          const std::vector<std::string>& extra = {});

// A daemon of the built program, started in a temporary HOME on a short
// socket path, ended when the object goes away.
class TestDaemon {
 public:
  // `command_prefix` runs before the program (e.g. a private network
  // namespace); it must end by executing the rest of its arguments.
  explicit TestDaemon(const std::vector<std::string>& extra_env = {},
                      const std::vector<std::string>& command_prefix = {});
  ~TestDaemon();
  const std::string& home() const { return home_.path(); }
  const std::string& socket_path() const { return socket_path_; }
  std::string log_path() const;
  std::string read_log() const;
  bool ready() const { return ready_; }
  TestClient client(const std::string& client_id = "test-client",
                    std::optional<ChannelRole> role = std::nullopt) const;
  ChildProcess& process() { return process_; }

 private:
  TempDir home_;
  std::string socket_path_;
  ChildProcess process_;
  bool ready_ = false;
};

// Reads a whole file (empty when missing).
std::string slurp(const std::string& path);
// Waits until `predicate` holds, polling every 10 ms.
template <typename F>
bool eventually(F predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qm::test

#include <thread>
template <typename F>
bool qm::test::eventually(F predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}
