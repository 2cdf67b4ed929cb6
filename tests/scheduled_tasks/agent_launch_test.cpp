// What an agent run prepares before its terminal: command lines, prompts
// and placeholders, the launch folder with Claude settings, trust keys and
// the launch script (run under dash with a stand-in agent), and skills.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "scheduled_tasks/skills.h"
#include "scheduled_tasks/terminal_launch.h"
#include "support/agent_programs.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Each value is distinct, so a mixed-up row shows in the result. The prompt text holds two
// placeholders itself: the {{SKILLS_ROOT}} row comes before the prompt's row and the {{BRANCH}}
// row after it, which lets the next test see the order.
PlaceholderTable sample_table() {
  PlaceholderValues v;
  v.skills_root = "/s/E.skills";
  v.session_id = "sid";
  v.prompt_path = "/w/p.md";
  v.prompt_text = "say \"{{BRANCH}}\" in {{SKILLS_ROOT}}";
  v.worktree_path = "/w";
  v.branch = "b-job";
  v.base_branch = "origin/main";
  v.repository_path = "/r";
  v.execution_id = "E";
  v.task_id = "T";
  return make_placeholder_table(v);
}

TEST(AgentLaunch, ShellQuotingAndProviderTests) {
  // A single quote cannot be escaped inside single quotes, so the string is closed, the quote is
  // added in double quotes, and the string is opened again. The empty string must still give '' or
  // the argument would vanish from the command line.
  EXPECT_EQ(shell_single_quote("i's"), "'i'\"'\"'s'");
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(spaced_shell_quote("-p"), " '-p'");
  EXPECT_TRUE(is_claude_or_codex("codex"));
  // Provider names are matched with their case.
  EXPECT_FALSE(is_claude_or_codex("Claude"));
  EXPECT_TRUE(is_codex_or_quillmoret("quillmoret"));
  EXPECT_FALSE(is_codex_or_quillmoret("claude"));
}

TEST(AgentLaunch, PlaceholdersApplyInTableOrder) {
  const PlaceholderTable table = sample_table();
  // Text inserted by {{PROMPT_TEXT}} gets the later rows, never the earlier.
  EXPECT_EQ(expand_prompt_placeholders("{{PROMPT_TEXT}} @ {{WORKTREE_PATH}}", table),
            "say \"b-job\" in {{SKILLS_ROOT}} @ /w");
  // The JSON form brings its own surrounding quotes and escapes the inner ones; the same later
  // rows apply to it, so {{BRANCH}} is replaced and {{SKILLS_ROOT}} stays.
  EXPECT_EQ(expand_prompt_placeholders("{{PROMPT_TEXT_JSON}}", table), "\"say \\\"b-job\\\" in {{SKILLS_ROOT}}\"");
  // A name that is not in the table is left in the text as it stands instead of being emptied or
  // refused.
  EXPECT_EQ(expand_prompt_placeholders("{{SKILLS_ROOT}}|{{SESSION_ID}}|{{PROMPT_PATH}}|{{BASE_BRANCH}}|"
                                       "{{REPOSITORY_PATH}}|{{EXECUTION_ID}}|{{TASK_ID}}|{{NOPE}}",
                                       table),
            "/s/E.skills|sid|/w/p.md|origin/main|/r|E|T|{{NOPE}}");
}

TEST(AgentLaunch, CommandLinesAreMadeInteractiveOrRefused) {
  // One row of the table: either expected is set and error is empty, or expected is unset and
  // error holds the refusal. Rows for codex and quillmoret also show that "--ask-for-approval
  // never" is appended unless the command already decides approvals through -a, -c or --config.
  struct Case {
    const char* name;
    std::string provider;
    Argv argv;
    // Unset and empty differ. Unset makes the command come from the saved argv, which works for
    // the claude and codex forms and is refused for gemini; an empty list is refused as invalid
    // and does not fall back to argv.
    std::optional<Argv> terminal_argv;
    // With the one special value, a single workspace-write sandbox setting gains the network
    // override. Another sandbox value, two sandbox settings or an existing network setting leave
    // the command without it.
    std::optional<std::string> branch_base;
    std::optional<Argv> expected;
    std::string error;
  } cases[] = {
      {"claude transport removed", "claude", {"claude", "-x", "--print", "--output-format", "stream-json", "--verbose", "y"},
       std::nullopt, std::nullopt, Argv{"claude", "-x", "y"}, ""},
      {"claude transport out of order", "claude", {"claude", "--verbose", "--print", "--output-format", "stream-json"},
       std::nullopt, std::nullopt, std::nullopt, "Saved Claude task has an unsupported transport; save the task again"},
      {"codex exec form", "codex", {"codex", "exec", "--json", "-m", "o", "-"}, std::nullopt, std::nullopt,
       Argv{"codex", "-m", "o", "--ask-for-approval", "never"}, ""},
      {"codex no exec", "codex", {"codex", "--json", "-"}, std::nullopt, std::nullopt, std::nullopt,
       "Saved Codex task has an unsupported transport; save the task again"},
      {"codex no json", "codex", {"codex", "exec", "-"}, std::nullopt, std::nullopt, std::nullopt,
       "Saved Codex task is missing its transport selector"},
      {"codex no dash", "codex", {"codex", "exec", "--json", "x"}, std::nullopt, std::nullopt, std::nullopt,
       "Saved Codex task has an unsupported prompt; save the task again"},
      {"gemini without terminal argv", "gemini", {"gemini"}, std::nullopt, std::nullopt, std::nullopt,
       "Saved agent task has no terminal command; save the task again"},
      {"empty terminal argv", "gemini", {"gemini"}, Argv{}, std::nullopt, std::nullopt, "Scheduled agent command is invalid"},
      {"NUL", "gemini", {"gemini"}, Argv{"gem", std::string("a\0b", 3)}, std::nullopt, std::nullopt,
       "Scheduled agent command is invalid"},
      {"codex decides approvals with -c", "codex", {}, Argv{"codex", "-c", "  approval_policy=never"}, std::nullopt,
       Argv{"codex", "-c", "  approval_policy=never"}, ""},
      {"codex -a", "codex", {}, Argv{"codex", "-a", "on-request"}, std::nullopt, Argv{"codex", "-a", "on-request"}, ""},
      {"codex --config=approval", "codex", {}, Argv{"codex", "--config=approval_policy=x"}, std::nullopt,
       Argv{"codex", "--config=approval_policy=x"}, ""},
      {"network for the one branch base", "codex", {}, Argv{"codex", "--sandbox", "workspace-write"},
       "scheduled-find-critical-bugs",
       Argv{"codex", "--sandbox", "workspace-write", "-c", "sandbox_workspace_write.network_access=true",
            "--ask-for-approval", "never"},
       ""},
      {"other sandbox value", "quillmoret", {}, Argv{"q", "-s", "read-only"}, "scheduled-find-critical-bugs",
       Argv{"q", "-s", "read-only", "--ask-for-approval", "never"}, ""},
      {"two sandbox settings", "codex", {}, Argv{"codex", "--sandbox=workspace-write", "-s", "workspace-write"},
       "scheduled-find-critical-bugs",
       Argv{"codex", "--sandbox=workspace-write", "-s", "workspace-write", "--ask-for-approval", "never"}, ""},
      {"network already set", "codex", {}, Argv{"codex", "-s", "workspace-write", "--config", "sandbox_workspace_write.network_access=false"},
       "scheduled-find-critical-bugs",
       Argv{"codex", "-s", "workspace-write", "--config", "sandbox_workspace_write.network_access=false",
            "--ask-for-approval", "never"},
       ""},
      {"other branch base", "codex", {}, Argv{"codex", "--sandbox", "workspace-write"}, "nightly",
       Argv{"codex", "--sandbox", "workspace-write", "--ask-for-approval", "never"}, ""},
      {"placeholders expanded", "gemini", {}, Argv{"gemini", "--dir={{WORKTREE_PATH}}"}, std::nullopt,
       Argv{"gemini", "--dir=/w"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentLaunchSpec spec;
    spec.provider = c.provider;
    spec.argv = c.argv;
    spec.terminal_argv = c.terminal_argv;
    spec.branch_base = c.branch_base;
    // The value and the error are both compared, so a refusal that still returned a command, or a
    // success with a message, would fail.
    auto result = normalize_agent_argv(spec, sample_table());
    EXPECT_EQ(result.value, c.expected);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(SkillBase64, DecodesCanonicalInputAndNamesEachError) {
  std::string error;
  EXPECT_EQ(decode_skill_base64("aGVsbG8=", &error), "hello");
  EXPECT_EQ(decode_skill_base64("aGk=", &error), "hi");
  EXPECT_EQ(decode_skill_base64("", &error), "");
  // Symbols are reported by their ASCII code and position: '*' is 42 at offset 3. A length that
  // leaves one symbol over, such as 5, cannot hold a byte. The last two rows are not canonical:
  // 'l' stands for 37, binary 100101, and its low two bits are left over after the second byte, so
  // they must be zero; for 'B' in "aB==" it is the low four bits.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"aGV*bG8=", "Invalid symbol 42, offset 3."},
      {"aG=sbG8=", "Invalid symbol 61, offset 2."},
      {"aGVsbG8", "Invalid padding"},
      {"aGVsbG8==", "Invalid padding"},
      {"aGVsb", "Invalid input length: 5"},
      {"a===", "Invalid input length: 1"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aB==", "Invalid last symbol 66, offset 1."},
  };
  for (const Case& c : cases) {
    // Cleared so that the message of the previous row cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(decode_skill_base64(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(SkillFiles, SnapshotModesLinesAndFailuresThatLeaveNothing) {
  test::TempDir dir("qmsk");
  const std::string root = dir.path() + "/logs/E.skills";
  EXPECT_EQ(skills_root_for_log(dir.path() + "/logs/E.log"), root);
  // Where base64 content is given it wins over the text, so "ignored" never reaches run.sh. The
  // last field chooses between mode 0755 and 0644. The folder named a&b is there for the escaping
  // check further down.
  std::vector<SkillFile> files = {
      {"review/SKILL.md", "# Review", std::nullopt, false},
      {"review/run.sh", "ignored", encode_base64("#!/bin/sh\necho hi\n"), true},
      {"a&b/SKILL.md", "x", std::nullopt, false},
  };
  // An unset result means success; a failure returns its message.
  ASSERT_EQ(snapshot_skill_files(files, root), std::nullopt);
  EXPECT_EQ(test::slurp(root + "/review/SKILL.md"), "# Review");
  EXPECT_EQ(test::slurp(root + "/review/run.sh"), "#!/bin/sh\necho hi\n");
  struct stat st;
  ASSERT_EQ(::stat((root + "/review/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((root + "/review/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const auto lines = skill_md_lines(files, root);
  // Three files but two lines: run.sh is written to the snapshot and not listed for the agent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "- \"" + root + "/review/SKILL.md\"");
  const std::string block = skills_context_block(lines);
  EXPECT_EQ(block.rfind("<quillmoret_context>\nSkills for this run: read these SKILL.md files directly", 0), 0u);
  // The paths stand inside a tagged block, so the ampersand of a&b is escaped. Without any
  // SKILL.md the whole block is empty, with no bare tags, as the next check shows.
  EXPECT_NE(block.find("/a&amp;b/SKILL.md\"\n</quillmoret_context>"), std::string::npos);
  EXPECT_EQ(skills_context_block(skill_md_lines({{"x/run.sh", "", std::nullopt, false}}, root)), "");

  // Counts entries with the .skills- prefix next to the snapshot roots, where a failed snapshot
  // could leave its unfinished folder.
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() + "/logs")) {
      n += entry.path().filename().string().rfind(".skills-", 0) == 0;
    }
    return n;
  };
  // An existing snapshot is left as it was.
  EXPECT_EQ(snapshot_skill_files({{"other/SKILL.md", "new", std::nullopt, false}}, root),
            "Could not prepare skills: Skill snapshot already exists for this execution");
  // The second snapshot was refused as a whole and added nothing to the first one.
  EXPECT_FALSE(fs::exists(root + "/other"));
  // '%' is ASCII 37 and the first symbol, hence offset 0. The failure arises from the content,
  // after the path was found acceptable, yet no F.skills may remain.
  EXPECT_EQ(snapshot_skill_files({{"x", "", std::string("%%%="), false}}, dir.path() + "/logs/F.skills"),
            "Could not prepare skills: Invalid symbol 37, offset 0.");
  EXPECT_EQ(snapshot_skill_files({{"../x", "", std::nullopt, false}}, dir.path() + "/logs/G.skills"),
            "../x must not escape the worktree");
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() + "/logs/F.skills"));
}

// Gives each test a worktree, an environment and an empty record to launch from.
// prepare_agent_launch reports through these members as well as through its result: the tests read
// the final command from argv_, the added variables from env_ and the provider's paths from
// record_. Several calls in one test share env_, spec_ and record_, so what one call or test step
// sets is still there for the next unless it is erased or reset.
class LaunchFolder : public ::testing::Test {
 protected:
  LaunchFolder() : dir_("qmlf") {
    worktree_ = dir_.path() + "/worktree";
    fs::create_directories(worktree_);
    env_["HOME"] = dir_.path() + "/home";
    env_["PATH"] = "/usr/bin:/bin";
    host_.agents = agent_session::new_agent_registry("remote:ctx");
    record_.worktree_path = worktree_;
  }
  // Replaces the provider and the command on every call and keeps the rest of spec_. The command
  // goes into argv_ because the launch preparation rewrites it in place.
  AgentLaunchPlanResult prepare(const std::string& provider, Argv argv) {
    spec_.provider = provider;
    argv_ = std::move(argv);
    return prepare_agent_launch(host_, spec_, argv_, env_, worktree_ + "/prompt.md", record_);
  }
  test::TempDir dir_;
  std::string worktree_;
  EnvironmentMap env_;
  RunHost host_;
  AgentLaunchSpec spec_;
  Argv argv_;
  ExecutionAgentInfo record_;
};

TEST_F(LaunchFolder, ClaudeSettingsMergeOrRefuse) {
  // The file lies in the worktree and is named below without a folder, so the launch has to look
  // it up from the worktree and not from the test's own working directory.
  std::ofstream(worktree_ + "/mine.json") << R"({"theme":"dark","hooks":{"Stop":[{"x":1}]},"permissions":{"defaultMode":"ask"}})";
  struct Case {
    const char* name;
    Argv extra;
    std::string error;
  } refusals[] = {
      {"no value", {"--settings"}, "Claude --settings requires a value"},
      {"missing file", {"--settings=nope.json"}, "Cannot load Claude settings: No such file or directory"},
      {"array", {"--settings", "[]"}, "Claude settings must be an object"},
      {"hooks array", {"--settings", R"({"hooks":[]})"}, "Claude hooks must be an object"},
      {"entry object", {"--settings", R"({"hooks":{"Stop":{}}})"}, "Claude hook entries must be arrays"},
      {"permissions text", {"--settings", R"({"permissions":"x"})"}, "Claude permissions must be an object"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    // The program must exist, since an unavailable executable is refused with an error of its own.
    Argv argv = {"/bin/true"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(prepare("claude", argv).error, c.error);
  }

  auto plan = prepare("claude", {"/bin/true", "--settings=mine.json", "--model", "x"});
  ASSERT_TRUE(plan.value) << plan.error;
  const std::string folder = fs::path(plan.value->launch_script_path).parent_path().string();
  const Json settings = *parse_json_strict(test::slurp(folder + "/claude-settings.json"));
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(settings["permissions"]["defaultMode"], "ask");
  // The user's own Stop entry stays first and the recording hook is appended after it, so index 1
  // below is the added one. Events missing from mine.json get the added entry alone.
  ASSERT_EQ(settings["hooks"]["Stop"].size(), 2u);
  // The hook appends its standard input to a log in the launch folder; umask 077 keeps that log
  // private if the hook is what creates it.
  EXPECT_EQ(settings["hooks"]["Stop"][1]["hooks"][0]["command"],
            "umask 077; cat >> '" + folder + "/claude-hooks.jsonl'");
  for (const char* event : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
                            "PermissionRequest", "SessionEnd"}) {
    EXPECT_EQ(settings["hooks"][event].size(), 1u) << event;
  }
  // The user's --settings argument is taken out and the merged file is passed in its place at the
  // end, so the agent sees a single settings source and the other arguments keep their order.
  EXPECT_EQ(argv_, (Argv{"/bin/true", "--model", "x", "--settings", folder + "/claude-settings.json"}));
  EXPECT_EQ(env_["CLAUBBIT"], "1");
  EXPECT_EQ(env_["QUILLMORET_AGENT_SESSION_LOG_PATH"], folder + "/claude-hooks.jsonl");
  EXPECT_EQ(env_["QUILLMORET_EXECUTION_CONTEXT_ID"], "remote:ctx");
  EXPECT_EQ(record_.provider_home_path, dir_.path() + "/home/.claude");
  EXPECT_EQ(record_.history_root_path, dir_.path() + "/home/.claude/projects");
  EXPECT_EQ(record_.provider_settings_path, folder + "/claude-settings.json");
  // The record holds the command after the rewriting, not the one that was passed in.
  EXPECT_EQ(record_.command, argv_);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/claude-settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Inline settings; a permission mode on the command line leaves the
  // settings' permissions alone.
  auto inline_plan = prepare("claude", {"/bin/true", "--dangerously-skip-permissions", "--settings", R"({"a":1})"});
  ASSERT_TRUE(inline_plan.value);
  const Json inline_settings =
      *parse_json_strict(test::slurp(fs::path(inline_plan.value->launch_script_path).parent_path().string() +
                                     "/claude-settings.json"));
  EXPECT_EQ(inline_settings["a"], 1);
  EXPECT_FALSE(inline_settings.contains("permissions"));
  auto plain = prepare("claude", {"/bin/true"});
  ASSERT_TRUE(plain.value);
  // With neither settings nor a permission flag the mode becomes dontAsk, whereas the "ask" from
  // mine.json was kept above. The path in record_ is that of the latest prepare.
  EXPECT_EQ(parse_json_strict(test::slurp(*record_.provider_settings_path))->at("permissions")["defaultMode"], "dontAsk");
}

TEST_F(LaunchFolder, TrustKeysGeminiAndCodexEnvironment) {
  const std::string repo = dir_.path() + "/repo";
  fs::create_directories(repo);
  // Reaching the repository through a link gives it two names, and the trust argument must carry
  // both.
  fs::create_directory_symlink(repo, dir_.path() + "/link");
  record_.repository_path = dir_.path() + "/link";
  auto plan = prepare("codex", {"/bin/true"});
  ASSERT_TRUE(plan.value) << plan.error;
  ASSERT_GE(argv_.size(), 3u);
  EXPECT_EQ(argv_[argv_.size() - 2], "-c");
  // The order is the resolved repository, the path as given, then the worktree. Once the record
  // holds the resolved path itself, further down, the repository appears once and not twice.
  EXPECT_EQ(argv_.back(), "projects={\"" + repo + "\"={trust_level=\"trusted\"},\"" + dir_.path() +
                              "/link\"={trust_level=\"trusted\"},\"" + worktree_ + "\"={trust_level=\"trusted\"}}");
  EXPECT_EQ(env_["CODEX_TUI_RECORD_SESSION"], "1");
  EXPECT_EQ(record_.history_root_path, dir_.path() + "/home/.codex/sessions");
  record_.repository_path = repo;
  ASSERT_TRUE(prepare("quillmoret", {"/bin/true"}).value);
  EXPECT_EQ(argv_.back(), "projects={\"" + repo + "\"={trust_level=\"trusted\"},\"" + worktree_ +
                              "\"={trust_level=\"trusted\"}}");

  // A value the user has set is kept, even "false"; the variable is filled in when it is absent.
  env_["GEMINI_CLI_TRUST_WORKSPACE"] = "false";
  ASSERT_TRUE(prepare("gemini", {"/bin/true"}).value);
  EXPECT_EQ(env_["GEMINI_CLI_TRUST_WORKSPACE"], "false");
  env_.erase("GEMINI_CLI_TRUST_WORKSPACE");
  fs::create_directories(dir_.path() + "/bin");
  std::ofstream(dir_.path() + "/bin/gemini") << "#!/bin/sh\n";
  ::chmod((dir_.path() + "/bin/gemini").c_str(), 0755);
  // The provider is "other" here, so the program's file name alone is what brings in the gemini
  // variable.
  ASSERT_TRUE(prepare("other", {dir_.path() + "/bin/gemini"}).value);
  EXPECT_EQ(env_["GEMINI_CLI_TRUST_WORKSPACE"], "true");

  EXPECT_EQ(prepare("other", {"no-such-agent-program"}).error, "Agent executable no-such-agent-program is unavailable");
  // A flag that is present but empty is refused. It is cleared again before the next check, which
  // is after a different error.
  spec_.prompt_flag = {""};
  spec_.prompt_delivery = PromptDelivery::kTerminal;
  EXPECT_EQ(prepare("other", {"/bin/true"}).error, "Scheduled agent prompt flag is invalid");
  spec_.prompt_flag.clear();
  record_.worktree_path.reset();
  EXPECT_EQ(prepare("other", {"/bin/true"}).error, "Scheduled worktree is missing");
  // The worktree path is still unset at this point, so getting the home directory error shows that
  // the home is checked before the worktree.
  env_.erase("HOME");
  EXPECT_EQ(prepare("other", {"/bin/true"}).error, "The remote account has no home directory");
}

TEST_F(LaunchFolder, TheLaunchScriptRunsTheAgentWithAnIntactPrompt) {
  // A stand-in agent: records its arguments and its standard input, exits 3.
  const std::string agent = dir_.path() + "/agent.sh";
  const std::string seen = dir_.path() + "/seen";
  // Each argument is printed between angle brackets, which makes the boundaries between them
  // visible: "x y" as one argument gives <x y>. Both files are written with >, so the second round
  // does not see the first one's output.
  std::ofstream(agent) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > " + seen +
                              ".args\ncat > " + seen + ".stdin\nexit 3\n";
  ::chmod(agent.c_str(), 0755);
  // Holds both kinds of quotes, two forms of command substitution, a variable and a line break. If
  // a shell evaluated the text on its way to the agent, the file pwned would appear.
  const std::string prompt = "it's \"quoted\" $(touch " + dir_.path() + "/pwned) `id` $HOME\nline two\n";
  std::ofstream(worktree_ + "/prompt.md") << prompt;
  spec_.shell = "dash";
  for (PromptDelivery delivery : {PromptDelivery::kArgument, PromptDelivery::kStdin}) {
    SCOPED_TRACE(prompt_delivery_text(delivery));
    spec_.prompt_delivery = delivery;
    spec_.prompt_flag = delivery == PromptDelivery::kArgument ? Argv{"--prompt"} : Argv{};
    auto plan = prepare("other", {agent, "x y"});
    ASSERT_TRUE(plan.value) << plan.error;
    const std::string script = test::slurp(plan.value->launch_script_path);
    std::vector<std::string> lines;
    // Collects the lines that end in a newline; text after the last newline would not be counted.
    for (size_t start = 0, end; (end = script.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(script.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 8u) << script;
    EXPECT_EQ(lines[0], "#!/bin/sh");
    EXPECT_EQ(lines[1], "umask 077");
    // $? is overwritten by each command, so the agent's status has to be saved before anything
    // else runs.
    EXPECT_EQ(lines[4], "quillmoret_exit=$?");
    // The script ends by turning into a login shell of the configured kind, given by its absolute
    // path, so the terminal stays usable after the agent has exited.
    EXPECT_EQ(lines[7].rfind("exec '/", 0), 0u);
    EXPECT_TRUE(lines[7].ends_with("dash' -l")) << lines[7];
    auto run = test::run_program_once({"/usr/bin/dash", plan.value->launch_script_path},
                                      {"HOME=" + dir_.path(), "PATH=/usr/bin:/bin"});
    // This 0 comes from the final dash. The agent's own status, 3, is found in the printed message
    // and in the exit code file.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\n[Quillmoret] Agent exited with status 3.\n");
    EXPECT_TRUE(fs::exists(plan.value->started_marker_path));
    EXPECT_EQ(test::slurp(plan.value->exit_code_path), "3\n");
    EXPECT_FALSE(fs::exists(dir_.path() + "/pwned"));
    // $(cat ...) drops the prompt's final newline, as command substitution does.
    const std::string trimmed_prompt = prompt.substr(0, prompt.size() - 1);
    if (delivery == PromptDelivery::kArgument) {
      EXPECT_EQ(test::slurp(seen + ".args"), "<x y><--prompt><" + trimmed_prompt + ">");
      EXPECT_EQ(test::slurp(seen + ".stdin"), "");
    } else {
      // On standard input the prompt arrives whole, with its final newline, and no flag or prompt
      // text is added to the arguments.
      EXPECT_EQ(test::slurp(seen + ".args"), "<x y>");
      EXPECT_EQ(test::slurp(seen + ".stdin"), prompt);
    }
  }
}

// The real codex program accepts the final command line of a run (followed
// by a command that needs no account) and refuses it once the trust or the
// approval argument is changed.
TEST_F(LaunchFolder, TheRealCodexAcceptsTheFinalCommandLine) {
  const std::string codex = test::codex_npm_bin();
  if (!fs::exists(codex)) GTEST_SKIP() << "codex is installed by scripts/install-deps";
  spec_.provider = "codex";
  // Starts from the saved exec form, so the line under test passes through both steps: normalizing
  // removes exec, --json and the dash and adds the approval choice, then prepare adds the trust
  // argument.
  spec_.argv = {codex, "exec", "--json", "-"};
  auto argv = normalize_agent_argv(spec_, sample_table());
  ASSERT_TRUE(argv.value) << argv.error;
  auto plan = prepare("codex", *argv.value);
  ASSERT_TRUE(plan.value) << plan.error;
  // The program, the two approval words and the two words of the trust argument make five.
  ASSERT_GE(argv_.size(), 5u);
  std::vector<std::string> env;
  // Uses the environment the plan hands to the launch, so codex runs with the variables a real run
  // would get.
  for (const auto& [k, v] : plan.value->environment) env.push_back(k + "=" + v);
  // Takes the line by value, so the appended words do not reach argv_ and the changed copies below
  // start from the same command.
  auto run_with = [&](Argv line) {
    line.push_back("features");
    line.push_back("list");
    return test::run_program_once(line, env, "", std::chrono::seconds(60));
  };
  auto accepted = run_with(argv_);
  EXPECT_EQ(accepted.status, 0) << accepted.err;

  // The two altered lines show that codex does read these arguments: were they ignored, the
  // success above would prove nothing.
  Argv bad_trust = argv_;
  // The search includes the quotes, nine characters in all. Without them the first trust level is
  // a bare word, which is not a TOML value.
  const size_t at = bad_trust.back().find("\"trusted\"");
  ASSERT_NE(at, std::string::npos);
  bad_trust.back().replace(at, 9, "trusted");
  EXPECT_NE(run_with(bad_trust).status, 0);
  // Copied from argv_ again, so the approval word is the one difference from the accepted line.
  Argv bad_approval = argv_;
  auto never = std::find(bad_approval.begin(), bad_approval.end(), "never");
  ASSERT_NE(never, bad_approval.end());
  *never = "sometimes";
  EXPECT_NE(run_with(bad_approval).status, 0);
}

}  // namespace
}  // namespace qm::scheduled_tasks
