// The real Claude Code run offline in a daemon terminal: a private network
// namespace with a stand-in of its model service, the settings of a first
// start without questions, and typing into its editor.
#pragma once

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session/offline_agents.h"
#include "base/encoding.h"
#include "support/test_client.h"

namespace qm::test {

inline constexpr const char* kClaudeApiKey = "sk-ant-api03-offline-test-key-0123456789abcdefABCDEF";
inline constexpr const char* kModelApiPort = "18555";

inline std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The private network namespace, with the model service stand-in serving
// in it for as long as the daemon lives.
inline std::vector<std::string> offline_with_model_service() {
  const std::string stand_in = std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session/model_api_stand_in.py";
  return {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
          "ip link set lo up && { /usr/bin/python3 " + stand_in + " " + kModelApiPort +
              " $$ </dev/null >/dev/null 2>&1 & } && exec \"$@\"",
          "sh"};
}

inline Json claude_environment() {
  return {{"PATH", agent_programs_path() + ":/usr/bin:/bin"},
          {"ANTHROPIC_API_KEY", kClaudeApiKey},
          {"ANTHROPIC_BASE_URL", std::string("http://127.0.0.1:") + kModelApiPort},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

// Claude Code's own settings for a first start without questions: set up,
// the key accepted and the folder trusted.
inline void prepare_claude_home(const std::string& home, const std::string& work) {
  const std::string key(kClaudeApiKey);
  Json settings = {{"hasCompletedOnboarding", true},
                   {"theme", "dark"},
                   {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", Json::array()}}},
                   {"projects", {{work, {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
  std::ofstream(home + "/.claude.json") << settings.dump();
}

// Assistant records of a transcript that end their turn.
inline size_t answered_turns(const std::string& transcript) {
  std::ifstream in(transcript);
  size_t turns = 0;
  for (std::string line; std::getline(in, line);) {
    auto record = Json::parse(line, nullptr, false);
    if (record.is_object() && record.value("type", "") == "assistant" && record.contains("message") &&
        record["message"].is_object() && record["message"].value("stop_reason", "") == "end_turn") {
      ++turns;
    }
  }
  return turns;
}

// A daemon terminal of one client, typed into and read back.
struct ClaudeTerminal {
  TestClient& client;
  std::string terminal;

  Json call(const std::string& method, Json params = Json::object()) {
    if (!params.contains("terminalId")) params["terminalId"] = terminal;
    auto r = client.call(method, params, std::chrono::seconds(60));
    return r ? *r : Json();
  }
  std::string screen() {
    Json r = call("terminal/getBuffer");
    if (!r.contains("result")) return {};
    return decode_base64(r["result"]["data"].get<std::string>()).value_or("");
  }
  bool wait_screen(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return eventually(
        [&] {
          if (done()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          return false;
        },
        limit);
  }
  void type(const std::string& text) {
    Json r = call("terminal/write", {{"terminalId", terminal}, {"data", encode_base64(text)}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  // Claude Code started by hand with a launch id, up to its editor. The
  // login shell sets its own PATH: the program is named by its npm link.
  void start_claude(const std::string& launch_id) {
    type("QUILLMORET_AGENT_LAUNCH_ID=" + launch_id + " " + claude_npm_bin() + "\n");
    // Its status line names the permission mode once the editor is up.
    ASSERT_TRUE(wait_screen([&] { return screen().find(" mode on") != std::string::npos; })) << screen();
  }
  // A prompt typed into Claude Code's editor and sent on its own keystroke.
  void prompt(const std::string& text) {
    type(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    type("\r");
  }
  // Waits up to `limit` for `done` after a prompt. An editor that was not
  // ready for the first Enter takes a later one; one on an empty prompt
  // does nothing.
  bool prompt_until(const std::string& text, const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(120)) {
    prompt(text);
    auto last_enter = std::chrono::steady_clock::now();
    return eventually(
        [&] {
          if (done()) return true;
          if (std::chrono::steady_clock::now() - last_enter > std::chrono::seconds(15)) {
            type("\r");
            last_enter = std::chrono::steady_clock::now();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          return false;
        },
        limit);
  }
};

}  // namespace qm::test
