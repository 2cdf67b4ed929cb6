// Helpers for tests and benchmarks that drive a real Chromium over the
// DevTools pipe: the program to run, the page target, and a loopback HTTP
// server for fixture pages.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "browser_host/cdp.h"

namespace qm::test {

// QUILLMORET_BROWSER_EXECUTABLE when set, else the build's Chromium.
std::string chromium_executable();
// The node_modules folder of the pinned Node peers (tests/node).
std::string test_node_modules();

// Starts Chromium (or the stand-in `executable`) without its sandbox (tests
// run as root in CI); fails the calling test on a launch failure.
std::shared_ptr<browser::ChromiumHandle> launch_test_chromium(const std::string& folder,
                                                              const std::string& executable = "");

// Attaches to the browser's page target in flat mode, enables the Page,
// Runtime and Network domains and target discovery, and records the target
// in the live page state. The DevTools session id, or nullopt.
std::optional<std::string> attach_page(browser::ChromiumHandle& handle);

// "result" of a command, or a JSON object {"failure": text}.
Json cdp(browser::ChromiumHandle& handle, const std::optional<std::string>& session, const std::string& method,
         const Json& params = Json::object(), uint64_t limit_seconds = 30);

// Serves files of a folder on 127.0.0.1 (one request per connection). The
// query word "cookie=<percent-encoded value>" adds a Set-Cookie header, and
// "attachment" serves the file as a download.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::string folder);
  ~LoopbackHttpServer();
  std::string url(const std::string& path) const;

 private:
  static void serve(const std::string& folder, int fd);
  std::string folder_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qm::test
