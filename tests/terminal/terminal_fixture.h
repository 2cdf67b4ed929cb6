// Runs terminal methods the way the router does, on a fresh ServerState whose
// sinks record every notification, with real shells on real pseudo-terminals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "dispatch/method_families.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "main/notifications.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::test {

struct RecordedNotification {
  std::string client_id;
  Json params;
};

// Sinks add notifications while a test reads or waits. Each method that touches shared data takes
// lock_ itself, and the mutex is not recursive, so none of them may be called with it already
// held.
class SinkRecorder {
 public:
  void add_output(const std::string& client, const Json& params) { add(outputs_, client, params); }
  void add_exit(const std::string& client, const Json& params) { add(exits_, client, params); }

  std::vector<RecordedNotification> outputs(const std::string& terminal_id) { return filter(outputs_, terminal_id); }
  // All output of a terminal seen so far, decoded.
  std::string output_text(const std::string& terminal_id) {
    std::string text;
    // Chunks are joined in order of arrival, so a needle split across two notifications is still
    // found.
    for (const auto& n : outputs(terminal_id)) text += *decode_base64(n.params["data"].get<std::string>());
    return text;
  }
  // Waits until the terminal's output holds `needle`.
  bool wait_output(const std::string& terminal_id, const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return wait([&] { return output_text(terminal_id).find(needle) != std::string::npos; }, timeout);
  }
  std::optional<RecordedNotification> wait_exit(const std::string& terminal_id,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::optional<RecordedNotification> found;
    wait(
        [&] {
          auto all = filter(exits_, terminal_id);
          // Exits are kept for the life of the recorder, so waiting for a terminal that has
          // already exited returns at once with its first exit.
          if (!all.empty()) found = all.front();
          return found.has_value();
        },
        timeout);
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<RecordedNotification> outputs_;
  std::vector<RecordedNotification> exits_;

  void add(std::vector<RecordedNotification>& list, const std::string& client, const Json& params) {
    std::lock_guard<std::mutex> guard(lock_);
    list.push_back({client, params});
    ++version_;
    changed_.notify_all();
  }
  std::vector<RecordedNotification> filter(const std::vector<RecordedNotification>& list, const std::string& id) {
    // The list is a member passed by reference, so it is read under the lock, and the matches are
    // copied out so that callers can walk them while sinks add more.
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<RecordedNotification> out;
    for (const auto& n : list) {
      if (n.params.value("terminalId", "") == id) out.push_back(n);
    }
    return out;
  }
  template <typename F>
  bool wait(F done, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a steady stream of notifications cannot stretch the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The version is read before the first look at the data. A notification landing between that
    // look and the wait makes version_ differ from seen, so the wait ends at once instead of
    // missing it.
    uint64_t seen = version();
    while (!done()) {
      // The lock is taken only after done() has returned, because done() locks through filter().
      // It is released again at the end of each round, before the next done().
      std::unique_lock<std::mutex> guard(lock_);
      // Only a notification that came after the last look can change the answer.
      if (!changed_.wait_until(guard, deadline, [&] { return version_ != seen; })) {
        guard.unlock();
        return done();
      }
      seen = version_;
    }
    return true;
  }
  uint64_t version() {
    std::lock_guard<std::mutex> guard(lock_);
    return version_;
  }
  // Counts outputs and exits together and changes only under lock_.
  uint64_t version_ = 0;
};

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() : home_env_("HOME", home_.path()), socket_env_("QUILLMORET_DAEMON_SOCKET_PATH", std::nullopt) {}

  void SetUp() override {
    state_ = new_server_state();
    state_->agents->execution_context_id = "remote:test-context";
    // The sinks capture their own shared pointer, not the fixture, because recorder_ is declared
    // last and so is destroyed before state_, which holds the sinks.
    auto recorder = recorder_;
    state_->terminals->set_output_sink([recorder](const std::string& client, const std::string& terminal_id,
                                                  uint64_t sequence, std::string_view bytes) {
      recorder->add_output(client, terminal_output_params(terminal_id, sequence, bytes));
      return size_t{1};
    });
    state_->terminals->set_exit_sink([recorder](const std::string& client, const Json& params) {
      recorder->add_exit(client, params);
      return size_t{1};
    });
  }

  void TearDown() override {
    // Every shell this test started ends with it.
    std::vector<std::string> ids;
    {
      // Closing takes terminals out of the map, so the ids are copied first and the lock is let go
      // before the handlers run.
      auto registry = state_->terminals->lock();
      for (const auto& [id, t] : registry->terminals) ids.push_back(id);
    }
    for (const auto& id : ids) call("terminal/close", {{"terminalId", id}});
    // All terminals are closed before the first wait, so the shells end side by side. A terminal
    // that had exited earlier costs no time here.
    for (const auto& id : ids) recorder_->wait_exit(id, std::chrono::seconds(10));
  }

  RpcResult call(const std::string& method, const Json& params = Json::object(),
                 const std::string& client_id = "client-a") {
    RpcRequest request{"2.0", 1, method, params};
    ClientContext client{client_id, std::chrono::system_clock::now(), ChannelRole::kControl};
    RequestContext ctx{request, *state_, tokens_, client, 1};
    // The handler is looked up by name in the method table, so a test exercises the registered
    // row. An unknown name marks the test failed and still returns an error result, which lets the
    // caller carry on.
    for (const auto& row : terminal_methods()) {
      if (row.name == method) return run_method_handler(row.handler, ctx);
    }
    ADD_FAILURE() << "no handler for " << method;
    return RpcResult::failure(-1, "no handler");
  }

  void notify_write(const Json& params) {
    // A request without an id is a notification: there is no result to return, so a test can see
    // its effect only in the terminal's output or on standard error.
    RpcRequest request{"2.0", std::nullopt, "terminal/write", params};
    ClientContext client{"client-a", std::chrono::system_clock::now(), ChannelRole::kControl};
    RequestContext ctx{request, *state_, tokens_, client, 1};
    find_method_row("terminal/write")->notification(ctx);
  }

  // Creates a terminal and gives its id (fails the test otherwise).
  std::string create(Json params = Json::object(), const std::string& client_id = "client-a") {
    RpcResult r = call("terminal/create", params, client_id);
    // EXPECT is used because ASSERT cannot return from a function that has a value. After a
    // failure the test goes on with an empty id.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message + ": " + r.error().data.value_or(""));
    return r.ok() ? r.value()["terminalId"].get<std::string>() : std::string();
  }

  RpcResult type(const std::string& id, const std::string& text, std::optional<uint64_t> seq = std::nullopt,
                 const std::string& client_id = "client-a") {
    Json params = {{"terminalId", id}, {"data", encode_base64(text)}};
    // Without a sequence number the key is left out altogether. The text is sent as it stands, so
    // a command needs its own newline to run.
    if (seq) params["inputSeq"] = *seq;
    return call("terminal/write", params, client_id);
  }

  // Order matters: home_ must exist before home_env_ takes its path, and reverse destruction drops
  // the state first, then restores the environment, then removes the folder.
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv socket_env_;
  std::shared_ptr<ServerState> state_;
  SessionTokenRegistry tokens_;
  std::shared_ptr<SinkRecorder> recorder_ = std::make_shared<SinkRecorder>();
};

}  // namespace qm::test
