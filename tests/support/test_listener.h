// An in-process server for tests: serves connections on a Unix socket with the
// real connection, queue, registry and notification code, so they are tested
// over a socket without the daemon's start-up around them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "main/client_registry.h"
#include "main/connection.h"
#include "support/test_client.h"

namespace qm::test {

// Sends the process's standard error (where log lines go) to a file while
// alive; shows what was captured when the test failed.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  bool contains(std::string_view needle) const;
  size_t count(std::string_view needle) const;
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  std::string path_;
  int saved_stderr_ = -1;
};

class TestListener {
 public:
  explicit TestListener(ConnectionTestHooks hooks = {});
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const ConnectionServices& services() const { return services_; }
  ClientRegistry& clients() const { return *services_.clients; }
  TestClient client(const std::string& client_id = "test-client",
                    std::optional<ChannelRole> role = std::nullopt) const;
  // Connection threads that have not ended yet.
  size_t live_connections() const;
  bool wait_live_connections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_registered(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Live {
    mutable std::mutex lock;
    std::condition_variable changed;
    size_t count = 0;
  };
  void accept_loop();

  TempDir dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  ConnectionServices services_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
};

}  // namespace qm::test
