/*
 * Checks how the program in a terminal's foreground is found and tied to an agent provider. The
 * first two tests work on made-up names, command lines and process tables; the last starts a real
 * bash and inspects it through the registry. Detection gives a provider for one process, the
 * candidate choice uses it to pick among a process group, and inspection reports on a live
 * terminal. The registry functions take a locked registry, so the lock is held around the calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/test_client.h"
#include "terminal/foreground.h"
#include "terminal/terminal_create.h"
#include "terminal/terminal_ops.h"

namespace qm::terminal {
namespace {

TEST(ForegroundDetection, ProvidersByProgramAndScript) {
  struct Case {
    const char* name;
    const char* command;
    std::optional<std::string> provider;
  };
  // A script path counts under a JavaScript runtime but not under python3, as the two rows with
  // the same codex.js show. The MainThread row is recognised by bun in its command, since its
  // process name says nothing. Letter case is ignored for providers, and a longer name needs a
  // break after the provider: Claude-Beta matches, claudette does not.
  const Case cases[] = {
      {"claude", "claude --resume", "claude"},
      {"node", "node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "claude"},
      {"node", "node '/home/u/.npm/@openai/codex/bin/codex.js' exec", "codex"},
      {"python3", "python3 /x/@openai/codex/bin/codex.js", std::nullopt},
      {"MainThread", "/usr/bin/bun /x/@OpenAI/Codex/bin/codex.js", "codex"},
      {"codex-linux-x", "/opt/codex-linux-x --yolo", "codex"},
      {"sh", "sh -c /opt/tools/Claude-Beta", "claude"},
      {"quillmoret", "quillmoret chat", "quillmoret"},
      {"quillmoret-dev-server", "quillmoret-dev-server daemon", "quillmoret"},
      {"claudette", "claudette", std::nullopt},
      {"bash", "-bash", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_agent_provider(c.name, c.command), c.provider) << c.command;
  EXPECT_TRUE(is_js_runtime_name("deno"));
  EXPECT_FALSE(is_js_runtime_name("Node"));
}

std::string fixture_command(const ProcessEntry& e) { return e.name == "node" ? "node /x/@openai/codex/bin/codex.js" : e.name; }

TEST(ForegroundDetection, CandidateOrder) {
  // The third value is the pid and the fifth the process group. Group 10 holds cat and sort; with
  // no provider among them, the leader, pid 10, wins although cat is listed first.
  ProcessTable table = {
      {"1", "cat", 20, 10, 10, 10},
      {"1", "sort", 10, 5, 10, 5},   // the group leader
      {"1", "other", 30, 1, 99, 1},  // another group
  };
  auto chosen = choose_foreground_candidate(table, 10, fixture_command);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->entry->pid, 10);
  EXPECT_FALSE(chosen->provider);
  // A member with a provider beats the group leader: pid 40 is now chosen over pid 10.
  table.push_back({"1", "node", 40, 10, 10, 10});
  chosen = choose_foreground_candidate(table, 10, fixture_command);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->entry->pid, 40);
  EXPECT_EQ(chosen->provider, "codex");
  EXPECT_FALSE(choose_foreground_candidate(table, 77, fixture_command));
}

TEST(ForegroundInspection, ShellAtItsPromptAndAnotherClientsTerminal) {
  test::TempDir home;
  auto shared_registry = new_terminal_registry();
  TerminalRegistry& registry = *shared_registry;
  TerminalLaunch launch;
  launch.shell = "/bin/bash";
  launch.cwd = home.path();
  launch.owner_client_id = "app";
  launch.env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"CODEX_HOME", home.path() + "/codex"}};
  std::string id;
  {
    auto locked = registry.lock();
    auto created = create_terminal(*locked, launch);
    ASSERT_TRUE(created.ok()) << created.error();
    id = created.value();
  }
  ForegroundResult result;
  // A new shell may not be in the foreground yet, so this polls. The lock is taken afresh on each
  // try and not held between tries.
  ASSERT_TRUE(test::eventually([&] {
    auto locked = registry.lock();
    result = inspect_terminal_foreground(*locked, id, "app");
    return std::holds_alternative<ForegroundProcess>(result);
  }));
  const auto& fg = std::get<ForegroundProcess>(result);
  EXPECT_EQ(fg.process_name, "bash");
  // At its prompt bash leads the foreground group itself, so both ids are equal.
  EXPECT_EQ(fg.process_id, fg.process_group_id);
  EXPECT_FALSE(fg.detected_provider);
  EXPECT_FALSE(fg.launch_id);
  EXPECT_EQ(fg.provider_home, home.path() + "/codex");
  EXPECT_EQ(fg.cwd, home.path());
  {
    auto locked = registry.lock();
    EXPECT_EQ(std::get<std::string>(inspect_terminal_foreground(*locked, id, "other")),
              "Terminal belongs to another remote client");
    EXPECT_EQ(std::get<std::string>(inspect_terminal_foreground(*locked, "nope", "app")), "Terminal not found");
    auto verified = std::get<VerifiedAgentTerminal>(verify_agent_terminal(*locked, id, "app"));
    ASSERT_TRUE(verified.foreground);
    EXPECT_EQ(verified.cwd, home.path());
    EXPECT_FALSE(close_terminal(*locked, id));
  }
}

}  // namespace
}  // namespace qm::terminal
