// The agentSession/ methods on real terminals whose foreground is a small
// stand-in agent (named `codex` or `claude`) that holds chosen files open
// and writes a live-session file.
#include "agent_session/session_fixture.h"

namespace qm::test {
namespace {

// Each case spoils a valid registration. The first spoils both launchId and provider and expects
// the launchId message, which pins the order of those two checks.
TEST_F(SessionMethodsTest, RegistrationRefusesInOrderAndChangesNothing) {
  const std::string id = agent_terminal("codex", "");
  const std::string history = write_rollout("r.jsonl", {codex_rollout(kSession)});
  const std::string outside = canonical(home_.path()) + "/elsewhere.jsonl";
  // The outside file has to exist: a missing path without a root fails earlier, with the "does not
  // exist" message, and would not reach the check against the history root.
  write(outside, "");
  const std::string registration = "-32006 Failed to register provider session: ";
  struct Case {
    Json overrides;
    std::string expected;
  };
  // A missing history file is refused here because no root is given. A root that is given must
  // itself resolve, and it does not excuse a history file that lies outside it.
  const std::vector<Case> cases = {
      {{{"launchId", "nope"}, {"provider", "other"}}, registration + "launchId must be a UUID"},
      {{{"provider", "other"}}, registration + "provider must be claude, codex or quillmoret"},
      {{{"providerSessionId", std::string(600, 's')}}, registration + "providerSessionId is invalid"},
      {{{"providerSessionId", "   "}}, registration + "providerSessionId is invalid"},
      {{{"provider", "claude"}}, registration + "remote terminal foreground process does not match the provider"},
      {{{"cwd", home_.path()}}, registration + "cwd does not match the remote terminal working directory"},
      {{{"historyRootPath", work_ + "/none"}},
       registration + "historyRootPath could not be resolved: No such file or directory (os error 2)"},
      {{{"historyPath", codex_root_ + "/new.jsonl"}},
       registration + "historyPath does not exist and no historyRootPath was provided"},
      {{{"historyPath", outside}}, registration + "historyPath is outside its provider history root"},
      {{{"historyPath", outside}, {"historyRootPath", codex_root_}},
       registration + "historyPath is outside its provider history root"},
      {{{"sessionLogPath", work_ + "/none.jsonl"}},
       registration + "sessionLogPath could not be resolved: No such file or directory (os error 2)"},
      {{{"terminalId", "6f1c2d3e-0000-4c6d-8e7f-901a2b3c4d5e"}},
       "-32006 Failed to verify remote terminal: Terminal not found"},
      {{{"historyPath", 7}}, "-32006 Invalid provider-session registration: "},
  };
  for (const auto& c : cases) {
    const std::string got = failure(session_call("agentSession/register", register_params(id, history, c.overrides)));
    // Compares just the expected prefix, because the last case, a number for historyPath, ends in
    // parser text that the test leaves open.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.overrides.dump();
    // Asked after each refusal, so a handler that stored a binding before finishing its checks
    // would be caught at the case that caused it.
    EXPECT_EQ(snapshot_text(id),
              "-32006 Provider session was not found: remote terminal has no exact provider-session binding");
  }
  // The parameters are valid and the terminal exists, so ownership by client-a is the sole reason
  // for this refusal.
  EXPECT_EQ(failure(session_call("agentSession/register", register_params(id, history), "client-b")),
            "-32006 Failed to verify remote terminal: Terminal belongs to another remote client");
}

// Follows one terminal's revision through 1, 2 and 3, then uses a second terminal to show that a
// session can be bound for writing in one place at a time.
TEST_F(SessionMethodsTest, BindingsAreReplacedByNewLaunchesAndDroppedWithTheirTerminal) {
  const std::string id = agent_terminal("codex", "");
  const std::string history = write_rollout("r.jsonl", {codex_rollout(kSession)});
  std::filesystem::create_directory_symlink(codex_root_ + "/2026", work_ + "/link");

  // The history path goes through a symlink inside the working directory, yet the snapshot must
  // name the real file under the history root. Without resolving it, the path would seem to lie
  // outside that root.
  auto first = session_call("agentSession/register",
                            register_params(id, work_ + "/link/01/02/r.jsonl", {{"resumeCommandPrefix", "codex resume"}}));
  ASSERT_TRUE(first.ok()) << failure(first);
  const Json& snap = first.value();
  EXPECT_EQ(snap["historyPath"], history);
  // No root was sent, and the one used by default is not reported back.
  EXPECT_EQ(snap["historyRootPath"], nullptr);
  EXPECT_EQ(snap["lifecycle"], "idle");
  EXPECT_EQ(snap["frontend"], "terminal");
  EXPECT_EQ(snap["executionContextId"], "remote:test-context");
  EXPECT_EQ(snap["terminalProcessName"], "codex");
  EXPECT_EQ(snap["resumeCommandPrefix"], "codex resume");
  EXPECT_EQ(snap["revision"], 1);

  // Repeating the same launch and session is accepted and raises the revision from 1 to 2.
  EXPECT_TRUE(session_call("agentSession/register", register_params(id, history)).ok());
  EXPECT_EQ(snapshot_text(id), std::string(kSession) + "@2");
  // A launch stands for one session, so a different session id under kLaunch is refused. The next
  // call shows that the same terminal may change session when the launch id changes too.
  EXPECT_EQ(failure(session_call("agentSession/register",
                                 register_params(id, history, {{"providerSessionId", kSecondSession}}))),
            "-32006 Failed to register provider session: one launch generation cannot identify two provider sessions");
  EXPECT_TRUE(session_call("agentSession/register",
                           register_params(id, history, {{"launchId", kOtherLaunch}, {"providerSessionId", "short"}}))
                  .ok());
  // The revision goes on to 3 across the new launch instead of starting again. It also shows that
  // the refused call in between did not use up a number, and that a session id need not be a UUID.
  EXPECT_EQ(snapshot_text(id), "short@3");
  EXPECT_EQ(snapshot_text(id, "client-b"),
            "-32006 Provider session was not found: terminal binding belongs to another remote client");

  // The same session on a second terminal, in other letter case.
  const std::string second = agent_terminal("codex", "");
  // "SHORT" collides with the "short" held by the first terminal, so session ids are compared
  // without regard to letter case.
  EXPECT_EQ(failure(session_call("agentSession/register",
                                 register_params(second, history, {{"providerSessionId", "SHORT"}}))),
            "-32006 Failed to register provider session: provider session already has a write-capable terminal "
            "binding");

  // The registered agent is still the foreground; not once a Chat owns it.
  auto fg = session_call("agentSession/foregroundSnapshot", {{"terminalId", second}});
  ASSERT_TRUE(fg.ok());
  EXPECT_FALSE(fg.value()["matchesRegisteredSession"]);
  // kSession is free again because the first terminal moved on to "short"; otherwise this would
  // fail as a second write-capable binding.
  ASSERT_TRUE(session_call("agentSession/register", register_params(second, history)).ok());
  fg = session_call("agentSession/foregroundSnapshot", {{"terminalId", second}});
  EXPECT_EQ(fg.value()["foreground"]["detectedProvider"], "codex");
  EXPECT_TRUE(fg.value()["matchesRegisteredSession"]) << fg.value().dump();
  // Changes the stored binding directly. The process in the foreground stays the same, so the flag
  // can turn false for no reason other than the frontend's owner.
  state_->agents->bindings.at(second).frontend->frontend = "chat";
  EXPECT_FALSE(session_call("agentSession/foregroundSnapshot", {{"terminalId", second}}).value()["matchesRegisteredSession"]);

  // Closing the terminal drops its binding. The answer is then the same as for a terminal that was
  // not registered at all.
  ASSERT_TRUE(call("terminal/close", {{"terminalId", id}}).ok());
  EXPECT_EQ(snapshot_text(id),
            "-32006 Provider session was not found: remote terminal has no exact provider-session binding");
}

TEST_F(SessionMethodsTest, ForegroundOfAShellAtItsPrompt) {
  const std::string id = create({{"cwd", work_}});
  Json result;
  // A new shell may not be reported as the foreground at once, so the call is repeated until an
  // object appears. The last reply is kept for the checks below.
  ASSERT_TRUE(eventually([&] {
    auto r = session_call("agentSession/foregroundSnapshot", {{"terminalId", id}});
    result = r.ok() ? r.value() : Json();
    return result.is_object() && result["foreground"].is_object();
  }));
  // A shell is reported as a foreground process but maps to no provider, so discovery for codex is
  // refused as a mismatch and not answered with "pending".
  EXPECT_EQ(result["foreground"]["detectedProvider"], nullptr);
  EXPECT_FALSE(result["matchesRegisteredSession"]);
  EXPECT_EQ(failure(session_call("agentSession/discover", discover_params(id))),
            "-32006 Failed to discover provider session: remote terminal foreground process does not match the "
            "provider");
  EXPECT_EQ(failure(session_call("agentSession/foregroundSnapshot", {{"terminalId", id}}, "client-b")),
            "-32006 Failed to inspect terminal foreground process: Terminal belongs to another remote client");
}

// Without a session log, the evidence is the set of rollout files the foreground process holds
// open. Exactly one of them must be a root session.
TEST_F(SessionMethodsTest, CodexDiscoveryBindsTheRolloutItsAgentHoldsOpen) {
  // The rollout spells the id in capitals while the snapshot is expected to give kSession, so
  // discovery turns the id into lower case. This local name hides the upper() helper within the
  // test.
  const std::string upper = "0199A8F2-1C3D-7E4F-8A9B-0C1D2E3F4A5B";
  const std::string root = write_rollout("root.jsonl", {codex_rollout(upper)});
  // The agent_role entry marks this rollout as a sub-agent's. The agent holds two files open, but
  // one root is left, so the choice is still clear.
  const std::string sub = write_rollout("sub.jsonl", {codex_rollout(kSecondSession, {{"agent_role", "worker"}})});
  const std::string id = agent_terminal("codex", "--hold " + root + " --hold " + sub);
  auto bound = session_call("agentSession/discover", discover_params(id));
  ASSERT_TRUE(bound.ok()) << failure(bound);
  EXPECT_EQ(bound.value()["status"], "bound");
  EXPECT_FALSE(bound.value().contains("reason"));
  EXPECT_EQ(bound.value()["snapshot"]["providerSessionId"], kSession);
  EXPECT_EQ(bound.value()["snapshot"]["historyPath"], root);
  EXPECT_EQ(bound.value()["snapshot"]["historyRootPath"], codex_root_);

  // The same session id as in sub.jsonl but without agent_role, so it counts as a root. Holding it
  // next to root.jsonl makes two candidates, and discovery fails instead of picking one.
  const std::string another = write_rollout("another.jsonl", {codex_rollout(kSecondSession)});
  const std::string both = agent_terminal("codex", "--hold " + root + " --hold " + another);
  EXPECT_EQ(failure(session_call("agentSession/discover", discover_params(both))),
            "-32006 Failed to discover provider session: the exact provider foreground owns multiple root rollout "
            "sessions");
}

// The agent holds no rollout open here, so what discovery finds comes from the session log alone.
TEST_F(SessionMethodsTest, CodexDiscoveryFromTheSessionLog) {
  const std::string id = agent_terminal("codex", "");
  const std::string rollout = write_rollout("r.jsonl", {codex_rollout(kSession)});
  const std::string log = work_ + "/session-log.jsonl";
  // Builds one log line with its newline, so two results can be joined to form a log with two
  // session starts.
  auto start = [&](const Json& extra) {
    Json r = {{"ts", "2026-01-02T10:00:00Z"}, {"dir", "meta"}, {"kind", "session_start"}, {"cwd", work_}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r.dump() + "\n";
  };
  const std::string discovery = "-32006 Failed to discover provider session: ";
  struct Case {
    std::string log;
    mode_t mode;
    std::string expected;  // "pending", "bound <id>" or the failure
  };
  // A start that names no session is merely "pending", while one that names a session must also
  // give a rollout that exists and carries the same id. Either thread_id or session_id can supply
  // the name. The 0644 case has otherwise good evidence, so the file mode alone causes its
  // refusal.
  const std::vector<Case> cases = {
      {start(Json::object()), 0600, "pending"},
      {start({{"terminalId", "other"}}), 0600, discovery + "Codex session_start belongs to another terminal"},
      {start({{"thread_id", kSession}}), 0600,
       discovery + "Codex session_start named a provider session without a rollout"},
      {start({{"thread_id", kSecondSession}, {"rollout_path", rollout}}), 0600,
       discovery + "Codex rollout does not match session_start identity"},
      {start({{"session_id", kSession}, {"rollout_path", codex_root_ + "/2026/01/02/later.jsonl"}}), 0600,
       discovery + "No such file or directory (os error 2)"},
      {start(Json::object()) + start(Json::object()), 0600,
       discovery + "Codex lifecycle log has ambiguous session_start evidence"},
      {start({{"session_id", kSession}, {"rollout_path", rollout}}), 0644,
       discovery + "sessionLogPath must not be accessible by group or other users"},
      {start({{"session_id", "0199A8F2-1C3D-7E4F-8A9B-0C1D2E3F4A5B"}, {"rollout_path", rollout},
              {"terminalId", id}, {"launchId", kLaunch}, {"provider", "Codex"}}),
       0600, std::string("bound ") + kSession},
  };
  for (const auto& c : cases) {
    // The same log path is rewritten with content and mode for each case, so no evidence is
    // carried over from the case before.
    write(log, c.log, c.mode);
    auto r = session_call("agentSession/discover", discover_params(id, {{"sessionLogPath", log}}));
    // Status and snapshot are read from successful replies alone; a failure is turned into text
    // first, so all outcomes compare as strings.
    std::string got = !r.ok() ? failure(r)
                      : r.value()["status"] == "bound"
                          ? "bound " + r.value()["snapshot"]["providerSessionId"].get<std::string>()
                          : r.value()["status"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.log;
  }
  // A session log that is not there is no session log.
  auto pending = session_call("agentSession/discover", discover_params(id, {{"sessionLogPath", work_ + "/gone"}}));
  ASSERT_TRUE(pending.ok()) << failure(pending);
  EXPECT_EQ(pending.value()["status"], "pending");
}

// Three stages on one terminal: a binding made by hand, a discovery that fails and must leave it
// as it was, and a discovery that succeeds and replaces it.
TEST_F(SessionMethodsTest, DiscoveryReplacesABindingAndRestoresItWhenRegistrationFails) {
  const std::string first = write_rollout("first.jsonl", {codex_rollout(kSession)});
  const std::string second = write_rollout("second.jsonl", {codex_rollout(kSecondSession)});
  const std::string id = agent_terminal("codex", "--hold " + second);
  ASSERT_TRUE(session_call("agentSession/register", register_params(id, first)).ok());
  // Registering twice brings the revision to 2. A binding that was rebuilt, not restored, after
  // the failed discovery would probably show another number, so the later check for "@2" has
  // something to detect.
  ASSERT_TRUE(session_call("agentSession/register", register_params(id, first)).ok());
  EXPECT_EQ(snapshot_text(id), std::string(kSession) + "@2");

  // The second session is bound elsewhere: the registration fails and the
  // first binding is back as it was.
  const std::string other = agent_terminal("codex", "");
  // Gives the second session to another terminal, so the discovery below finds valid evidence but
  // cannot register it.
  ASSERT_TRUE(session_call("agentSession/register",
                           register_params(other, second, {{"providerSessionId", kSecondSession}}))
                  .ok());
  EXPECT_EQ(failure(session_call("agentSession/discover", discover_params(id))),
            "-32006 Failed to discover provider session: provider session already has a write-capable terminal "
            "binding");
  EXPECT_EQ(snapshot_text(id), std::string(kSession) + "@2");

  // Closing the other terminal frees the second session, and the same discovery request now
  // succeeds.
  ASSERT_TRUE(call("terminal/close", {{"terminalId", other}}).ok());
  auto bound = session_call("agentSession/discover", discover_params(id));
  ASSERT_TRUE(bound.ok()) << failure(bound);
  // The launch id is still kLaunch. A plain registration would refuse a second session under it,
  // but discovery replaces the old binding, and the revision starts again at 1 instead of going on
  // to 3.
  EXPECT_EQ(snapshot_text(id), std::string(kSecondSession) + "@1");

  state_->agents->bindings.at(id).frontend->frontend = "chat";
  EXPECT_EQ(failure(session_call("agentSession/discover", discover_params(id))),
            "-32006 Failed to discover provider session: session discovery requires a terminal-owned frontend");
  // The frontend is still "chat" at this point, so this message also shows that terminal ownership
  // is checked before the frontend.
  EXPECT_EQ(failure(session_call("agentSession/discover", discover_params(id), "client-b")),
            "-32006 Failed to verify remote terminal: Terminal belongs to another remote client");
}

TEST_F(SessionMethodsTest, DiscoveryWithoutAHistoryRootIsUnsupported) {
  // Removes the directory that SetUp made, so the default history root can no longer be resolved.
  std::filesystem::remove_all(canonical(home_.path()) + "/.codex");
  const std::string id = agent_terminal("codex", "");
  auto r = session_call("agentSession/discover", discover_params(id));
  // A missing default root is a successful reply with a status and a reason. A missing root that
  // the caller named, as in the last check, is an error.
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(r.value()["status"], "unsupported");
  EXPECT_EQ(r.value()["reason"],
            "provider default history root could not be resolved: No such file or directory (os error 2)");
  EXPECT_FALSE(r.value().contains("snapshot"));
  EXPECT_EQ(failure(session_call("agentSession/discover", discover_params(id, {{"historyRootPath", work_ + "/x"}}))),
            "-32006 Failed to discover provider session: historyRootPath could not be resolved: No such file or "
            "directory (os error 2)");
}

// Adds a Claude home with one transcript, plus helpers that reduce a discovery to a short string.
// Tests add evidence of three kinds: a live-session file, a hook log or an open transcript.
class ClaudeDiscoveryTest : public SessionMethodsTest {
 protected:
  void SetUp() override {
    SessionMethodsTest::SetUp();
    claude_home_ = canonical(home_.path()) + "/.claude";
    projects_ = claude_home_ + "/projects";
    std::filesystem::create_directories(claude_home_ + "/sessions");
    // The file name is the session id. Discovery checks this, and refuses a transcript whose name
    // does not fit the session that points to it.
    transcript_ = projects_ + "/-work/" + kSession + ".jsonl";
    write(transcript_, Json{{"type", "user"}, {"sessionId", kSession}, {"cwd", work_}}.dump() + "\n");
  }
  Json claude_params(const std::string& terminal, const Json& overrides = Json::object()) const {
    Json p = discover_params(terminal, {{"provider", "claude"}});
    for (const auto& [k, v] : overrides.items()) p[k] = v;
    return p;
  }
  // "pending", "bound <session id> <lifecycle>" or the failure.
  // Each terminal binds the same session, so the previous binding goes first.
  std::string discover(const std::string& terminal, const Json& overrides = Json::object()) {
    // Clears the bindings of all terminals, not just this one, so a test that calls this helper
    // cannot rely on an earlier binding.
    state_->agents->bindings.clear();
    auto r = session_call("agentSession/discover", claude_params(terminal, overrides));
    if (!r.ok()) return failure(r);
    if (r.value()["status"] != "bound") return r.value()["status"].get<std::string>();
    const Json& s = r.value()["snapshot"];
    return "bound " + s["providerSessionId"].get<std::string>() + " " + s["lifecycle"].get<std::string>();
  }
  // The live session's process start time comes from `ps`, which a loaded
  // host can make miss its deadline; evidence that must be believed is
  // asked for again until it is.
  std::string discover_live(const std::string& terminal, const std::string& expected) {
    std::string got;
    // Stops at the first match, and otherwise returns the last answer after thirty seconds, so the
    // caller's comparison prints what was really found.
    eventually([&] { return (got = discover(terminal)) == expected; }, std::chrono::seconds(30));
    return got;
  }
  // The live-session file is named after the process id of the terminal's foreground, so the agent
  // must already be running there.
  std::string live_file(const std::string& terminal) {
    auto fg = session_call("agentSession/foregroundSnapshot", {{"terminalId", terminal}});
    return claude_home_ + "/sessions/" + std::to_string(fg.value()["foreground"]["processId"].get<int>()) + ".json";
  }
  std::string live_args(const std::string& status, int offset = 0) const {
    return "--live " + claude_home_ + "/sessions " + kSession + " " + status + " --started-offset " +
           std::to_string(offset);
  }

  std::string claude_home_;
  std::string projects_;
  std::string transcript_;
};

// Cases that should be believed use discover_live, which retries. Those expecting "pending" ask
// once, since they look for evidence to be turned down. The status "busy" is reported as the
// lifecycle "running".
TEST_F(ClaudeDiscoveryTest, OnlyATrustedLiveSessionFileIsBelieved) {
  const std::string bound_busy = std::string("bound ") + kSession + " running";
  EXPECT_EQ(discover_live(agent_terminal("claude", live_args("busy")), bound_busy), bound_busy);
  // A recorded start that is off by 4000 is still accepted and one off by 6000 is not, so the
  // allowed difference lies between these two.
  EXPECT_EQ(discover_live(agent_terminal("claude", live_args("busy", -4000)), bound_busy), bound_busy);
  EXPECT_EQ(discover(agent_terminal("claude", live_args("busy", -6000))), "pending");

  // Mode 0620 adds write permission for the group. The content is unchanged, so the mode alone
  // makes the file count for nothing.
  const std::string writable = agent_terminal("claude", live_args("busy"));
  ::chmod(live_file(writable).c_str(), 0620);
  EXPECT_EQ(discover(writable), "pending");

  const std::string large = agent_terminal("claude", live_args("busy"));
  {
    std::string text = slurp(live_file(large));
    // Pads the file to 69,999 bytes: the key, quotes and comma take 9, the filler 70000 - n - 10,
    // and the original n. The text goes in before the last character, which must be the closing
    // brace for the JSON to stay valid.
    text.insert(text.size() - 1, ",\"pad\":\"" + std::string(70000 - text.size() - 10, 'x') + "\"");
    // Written with the default mode 0600, so the size and not the permissions must explain the
    // "pending" that follows.
    write(live_file(large), text);
  }
  EXPECT_EQ(discover(large), "pending");

  const std::string linked = agent_terminal("claude", live_args("busy"));
  const std::string real = live_file(linked) + ".real";
  // The content moves to a neighbouring name and a symlink takes its place. Reading through the
  // link would give good evidence, so "pending" shows that the link itself is refused.
  std::filesystem::rename(live_file(linked), real);
  std::filesystem::create_symlink(real, live_file(linked));
  EXPECT_EQ(discover(linked), "pending");

  // A history root not named `projects` skips the live session.
  std::filesystem::create_directories(claude_home_ + "/history");
  EXPECT_EQ(discover(agent_terminal("claude", live_args("busy")), {{"historyRootPath", claude_home_ + "/history"}}),
            "pending");

  // Puts the same session id under a second project directory, which makes the transcript
  // ambiguous and is an error, not "pending". It stays last because the copy would upset any later
  // live discovery in this test.
  write(projects_ + "/-copy/" + kSession + ".jsonl", slurp(transcript_));
  const std::string multiple =
      "-32006 Failed to discover provider session: Claude native identity has multiple transcripts";
  EXPECT_EQ(discover_live(agent_terminal("claude", live_args("idle")), multiple), multiple);
}

// A hook record is accepted either because of the directory its log lies in or because the record
// itself names the terminal, launch and provider.
TEST_F(ClaudeDiscoveryTest, HookLogSessionStartsMustBelongToTheLaunch) {
  const std::string id = agent_terminal("claude", "");
  auto record = [&](const Json& extra, const std::string& transcript = "") {
    Json r = {{"hook_event_name", "SessionStart"}, {"session_id", kSession}, {"cwd", work_},
              {"transcript_path", transcript.empty() ? transcript_ : transcript}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r.dump() + "\n";
  };
  // These three fields tie a record to the launch. The provider is written "Claude" while the
  // request says "claude", so letter case does not matter.
  const Json managed = {{"terminalId", id}, {"launchId", kLaunch}, {"provider", "Claude"}};
  // The launch directory is in upper case while the request sends the id in lower case, and the
  // raw record is still expected to bind.
  const std::string raw_log = canonical(home_.path()) + "/agent-sessions/" + upper(kLaunch) +
                              "/claude-hooks.jsonl";
  const std::string other_log = work_ + "/hooks.jsonl";
  const std::string discovery = "-32006 Failed to discover provider session: ";
  const std::string second_transcript = projects_ + "/-work/" + kSecondSession + ".jsonl";
  struct Case {
    std::string path;
    std::string log;
    std::string expected;
  };
  // The same plain record binds from raw_log and fails from other_log, so location decides when
  // the fields are absent. Leaving out just terminalId is also a failure. With two records the
  // later one counts: its transcript is named after kSecondSession while its session is kSession,
  // so it is refused although the first record is good.
  const std::vector<Case> cases = {
      {raw_log, record(Json::object()), std::string("bound ") + kSession + " idle"},
      {other_log, record(Json::object()), discovery + "raw Claude hook evidence is not in the managed launch namespace"},
      {other_log, record(managed), std::string("bound ") + kSession + " idle"},
      {other_log, record({{"launchId", kLaunch}, {"provider", "claude"}}),
       discovery + "Claude SessionStart does not belong to this terminal launch"},
      {other_log, record(managed) + record(managed, second_transcript),
       discovery + "Claude transcript filename does not identify the SessionStart session"},
      {other_log, record(managed, projects_ + "/-later/" + kSession + ".jsonl"),
       discovery + "transcriptPath parent could not be resolved: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    write(c.path, c.log);
    EXPECT_EQ(discover(id, {{"sessionLogPath", c.path}}), c.expected) << c.log;
    state_->agents->bindings.clear();
  }

  // A resumed conversation: the later session start wins, before its
  // transcript exists.
  std::filesystem::create_directories(projects_ + "/-work");
  // Both the session id and the transcript path change together, which keeps the file name in line
  // with the session, unlike the mismatch case above.
  Json later = managed;
  later["session_id"] = kSecondSession;
  write(other_log, record(managed) + record(later, second_transcript));
  // The second transcript is not written, but its parent directory exists, and that is enough to
  // bind. With no file to read, the lifecycle is "unknown" instead of "idle".
  EXPECT_EQ(discover(id, {{"sessionLogPath", other_log}}), std::string("bound ") + kSecondSession + " unknown");
}

// There is no live-session file or hook log here, so the transcript the process holds open is what
// is left to go by.
TEST_F(ClaudeDiscoveryTest, OpenTranscriptsAreTheLastEvidence) {
  Json side = {{"type", "user"}, {"sessionId", kSecondSession}, {"cwd", work_}, {"isSidechain", true}};
  const std::string side_only = projects_ + "/-work/" + kSecondSession + ".jsonl";
  write(side_only, side.dump() + "\n");
  // The file is held open and its name matches its session id, but its one record is marked as a
  // sidechain, so it does not identify the main session.
  EXPECT_EQ(discover(agent_terminal("claude", "--hold " + side_only)), "pending");
  // Being held open by the agent makes the lifecycle "running", while the same transcript named by
  // a hook log gave "idle".
  EXPECT_EQ(discover(agent_terminal("claude", "--hold " + transcript_)), std::string("bound ") + kSession + " running");
}

}  // namespace
}  // namespace qm::test
