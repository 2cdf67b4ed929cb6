// The C host program of the bridge's tests, driven one command at a time.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/test_client.h"

namespace qm::chromium_bridge::test {

class BridgeHost {
 public:
  explicit BridgeHost(std::vector<std::string> arguments = {},
                      std::vector<std::pair<std::string, std::string>> environment = {}) {
    std::vector<std::string> argv{QM_CHROMIUM_BRIDGE_HOST};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    environment.emplace_back("QM_CHROMIUM_BRIDGE_LIBRARY", QM_CHROMIUM_BRIDGE_LIBRARY);
    bool forced = false;
    for (const auto& [name, value] : environment) forced |= name == "QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE";
    bool prepare = false;
    for (const auto& [name, value] : environment) prepare |= name == "QM_BRIDGE_HOST_PREPARE";
    if (!forced) environment.emplace_back("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE", "");
    // Unless a test says otherwise, the keychain probe fails at once, so
    // browser storage is session-only.
    if (!prepare) environment.emplace_back("QM_BRIDGE_HOST_PREPARE", "exit:1");
    process_ = qm::test::ChildProcess::spawn(argv, qm::environment_with(environment), true);
  }

  pid_t pid() const { return process_.pid(); }

  // One command; its JSON answer (null when the host ended).
  Json send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(process_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return parse_json_strict(answer).value_or(Json(answer));
      }
      pollfd poll_fd{process_.stdout_fd(), POLLIN, 0};
      if (poll(&poll_fd, 1, 60000) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = read(process_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  Json control(const Json& request) { return send("control " + dump_json(request)); }

  // The journal's calls named `call`.
  std::vector<Json> calls(const std::string& call) {
    std::vector<Json> found;
    const Json journal = control({{"op", "journal"}});
    for (const auto& entry : journal.value("calls", Json::array())) {
      if (entry.value("call", "") == call) found.push_back(entry);
    }
    return found;
  }

  // Loads the framework and installs the application, as the host app does
  // before anything else.
  void bootstrap() {
    send("load");
    send("install");
  }

 private:
  qm::test::ChildProcess process_;
  std::string buffer_;
};

}  // namespace qm::chromium_bridge::test
