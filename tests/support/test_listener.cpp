/*
 * Runs a server inside the test process and captures what is written to standard error. The
 * listener wires up state, registry and tokens, binds a socket in its own temporary folder and
 * starts a thread that hands accepted sockets to the connection code. That thread and the
 * connections' end hook share a locked count, which teardown waits on to reach zero. The log
 * capture points descriptor 2 at a file, which its queries reread on every call.
 */
#include "support/test_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dispatch/server_state.h"
#include "main/notifications.h"

namespace qm::test {

LogCapture::LogCapture() : dir_("qmlog"), path_(dir_.file("stderr.log")) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // This copy is what the destructor puts back; close-on-exec keeps it out of programs started
  // meanwhile.
  saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

LogCapture::~LogCapture() {
  if (saved_stderr_ < 0) return;
  ::dup2(saved_stderr_, STDERR_FILENO);
  ::close(saved_stderr_);
  // Sanitizer reports land here too; they must not stay hidden in the file.
  const std::string captured = text();
  // Standard error is already restored, so the text reaches the real one; dir_ still exists
  // because members are destroyed after this body.
  if (::testing::Test::HasFailure() || captured.find("Sanitizer") != std::string::npos) {
    std::fprintf(stderr, "--- captured log ---\n%s", captured.c_str());
  }
}

std::string LogCapture::text() const { return slurp(path_); }

bool LogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

size_t LogCapture::count(std::string_view needle) const {
  const std::string all = text();
  size_t n = 0;
  // Steps past the whole match, so matches do not overlap: "aa" in "aaaa" counts 2. The needle
  // must not be empty, or the search would not advance.
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
  return n;
}

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  return eventually([&] { return contains(needle); }, timeout);
}

TestListener::TestListener(ConnectionTestHooks hooks) : dir_("qml"), socket_path_(dir_.file("s.sock")) {
  // As in the daemon: a write to a closed peer fails instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  // Captured by value instead of through `this`, so a connection that outlives a timed-out
  // teardown still has a valid count. The user's hook runs before the decrement, so waiting for
  // zero covers it too.
  auto live = live_;
  auto user_end = std::move(hooks.on_connection_end);
  hooks.on_connection_end = [live, user_end] {
    if (user_end) user_end();
    std::lock_guard<std::mutex> guard(live->lock);
    --live->count;
    live->changed.notify_all();
  };
  services_.state = new_server_state();
  services_.clients = new_client_registry();
  services_.tokens.reset(new_session_token_registry());
  services_.test_hooks = std::make_shared<const ConnectionTestHooks>(std::move(hooks));
  install_notification_sinks(*services_.state, daemon_notification_sinks(services_.clients, services_.state));

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0) {
    ADD_FAILURE() << "test listener cannot listen on " << socket_path_ << ": " << std::strerror(errno);
    return;
  }
  // Started last because the thread uses listen_fd_ and services_; after the early return it stays
  // unjoinable, which the destructor checks.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void TestListener::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      // Counted before the spawn: a short connection may run its end hook before the spawn
      // returns, which would wrap the unsigned count below zero.
      std::lock_guard<std::mutex> guard(live_->lock);
      ++live_->count;
    }
    if (!spawn_client_connection(fd, services_)) {
      std::lock_guard<std::mutex> guard(live_->lock);
      --live_->count;
    }
  }
}

TestListener::~TestListener() {
  stopping_ = true;
  // Joined first, so no connection is added while the queues are being closed and listen_fd_ is no
  // longer polled when it closes.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Closing the queues shuts the sockets down, which ends each connection.
  for (const std::string& id : services_.clients->client_ids()) {
    for (const auto& s : services_.clients->find_client_sinks(id)) s.sink.queue->close();
  }
  // A connection still in its handshake ends at the 5-second read timeout.
  if (!wait_live_connections(0, std::chrono::seconds(20))) {
    ADD_FAILURE() << live_connections() << " connection thread(s) still running at teardown";
  }
}

TestClient TestListener::client(const std::string& client_id, std::optional<ChannelRole> role) const {
  return TestClient::open(socket_path_, client_id, role);
}

size_t TestListener::live_connections() const {
  std::lock_guard<std::mutex> guard(live_->lock);
  return live_->count;
}

bool TestListener::wait_live_connections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(live_->lock);
  return live_->changed.wait_for(guard, timeout, [&] { return live_->count == count; });
}

bool TestListener::wait_registered(size_t count, std::chrono::milliseconds timeout) const {
  return eventually([&] { return services_.clients->size() == count; }, timeout);
}

}  // namespace qm::test
