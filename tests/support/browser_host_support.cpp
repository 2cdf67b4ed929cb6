/*
 * Talks to a browser host over a Unix socket, one framed JSON request and one framed reply per
 * connection, and runs a host process for a test. The constructor makes the browser home, so a
 * test can put files there before start() spawns the host. Readiness is polled through the same
 * call path the tests use.
 */
#include "support/browser_host_support.h"

#include <signal.h>
#include <sys/stat.h>

#include "base/scoped_fd.h"
#include "wire/frame.h"
#include "wire/unix_socket.h"

namespace qm::test {

std::optional<Json> browser_host_raw_call(const std::string& socket, const std::string& payload) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket, &e));
  if (!fd.ok() || !write_frame(fd.get(), payload)) return std::nullopt;
  auto frame = read_frame(fd.get());
  auto* reply = std::get_if<std::string>(&frame);
  if (!reply) return std::nullopt;
  return parse_json_strict(*reply);
}

std::optional<Json> browser_host_call(const std::string& socket, const std::string& method, const Json& params) {
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = method;
  request["params"] = params;
  return browser_host_raw_call(socket, dump_json(request));
}

TestBrowserHost::TestBrowserHost(const std::vector<std::string>& extra_env) : home_("qbh"), extra_env_(extra_env) {
  // A host that closes a connection first must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ::mkdir(browser_home().c_str(), 0700);
}

bool TestBrowserHost::start() {
  process_ = ChildProcess::spawn({binary_path(), "browser-host", "--socket", socket()}, env(), false,
                                 home_.path() + "/host.log");
  // Any parsed reply counts as ready, an error object included; a refused connection gives nullopt
  // and is tried again for up to 30 seconds.
  return eventually([&] { return call("browser.health").has_value(); }, std::chrono::seconds(30));
}

TestBrowserHost::~TestBrowserHost() {
  // The kill comes before the wait, which would otherwise sit out its 10 seconds on a running
  // host.
  process_.kill(SIGKILL);
  process_.wait(std::chrono::seconds(10));
}

std::vector<std::string> TestBrowserHost::env() const {
  std::vector<std::string> extra = extra_env_;
  extra.push_back("QUILLMORET_BROWSER_HOME=" + browser_home());
  return test_environment(home_.path(), extra);
}

}  // namespace qm::test
