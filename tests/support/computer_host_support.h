// Helpers for tests of the computer host: a host of the built program in a
// temporary computer home, and raw calls of the host protocol.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/test_client.h"

namespace qm::test {

// One request frame {method, params}; the whole reply object, or nullopt when
// the connection failed or ended without a reply.
std::optional<Json> computer_host_call(const std::string& socket, const std::string& method,
                                       const Json& params = Json::object());
// The reply of a computer.command with these words and worktree.
std::optional<Json> computer_command(const std::string& socket, const std::vector<std::string>& argv,
                                     const std::string& worktree, Json extra = Json::object());

// A reply's result, or its error text as {"failed": text}.
Json outcome(const std::optional<Json>& reply);
// The standard output of `/bin/sh -c command`.
std::string run_capture(const std::string& command);

// Asks the host at `socket` to shut down and waits until it refuses connections.
void stop_computer_host(const std::string& socket);

// The stand-in host of tests/fixtures/computer/fake_host.py on the default
// socket of `home` (its computer home is <home>/.quillmoret/computer, where
// it keeps fake.log, computer.params and reads computer.result(s)).
// `version` and `protocol` are "-" to leave them out of its status.
ChildProcess start_fake_computer_host(const std::string& program, const std::string& home,
                                      const std::string& version, const std::string& protocol, bool binary_changed,
                                      bool ignore_shutdown);
#ifdef QM_SOURCE_DIR
inline ChildProcess start_fake_computer_host(const std::string& home, const std::string& version,
                                             const std::string& protocol, bool binary_changed,
                                             bool ignore_shutdown = false) {
  return start_fake_computer_host(std::string(QM_SOURCE_DIR) + "/tests/fixtures/computer/fake_host.py", home,
                                  version, protocol, binary_changed, ignore_shutdown);
}
#endif

// A computer host started on <home>/computer/computer-host.sock with
// QUILLMORET_COMPUTER_HOME=<home>/computer; shut down at the end.
class TestComputerHost {
 public:
  explicit TestComputerHost(const std::vector<std::string>& extra_env = {}, const std::string& program = "");
  ~TestComputerHost();
  const std::string& home() const { return home_.path(); }
  std::string computer_home() const { return home_.path() + "/computer"; }
  std::string socket() const { return computer_home() + "/computer-host.sock"; }
  std::vector<std::string> env() const;
  bool ready() const { return ready_; }
  ChildProcess& process() { return process_; }
  std::optional<Json> call(const std::string& method, const Json& params = Json::object()) const {
    return computer_host_call(socket(), method, params);
  }
  std::optional<Json> command(const std::vector<std::string>& argv, const std::string& worktree,
                              Json extra = Json::object()) const {
    return computer_command(socket(), argv, worktree, std::move(extra));
  }

 private:
  TempDir home_;
  std::vector<std::string> extra_env_;
  ChildProcess process_;
  bool ready_ = false;
};

// The screen origin of the viewable window named `name` on the display of
// `x_env` ("DISPLAY=... XAUTHORITY=... "), once it has settled: the window
// manager frames a new window just after it maps, which moves it, so two
// looks 300 ms apart must agree. Nullopt until then.
std::optional<std::pair<int, int>> settled_window_corner(const std::string& x_env, const std::string& name);

}  // namespace qm::test
