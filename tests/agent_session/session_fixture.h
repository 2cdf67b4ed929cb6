// Agent-session methods run the way the router runs them, on real terminals
// whose foreground is a small stand-in agent (named `codex` or `claude`)
// that holds chosen files open and writes a live-session file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terminal/terminal_fixture.h"

namespace qm::test {


// Both launch ids, and kSession below, contain letters, so their upper-case spellings differ and
// tests can check that letter case is ignored. kSecondSession is digits alone and has one
// spelling.
inline constexpr const char* kLaunch = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
inline constexpr const char* kOtherLaunch = "7a1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
inline constexpr const char* kSession = "0199a8f2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kSecondSession = "11111111-2222-4333-8444-555555555555";

// realpath resolves symlinks but fails for a path that does not exist, and then the input comes
// back unchanged. Expected paths are built from this form because snapshots report resolved paths.
inline std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Replaces any earlier content. The stream is a temporary, closed at the end of its statement, so
// the text is on disk before chmod. The explicit chmod is needed because the umask limits a new
// file's mode and an existing file keeps its old one.
inline void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

inline std::string stand_in(const std::string& name) {
  return std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session_stand_ins/" + name;
}

class SessionMethodsTest : public TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    work_ = canonical(home_.path()) + "/work";
    std::filesystem::create_directories(work_);
    codex_root_ = canonical(home_.path()) + "/.codex/sessions";
    std::filesystem::create_directories(codex_root_);
  }

  // Looks the handler up in the method table and runs it on the fixture's shared state, so
  // bindings made by one call are seen by the next. Passing another client name makes the same
  // request come from a different owner.
  RpcResult session_call(const std::string& method, const Json& params, const std::string& client = "client-a") {
    RpcRequest request{"2.0", 1, method, params};
    ClientContext context{client, std::chrono::system_clock::now(), ChannelRole::kControl};
    RequestContext ctx{request, *state_, tokens_, context, 1};
    const MethodRow* row = find_method_row(method);
    EXPECT_TRUE(row && row->handler) << method;
    return run_method_handler(row->handler, ctx);
  }

  // A terminal in `work_` whose foreground is the stand-in `name` with `args`.
  std::string agent_terminal(const std::string& name, const std::string& args, const std::string& cwd = "") {
    const std::string id = create({{"cwd", cwd.empty() ? work_ : cwd}});
    type(id, "exec " + stand_in(name) + " " + args + "\n");
    EXPECT_TRUE(recorder_->wait_output(id, "stand-in ready", std::chrono::seconds(30)));
    EXPECT_TRUE(eventually(
        [&] {
          auto fg = session_call("agentSession/foregroundSnapshot", {{"terminalId", id}});
          return fg.ok() && fg.value()["foreground"].is_object() &&
                 fg.value()["foreground"]["processName"] == name;
        },
        std::chrono::seconds(20)));
    return id;
  }

  Json codex_rollout(const std::string& session, const Json& extra_payload = Json::object()) const {
    Json payload = {{"id", session}, {"cwd", work_}};
    // Extra keys are merged last and can replace the defaults; the same holds for the overrides in
    // the parameter builders below.
    for (const auto& [k, v] : extra_payload.items()) payload[k] = v;
    return Json{{"type", "session_meta"}, {"payload", payload}};
  }
  std::string write_rollout(const std::string& name, const std::vector<Json>& records) {
    const std::string path = codex_root_ + "/2026/01/02/" + name;
    std::string text;
    for (const auto& r : records) text += r.dump() + "\n";
    write(path, text);
    return path;
  }

  Json register_params(const std::string& terminal, const std::string& history,
                       const Json& overrides = Json::object()) const {
    Json p = {{"terminalId", terminal}, {"launchId", kLaunch},        {"provider", "codex"},
              {"providerSessionId", kSession}, {"cwd", work_},        {"historyPath", history}};
    for (const auto& [k, v] : overrides.items()) p[k] = v;
    return p;
  }
  Json discover_params(const std::string& terminal, const Json& overrides = Json::object()) const {
    Json p = {{"terminalId", terminal}, {"launchId", kLaunch}, {"provider", "codex"}, {"cwd", work_}};
    for (const auto& [k, v] : overrides.items()) p[k] = v;
    return p;
  }

  // Flattens a reply to one comparable string, "code message: data". An unexpected success becomes
  // "ok" plus its JSON, so a failed comparison shows what came back.
  static std::string failure(const RpcResult& r) {
    if (r.ok()) return "ok " + r.value().dump();
    return std::to_string(r.error().code) + " " + r.error().message + ": " + r.error().data.value_or("");
  }
  // Gives "session@revision", for example "short@3", so one comparison covers both which session
  // is bound and how often the binding was renewed.
  std::string snapshot_text(const std::string& terminal, const std::string& client = "client-a") {
    auto r = session_call("agentSession/snapshot", {{"terminalId", terminal}}, client);
    return r.ok() ? r.value()["providerSessionId"].get<std::string>() + "@" + std::to_string(r.value()["revision"].get<uint64_t>())
                  : failure(r);
  }

  std::string work_;
  std::string codex_root_;
};

}  // namespace qm::test
