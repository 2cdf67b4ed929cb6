// The stand-in for the cloud relay (tests/fixtures/cloud_relay): a Node
// WebSocket server on 127.0.0.1, driven by JSON commands on its standard
// input and reporting JSON events on its standard output.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/test_client.h"

namespace qm::test {

// Where the Node peers of tests/node are installed (scripts/install-deps).
inline std::string test_node_modules() {
#ifdef QM_TEST_NODE_MODULES
  return QM_TEST_NODE_MODULES;
#else
  return "/opt/quillmoret-test-node/node_modules";
#endif
}

// A reader thread turns each JSON line of the child's stdout into an entry of events_ and wakes
// the waiting methods, all under lock_. Events are kept for the object's life, so a wait also
// finds those that came earlier; to see only the effects of a command, take event_count() before
// it and pass that as `from`.
class RelayStandIn {
 public:
  // ws on 127.0.0.1, or wss with the given certificate stem (stem.crt, stem.key).
  explicit RelayStandIn(const std::string& tls_stem = "") {
    std::vector<std::string> argv = {"/usr/bin/env", "node",
                                     std::string(QM_SOURCE_DIR) + "/tests/fixtures/cloud_relay/relay_stand_in.js"};
    if (!tls_stem.empty()) argv.insert(argv.end(), {"--cert", tls_stem + ".crt", "--key", tls_stem + ".key"});
    child_ = ChildProcess::spawn(argv, environment_with({{"NODE_PATH", test_node_modules()}}), true);
    // The reader must run before the wait below, since it alone fills events_. If no listening
    // event comes, port_ stays empty.
    reader_ = std::thread([this] { read_events(); });
    // Generous: node starts slowly on a loaded machine.
    auto listening = wait_for([](const Json& e) { return e["ev"] == "listening"; }, std::chrono::seconds(60));
    if (listening) port_ = std::to_string((*listening)["port"].get<int>());
  }
  ~RelayStandIn() {
    child_.close_stdin();
    // Killing the child closes its end of stdout, which ends the reader's blocking read; without
    // that the join below could hang.
    child_.kill(SIGKILL);
    child_.wait(std::chrono::seconds(20));
    if (reader_.joinable()) reader_.join();
  }

  const std::string& port() const { return port_; }
  std::string ws_url() const { return "ws://127.0.0.1:" + port_ + "/relay"; }

  void command(const Json& cmd) {
    // The newline ends the command. write_lock_ keeps commands from several threads apart and is
    // separate from lock_, so sending does not hold up the reader.
    const std::string line = cmd.dump() + "\n";
    std::lock_guard<std::mutex> lock(write_lock_);
    (void)!::write(child_.stdin_fd(), line.data(), line.size());
  }

  // The first event from index `from` on that matches; waits up to `limit`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(30), size_t from = 0) {
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<Json> found;
    // `match` runs with lock_ held, so it must not call events() or event_count(), which would
    // deadlock. Every wake-up scans again from `from`.
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      // Tested after the scan, so an event that arrived before the child's output ended is still
      // found; otherwise the wait stops early with nothing.
      return ended_;
    });
    return found;
  }
  // True once `n` events match.
  bool wait_count(const std::function<bool(const Json&)>& match, size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, limit, [&] {
      size_t count = 0;
      for (const Json& e : events_) count += match(e);
      return count >= n || ended_;
    }) && !ended_;
  }
  std::optional<Json> wait_event(const std::string& name, int conn = 0, size_t from = 0) {
    // A conn of 0 accepts any connection. An event without "conn" reads as 0 and so fails to match
    // a specific one.
    return wait_for([&](const Json& e) { return e["ev"] == name && (conn == 0 || e.value("conn", 0) == conn); },
                    std::chrono::seconds(30), from);
  }
  std::vector<Json> events() {
    std::lock_guard<std::mutex> lock(lock_);
    return events_;
  }
  size_t event_count() {
    std::lock_guard<std::mutex> lock(lock_);
    return events_.size();
  }

 private:
  void read_events() {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // One read may hold several lines or part of one: after {"ev":"a"}\n{"e the first line
      // becomes an event and {"e waits in pending for the rest.
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        auto parsed = parse_json_strict(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        // Lines that are not JSON are skipped.
        if (!parsed) continue;
        std::lock_guard<std::mutex> lock(lock_);
        events_.push_back(std::move(*parsed));
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(lock_);
    // Set under lock_ so that a waiter cannot miss it between testing its condition and going to
    // sleep.
    ended_ = true;
    changed_.notify_all();
  }

  ChildProcess child_;
  std::thread reader_;
  std::string port_;
  std::mutex write_lock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  bool ended_ = false;
};

}  // namespace qm::test
