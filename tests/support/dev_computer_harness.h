// `dev computer` as a terminal of a real daemon runs it: the daemon forwards
// computer.command to the stand-in host of tests/fixtures (canned answers,
// params recorded), and a test client playing the app owns the terminal and
// answers every terminal/control request it is sent.
#pragma once

#include <signal.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/computer_host_support.h"
#include "support/dev_app_harness.h"

namespace qm::test {

class DevComputerHarness {
 public:
  DevComputerHarness() {
    if (app_.ready()) host_ = start_fake_computer_host(home_, "0.9.61", "1", false);
  }
  ~DevComputerHarness() { host_.kill(SIGKILL); }
  bool ready() const { return app_.ready(); }

  // The host's answers ({"result": …} or {"error": {"message": …}}) to the
  // commands in turn, the last one repeated.
  void host_answers(const std::vector<Json>& replies) const {
    std::ofstream(folder() + "/computer.results") << dump_json(Json(replies));
  }
  // The params of every computer.command the host received.
  std::vector<Json> host_params() const {
    std::vector<Json> out;
    std::istringstream lines(slurp(folder() + "/computer.params"));
    for (std::string line; std::getline(lines, line);) out.push_back(*parse_json_strict(line));
    return out;
  }

  struct Run {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<Json> controls;  // params of each terminal/control request, in order
  };
  // The app's answer to a control request: {"ok": true, "result": …} or
  // {"ok": false, "error": {"message": …}}.
  using App = std::function<Json(const Json& params)>;

  // Runs `dev computer words` with the terminal's identity, or with exactly
  // `caller_env` (NAME=value) in its place when given.
  Run run(const std::vector<std::string>& words, const App& app,
          const std::optional<std::vector<std::string>>& caller_env = std::nullopt) {
    std::vector<std::string> argv{app_.dev_path(), "computer"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> extra = caller_env.value_or(
        std::vector<std::string>{"QUILLMORET_TERMINAL_ID=" + app_.terminal_id()});
    extra.push_back("QUILLMORET_SOCKET_PATH=" + app_.daemon().socket_path());
    const std::string err_path = folder() + "/dev.err." + std::to_string(++runs_);
    ChildProcess child = ChildProcess::spawn(argv, test_environment(app_.daemon().home(), extra), true, err_path);
    child.close_stdin();
    Run result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::optional<int> status;
    while (!status && std::chrono::steady_clock::now() < deadline) {
      if (auto note = app_.app().wait_notification("terminal/control", std::chrono::milliseconds(100))) {
        const Json params = (*note)["params"];
        result.controls.push_back(params);
        Json reply = app(params);
        reply["request_id"] = params["request_id"];
        auto acked = app_.app().call("terminal/controlResult", reply);
        EXPECT_TRUE(acked && acked->contains("result")) << (acked ? acked->dump() : "");
        continue;
      }
      status = child.wait(std::chrono::milliseconds(0));
    }
    result.out = read_until_eof(child.stdout_fd());
    result.status = status.value_or(child.wait(std::chrono::seconds(5)).value_or(-1));
    result.err = slurp(err_path);
    return result;
  }

  DevAppHarness& app() { return app_; }
  std::string folder() const { return home_ + "/.quillmoret/computer"; }

 private:
  DevAppHarness app_;
  std::string home_ = app_.daemon().home();
  ChildProcess host_;
  int runs_ = 0;
};

// The app's answers.
inline Json app_ok(const Json& result) { return Json{{"ok", true}, {"result", result}}; }
inline Json app_refuses(const std::string& message) {
  return Json{{"ok", false}, {"error", {{"code", 1}, {"message", message}}}};
}

}  // namespace qm::test
