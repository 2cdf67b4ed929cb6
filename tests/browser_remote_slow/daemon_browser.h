// A daemon with Debian's Chromium as its browser, and a session on a fixture
// page served from tests/fixtures/browser, for the tests of browser methods
// over the daemon socket.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/test_client.h"

namespace qm::test {

using namespace std::chrono_literals;

inline const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

inline std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  for (auto field : split_on(std::string_view(stat).substr(close + 2), ' ')) out.emplace_back(field);
  return out;  // out[0] is the state, out[1] the parent, out[3] the session
}

inline std::vector<std::string> cmdline_of(pid_t pid) {
  std::vector<std::string> out;
  const std::string line = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto word : split_on(line, '\0')) out.emplace_back(word);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Live processes (not zombies) whose command line holds every `words`.
inline std::vector<pid_t> processes_with(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto line = cmdline_of(pid);
    bool all = !line.empty();
    for (const auto& word : words) all = all && std::find(line.begin(), line.end(), word) != line.end();
    const auto fields = stat_fields(pid);
    if (all && !fields.empty() && fields[0] != "Z") out.push_back(pid);
  }
  return out;
}

// Those of processes_with(words) whose parent is `parent`. A process that ends
// while the list is read is left out rather than read half.
inline std::vector<pid_t> children_with(pid_t parent, const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (pid_t pid : processes_with(words)) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 1 && fields[1] == std::to_string(parent)) out.push_back(pid);
  }
  return out;
}

// A daemon whose browser host, once started, is ended by pid with the test
// (with the Chromium processes it started).
class DaemonBrowser {
 public:
  explicit DaemonBrowser(std::vector<std::string> env = {"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()})
      : daemon_(env), client_(daemon_.client("app-1")) {}
  ~DaemonBrowser() {
    auto status = browser_host_call(host_socket(), "browser.hostStatus");
    if (!status || !(*status)["result"].contains("pid")) return;
    const pid_t host = (*status)["result"]["pid"].get<pid_t>();
    for (pid_t child : children_with(host, {"--remote-debugging-pipe"})) ::kill(child, SIGKILL);
    ::kill(host, SIGKILL);
  }
  const TestDaemon& daemon() const { return daemon_; }
  std::string browser_home() const { return daemon_.home() + "/.quillmoret/browser"; }
  std::string host_socket() const { return browser_home() + "/browser-host.sock"; }
  pid_t host_pid() {
    auto status = browser_host_call(host_socket(), "browser.hostStatus");
    return status ? (*status)["result"].value("pid", -1) : -1;
  }

  Json call(const std::string& method, const Json& params = Json::object(), std::chrono::milliseconds limit = 150s) {
    auto reply = client_.call(method, params, limit);
    return reply ? *reply : Json{{"error", {{"code", 0}, {"message", "(no reply to " + method + ")"}}}};
  }
  Json ok(const std::string& method, const Json& params = Json::object()) {
    Json reply = call(method, params);
    if (!reply.contains("result")) {
      ADD_FAILURE() << method << " " << params.dump() << ": " << reply.dump();
      return Json::object();
    }
    return reply["result"];
  }
  std::string error(const std::string& method, const Json& params = Json::object(), int code = -32061) {
    Json reply = call(method, params);
    if (!reply.contains("error")) return "(no error) " + reply.dump();
    EXPECT_EQ(reply["error"]["code"], code) << method << " " << reply.dump();
    return reply["error"]["message"].get<std::string>();
  }
  TestClient& client() { return client_; }

 private:
  TestDaemon daemon_;
  TestClient client_;
};

// The page verbs on one session; the steps share its page.
class DaemonPageVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(browser_.daemon().ready());
    // CI runs as root: Chromium starts there only without its sandbox.
    browser_.ok("browser.policy.set", {{"unsandboxed_fallback", true}});
    const Json opened = browser_.ok("browser.open", {{"url", pages_.url(start_path_)}, {"owner_id", "agent"}});
    id_ = opened.value("browser_id", "");
    ASSERT_FALSE(id_.empty()) << opened.dump();
    ASSERT_TRUE(wait_for_eval("document.readyState", "complete"));
  }

  Json page(Json params = Json::object()) {
    params["browser_id"] = id_;
    if (!params.contains("owner_id")) params["owner_id"] = "agent";
    return params;
  }
  Json eval(const std::string& script, Json params = Json::object()) {
    params["script"] = script;
    return browser_.ok("browser.eval", page(params))["result"];
  }
  bool wait_for_eval(const std::string& script, const Json& expected, const std::string& browser_id = "") {
    return eventually(
        [&] {
          Json params = page({{"script", script}});
          if (!browser_id.empty()) params["browser_id"] = browser_id;
          Json reply = browser_.call("browser.eval", params);
          return reply.contains("result") && reply["result"]["result"] == expected;
        },
        60s);
  }
  Json tab() {
    const Json listing = browser_.ok("browser.list");
    for (const Json& row : listing["tabs"]) {
      if (row["browser_id"] == id_) return row;
    }
    ADD_FAILURE() << "no tab " << id_ << " in " << listing.dump();
    return Json::object();
  }
  uint64_t generation() { return tab().value("generation", uint64_t{0}); }

  // The fixture page the session opens on.
  std::string start_path_ = "/verbs.html";
  LoopbackHttpServer pages_{kPages};
  LoopbackHttpServer other_origin_{kPages};
  DaemonBrowser browser_;
  std::string id_;
};

}  // namespace qm::test
