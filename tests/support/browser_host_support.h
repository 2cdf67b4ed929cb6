// Helpers for tests of the browser host: a host of the built program in a
// temporary browser home, and raw calls of the host protocol.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_client.h"

namespace qm::test {

// One request frame {id, method, params}; the whole reply object, or nullopt
// when the connection failed or ended without a reply.
std::optional<Json> browser_host_call(const std::string& socket, const std::string& method,
                                      const Json& params = Json::object());
// Sends `payload` as one frame and gives the reply object, or nullopt.
std::optional<Json> browser_host_raw_call(const std::string& socket, const std::string& payload);

// A browser host started on <home>/browser/browser-host.sock with
// QUILLMORET_BROWSER_HOME=<home>/browser; killed (by pid) at the end. Files
// the test puts into browser_home() before start() are loaded at start-up.
class TestBrowserHost {
 public:
  explicit TestBrowserHost(const std::vector<std::string>& extra_env = {});
  ~TestBrowserHost();
  // Starts the host and waits until it answers; false when it did not.
  bool start();
  const std::string& home() const { return home_.path(); }
  std::string browser_home() const { return home_.path() + "/browser"; }
  std::string socket() const { return browser_home() + "/browser-host.sock"; }
  std::string log() const { return slurp(home_.path() + "/host.log"); }
  std::vector<std::string> env() const;
  ChildProcess& process() { return process_; }
  std::optional<Json> call(const std::string& method, const Json& params = Json::object()) const {
    return browser_host_call(socket(), method, params);
  }

 private:
  TempDir home_;
  std::vector<std::string> extra_env_;
  ChildProcess process_;
};

}  // namespace qm::test
