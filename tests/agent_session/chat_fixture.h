// A daemon in a temporary HOME with one client that starts structured chats
// and collects their events. Every run it started is released at the end:
// providers outlive a killed daemon.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_client.h"

namespace qm::test {

inline std::string json_provider_path() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session/json_lines_provider.py"; }

class ChatHarness {
 public:
  explicit ChatHarness(const std::vector<std::string>& extra_env = {},
                       const std::vector<std::string>& command_prefix = {})
      : daemon_(extra_env, command_prefix), client_(daemon_.client("chat-client")) {}
  ~ChatHarness() {
    for (const auto& id : started_) client_.call("agentChat/release", Json{{"runId", id}}, std::chrono::seconds(5));
  }

  TestDaemon& daemon() { return daemon_; }
  TestClient& client() { return client_; }
  const std::string& home() const { return daemon_.home(); }

  // The params of a stand-alone start; `overrides` replace members.
  Json start_params(const std::vector<std::string>& command, const Json& overrides = Json::object()) const {
    Json params = {{"terminalId", ""}, {"launchId", ""},     {"providerSessionId", ""}, {"command", command},
                   {"cwd", home()},    {"environment", Json::object()}, {"stdin", ""}};
    for (const auto& [key, value] : overrides.items()) params[key] = value;
    return params;
  }
  std::vector<std::string> provider(const std::vector<std::string>& actions) const {
    std::vector<std::string> command = {"/usr/bin/python3", json_provider_path()};
    command.insert(command.end(), actions.begin(), actions.end());
    return command;
  }

  // The whole response of agentChat/start; a started run is remembered.
  Json start(const Json& params, TestClient* via = nullptr) {
    TestClient& c = via ? *via : client_;
    auto response = c.call("agentChat/start", params, std::chrono::seconds(30));
    if (!response) return Json();
    if (response->contains("result")) started_.push_back((*response)["result"]["runId"].get<std::string>());
    return *response;
  }
  // The run id of a successful start of the fixture provider.
  std::string start_provider(const std::vector<std::string>& actions, const Json& overrides = Json::object()) {
    Json response = start(start_params(provider(actions), overrides));
    EXPECT_TRUE(response.contains("result")) << response.dump();
    return response.contains("result") ? response["result"]["runId"].get<std::string>() : std::string();
  }

  // Pushed events of one run up to and including `completed`.
  std::vector<Json> events_until_completed(const std::string& run_id,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return events_until(run_id, [](const Json& e) { return e["kind"] == "completed"; }, timeout);
  }
  template <typename Stop>
  std::vector<Json> events_until(const std::string& run_id, Stop stop,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto& seen = events_[run_id];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t i = 0;; ++i) {
      while (i >= seen.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return seen;
        auto note = client_.wait_notification("agentChat/event", left);
        if (!note) return seen;
        const Json& params = (*note)["params"];
        events_[params["runId"].get<std::string>()].push_back(params);
      }
      if (stop(seen[i])) return std::vector<Json>(seen.begin(), seen.begin() + static_cast<long>(i) + 1);
    }
  }

  Json call(const std::string& method, const Json& params) {
    auto response = client_.call(method, params, std::chrono::seconds(30));
    return response ? *response : Json();
  }
  void forget(const std::string& run_id) { std::erase(started_, run_id); }

 private:
  TestDaemon daemon_;
  TestClient client_;
  std::vector<std::string> started_;
  std::map<std::string, std::vector<Json>> events_;
};

// The provider record of the first event whose record has `key`.
inline Json record_with(const std::vector<Json>& events, const std::string& key) {
  for (const auto& e : events) {
    if (e.contains("record") && e["record"].contains(key)) return e["record"];
  }
  return Json();
}

}  // namespace qm::test
