// A real daemon, a test client playing the app on a control connection with
// one terminal, and `dev` run as that terminal's program would run it: the
// harness answers the control request the app is sent and collects what
// `dev` printed.
#pragma once

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {

class DevAppHarness {
 public:
  explicit DevAppHarness(const std::vector<std::string>& daemon_env = {}) : daemon_(daemon_env) {
    if (!daemon_.ready()) return;
    if (::symlink(binary_path().c_str(), dev_path().c_str()) != 0) return;
    app_ = std::make_unique<TestClient>(daemon_.client("app-1"));
    auto created = app_->call("terminal/create", {{"shell", "/bin/sh"}});
    if (created && created->contains("result")) terminal_id_ = (*created)["result"]["terminalId"];
  }
  bool ready() const { return app_ && !terminal_id_.empty(); }

  struct DevRun {
    int status = -1;
    std::string out;
    std::string err;
    std::optional<Json> control;  // the notification the app was sent
  };

  // Runs `dev words` in `cwd` with the terminal's identity (plus `extra_env`,
  // which may override it) and `input` on stdin. Unless `answer` is null,
  // waits for the app's `method` notification and answers it with `answer`
  // ({"ok":…, "result"|"error":…}) through `result_method`.
  DevRun run(const std::vector<std::string>& words, const Json& answer, const std::vector<std::string>& extra_env = {},
             const std::string& input = "", const std::string& method = "terminal/control",
             const std::string& result_method = "terminal/controlResult") {
    std::vector<std::string> argv{dev_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + daemon_.socket_path(),
                                    "QUILLMORET_TERMINAL_ID=" + terminal_id_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env = test_environment(daemon_.home(), env);
    // A later NAME= replaces an earlier one.
    std::vector<std::string> unique;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
      const std::string name = it->substr(0, it->find('=') + 1);
      bool seen = false;
      for (const auto& u : unique) seen = seen || u.rfind(name, 0) == 0;
      if (!seen) unique.push_back(*it);
    }
    env.assign(unique.rbegin(), unique.rend());
    const std::string err_path = scratch_.file("err" + std::to_string(++runs_));
    ChildProcess child = ChildProcess::spawn(argv, env, true, err_path);
    if (!input.empty()) {
      ssize_t ignored = ::write(child.stdin_fd(), input.data(), input.size());
      (void)ignored;
    }
    child.close_stdin();
    DevRun result;
    if (!answer.is_null()) {
      result.control = app_->wait_notification(method, std::chrono::seconds(20));
      if (result.control) {
        Json reply = answer;
        reply["request_id"] = (*result.control)["params"]["request_id"];
        auto acked = app_->call(result_method, reply);
        EXPECT_TRUE(acked && acked->contains("result")) << (acked ? acked->dump() : "");
      }
    }
    result.out = read_until_eof(child.stdout_fd());
    result.status = child.wait(std::chrono::seconds(60)).value_or(-1);
    result.err = slurp(err_path);
    return result;
  }

  TestDaemon& daemon() { return daemon_; }
  TestClient& app() { return *app_; }
  const std::string& terminal_id() const { return terminal_id_; }
  std::string dev_path() const { return scratch_.file("dev"); }

 private:
  TestDaemon daemon_;
  TempDir scratch_{"qmdh"};
  int runs_ = 0;
  std::unique_ptr<TestClient> app_;
  std::string terminal_id_;
};

}  // namespace qm::test
