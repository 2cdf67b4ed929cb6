// A live terminal bound to a provider session the way the app binds one: the
// codex stand-in runs in the terminal's foreground, its history file exists,
// and agentSession/register records the binding.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "support/test_client.h"

namespace qm::test {

// `client` owns the terminal `terminal_id` in `cwd`; `home` is the daemon's
// HOME, where the history file goes.
inline void bind_codex_terminal(TestClient& client, const std::string& home, const std::string& terminal_id,
                                const std::string& cwd, const std::string& provider_session,
                                const std::string& launch_id) {
  const std::string stand_in = std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session_stand_ins/codex";
  auto wrote = client.call("terminal/write",
                           {{"terminalId", terminal_id}, {"data", encode_base64("exec " + stand_in + "\n")}});
  EXPECT_TRUE(wrote && wrote->contains("result")) << (wrote ? wrote->dump() : "no response");
  EXPECT_TRUE(eventually(
      [&] {
        auto fg = client.call("agentSession/foregroundSnapshot", {{"terminalId", terminal_id}});
        return fg && fg->contains("result") && (*fg)["result"]["foreground"].is_object() &&
               (*fg)["result"]["foreground"]["processName"] == "codex";
      },
      std::chrono::seconds(60)));
  const std::string history = home + "/.codex/sessions/2026/01/02/" + provider_session + ".jsonl";
  std::filesystem::create_directories(std::filesystem::path(history).parent_path());
  std::ofstream(history) << Json{{"type", "session_meta"}, {"payload", {{"id", provider_session}, {"cwd", cwd}}}}.dump()
                         << "\n";
  auto registered = client.call("agentSession/register", {{"terminalId", terminal_id},
                                                          {"launchId", launch_id},
                                                          {"provider", "codex"},
                                                          {"providerSessionId", provider_session},
                                                          {"cwd", cwd},
                                                          {"historyPath", history}});
  EXPECT_TRUE(registered && registered->contains("result")) << (registered ? registered->dump() : "no response");
}

}  // namespace qm::test
