// Handing a bound session between its terminal and a Chat: suspension of
// the terminal's agent, the resume typed back into its shell, and the
// bound start of a Chat, on real terminals with the stand-in agent run as a
// job of the terminal's shell.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent_session/chat_start.h"
#include "agent_session/session_fixture.h"
#include "agent_session/terminal_frontend.h"

namespace qm::test {
namespace {

using agent_session::ProcessStatusRunner;
using terminal::CapturedCommand;

class TerminalFrontendTest : public SessionMethodsTest {
 protected:
  // A terminal whose shell runs the `codex` stand-in (holding its rollout
  // open) as a foreground job, registered as kSession.
  std::string bound_agent(const std::string& extra_args = "", const std::vector<Json>& extra_records = {},
                          bool with_root = true) {
    // The session's own record comes first and the extra ones after it, so a test can choose how
    // the rollout ends: with task_started last, the session counts as running.
    std::vector<Json> records = {codex_rollout(kSession)};
    records.insert(records.end(), extra_records.begin(), extra_records.end());
    // Kept in the fixture because resume_words() names this path again; it has to be set before a
    // plan is built.
    rollout_ = write_rollout("r.jsonl", records);
    const std::string id = create({{"cwd", work_}});
    type(id, stand_in("codex") + " --hold " + rollout_ + " " + extra_args + "\n");
    // Not the ASSERT form: that returns without a value, which a function returning a string
    // cannot do.
    EXPECT_TRUE(recorder_->wait_output(id, "stand-in ready", std::chrono::seconds(30)));
    Json params = register_params(id, rollout_);
    if (with_root) params["historyRootPath"] = codex_root_;
    // The job leaves the shell's group once the shell has set it up.
    RpcResult registered = RpcResult::failure(0, "not tried");
    EXPECT_TRUE(eventually(
        [&] {
          // A registration can succeed while the terminal still reports another process, so the
          // name is checked as well and the call is repeated until both hold.
          registered = session_call("agentSession/register", params);
          return registered.ok() && registered.value()["terminalProcessName"] == "codex";
        },
        std::chrono::seconds(20)))
        << failure(registered);
    return id;
  }

  // The same rollout is held open after the resume. The first word's file name has to be the
  // provider's, and the session id has to follow "resume", or the plan check refuses the command;
  // extra words go behind the id.
  std::vector<std::string> resume_words(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> words = {stand_in("codex"), "--hold", rollout_, "resume", kSession};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }
  Json ids(const std::string& terminal) const {
    return {{"terminalId", terminal}, {"launchId", kLaunch}, {"providerSessionId", kSession}};
  }
  // An override replaces a whole top-level field. A null one leaves the key in place with no
  // value, which the call reports as a missing field.
  Json stop_params(const std::string& terminal, const Json& overrides = Json::object()) const {
    Json p = ids(terminal);
    p["resumeCommand"] = resume_words();
    for (const auto& [k, v] : overrides.items()) p[k] = v;
    return p;
  }

  // "<frontend>@<revision>" or the failure.
  static std::string frontend_text(const RpcResult& r) {
    if (!r.ok()) return failure(r);
    return r.value()["frontend"].get<std::string>() + "@" + std::to_string(r.value()["revision"].get<uint64_t>());
  }
  std::string stop(const std::string& terminal, const Json& overrides = Json::object()) {
    return frontend_text(session_call("agentSession/stopTerminalFrontend", stop_params(terminal, overrides)));
  }
  std::string start(const std::string& terminal) {
    return frontend_text(session_call("agentSession/startTerminalFrontend", ids(terminal)));
  }
  std::string current(const std::string& terminal) {
    return frontend_text(session_call("agentSession/snapshot", {{"terminalId", terminal}}));
  }

  // A reference to the daemon's own binding, not a copy: later calls see what a test changes
  // through it. A terminal without a binding throws here.
  agent_session::SessionBinding& binding(const std::string& terminal) { return state_->agents->bindings.at(terminal); }
  // Changes the frontend's name and leaves the revision alone, which is why a session suspended at
  // 2 then answers "chat@2".
  void set_frontend(const std::string& terminal, const char* frontend) {
    binding(terminal).frontend->frontend = frontend;
  }
  // The terminals are locked for the lookup alone; the lock is gone on return, so a test can go on
  // using the handle while its session calls run.
  terminal::TerminalHandle terminal_handle(const std::string& id) {
    auto content = state_->terminals->lock();
    return terminal::find_terminal(*content, id).value();
  }
  // The terminal's child is its login shell, so equal process ids mean that no job is in front of
  // it. A failed call or an absent foreground also gives false.
  bool shell_has_foreground(const std::string& id) {
    auto fg = session_call("agentSession/foregroundSnapshot", {{"terminalId", id}});
    return fg.ok() && fg.value()["foreground"].is_object() &&
           fg.value()["foreground"]["processId"] == terminal_handle(id)->child_pid;
  }
  // Lists whatever lies in the folder that TMPDIR names during the test, so an empty answer means
  // that no resume script was left behind.
  std::vector<std::string> resume_scripts() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(scripts_.path())) found.push_back(e.path().string());
    return found;
  }

  TempDir scripts_{"qmr"};
  // Declared after scripts_ because members are built in order and this one reads the folder's
  // path.
  ScopedEnv tmpdir_env_{"TMPDIR", scripts_.path()};
  std::string rollout_;
};

// The cases can share one terminal because a refused plan changes nothing: no plan is kept, the
// agent runs on and the revision is still 1 at the end.
TEST_F(TerminalFrontendTest, PlansAreCheckedBeforeTheyAreKept) {
  const std::string id = bound_agent();
  const std::string invalid = "-32006 Invalid terminal resume plan: ";
  struct Case {
    Json overrides;
    std::string expected;
  };
  // The plan's environment ends up as NAME=value words of an env command. A name with "=" would
  // move the border between name and value, and "-i" would be read as an option. The value with a
  // NUL is built with its length, 3, since the bare literal would end at "x".
  const std::vector<Case> cases = {
      {{{"resumeCommand", nullptr}}, invalid + "missing field `resumeCommand`"},
      {{{"environment", {{"A", 1}}}}, invalid + "invalid type for `environment`: expected an object of strings"},
      {{{"launchId", kOtherLaunch}}, invalid + "launch generation no longer owns this terminal"},
      {{{"resumeCommand", {"/usr/bin/claude", "resume", kSession}}},
       invalid + "structured command executable does not match the provider"},
      {{{"resumeCommand", {"codex", kSession, "resume"}}},
       invalid + "structured command does not resume the exact provider session"},
      {{{"environment", {{"A=B", "x"}}}}, invalid + "Invalid terminal resume environment"},
      {{{"environment", {{"-i", "x"}}}}, invalid + "Invalid terminal resume environment"},
      {{{"environment", {{"1A", "x"}}}}, invalid + "Invalid terminal resume environment"},
      {{{"environment", {{"", "x"}}}}, invalid + "Invalid terminal resume environment"},
      {{{"environment", {{"A", std::string("x\0y", 3)}}}}, invalid + "Invalid terminal resume environment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop(id, c.overrides), c.expected) << c.overrides.dump();
    EXPECT_FALSE(binding(id).restart_plan) << c.overrides.dump();
  }
  EXPECT_EQ(current(id), "terminal@1");
  // An id that belongs to no bound terminal is refused with the same code and prefix as a bad
  // plan.
  EXPECT_EQ(stop(id, {{"terminalId", "0d6b0b52-0000-4c6d-8e7f-901a2b3c4d5e"}}),
            invalid + "remote terminal has no exact provider-session binding");
}

// The plan is checked, then stored, and the lifecycle is looked at after that. So a refusal for a
// busy session leaves the new plan behind, while the agent keeps the foreground and the revision
// stays 1.
TEST_F(TerminalFrontendTest, ARunningAgentKeepsTheTerminalButThePlanIsStored) {
  const Json task_started = {{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}};
  const std::string id = bound_agent("", {task_started});
  EXPECT_EQ(stop(id, {{"environment", {{"MODE", "it's"}}}}),
            "-32006 Failed to suspend terminal agent frontend: provider session is not idle (lifecycle is running)");
  ASSERT_TRUE(binding(id).restart_plan);
  EXPECT_EQ(binding(id).restart_plan->resume_command, resume_words());
  // The quote is stored as it came; quoting for the shell happens when the script is written.
  EXPECT_EQ(binding(id).restart_plan->environment.at("MODE"), "it's");
  EXPECT_EQ(current(id), "terminal@1");
  EXPECT_FALSE(shell_has_foreground(id));
}

// Stopping is repeatable: a session that is already suspended, or owned by a Chat, answers with
// its present state and revision. A session waiting for confirmation is refused, since its agent
// may be on its way back.
TEST_F(TerminalFrontendTest, SuspensionEndsTheAgentOnceAndAnswersAgainUnchanged) {
  const std::string id = bound_agent();
  const auto agent = binding(id).terminal_process_id;
  EXPECT_EQ(stop(id), "terminalSuspended@2");
  // Signal 0 delivers nothing and just asks whether the process exists. A zombie would still
  // answer 0, so -1 means that it has been reaped too.
  EXPECT_EQ(::kill(agent, 0), -1);
  EXPECT_TRUE(eventually([&] { return shell_has_foreground(id); }));
  // Twice: nothing is stopped, the new plan is kept.
  EXPECT_EQ(stop(id, {{"environment", {{"SECOND", "1"}}}}), "terminalSuspended@2");
  EXPECT_EQ(binding(id).restart_plan->environment.count("SECOND"), 1u);
  set_frontend(id, agent_session::kFrontendChat);
  EXPECT_EQ(stop(id), "chat@2");
  set_frontend(id, agent_session::kFrontendAwaitingConfirmation);
  EXPECT_EQ(stop(id), "-32006 Failed to suspend terminal agent frontend: provider session frontend is not "
                      "terminal-owned");
}

// SIGTERM has no effect on this agent, so the suspension has to go on to SIGKILL, which a process
// cannot ignore, before it may report success.
TEST_F(TerminalFrontendTest, AnAgentThatIgnoresSigtermIsKilled) {
  const std::string id = bound_agent("--ignore-term");
  const auto agent = binding(id).terminal_process_id;
  EXPECT_EQ(stop(id), "terminalSuspended@2");
  EXPECT_EQ(::kill(agent, 0), -1);
}

// Two ways in which the foreground is not a job that may be stopped: the agent is the terminal's
// own first process, or the registered agent has gone and the shell is back. Both leave the
// binding at revision 1.
TEST_F(TerminalFrontendTest, OnlyTheRegisteredForegroundAgentIsStopped) {
  const std::string suspended = "-32006 Failed to suspend terminal agent frontend: ";
  // The agent replaced the login shell.
  const std::string replaced = agent_terminal("codex", "--hold " + write_rollout("r.jsonl", {codex_rollout(kSession)}));
  // Set by hand because bound_agent() did not run here and stop() builds its plan from this path.
  rollout_ = codex_root_ + "/2026/01/02/r.jsonl";
  ASSERT_TRUE(session_call("agentSession/register", register_params(replaced, rollout_)).ok());
  // With no shell underneath, ending the agent would leave nothing to type a resume into.
  EXPECT_EQ(stop(replaced),
            suspended + "The provider replaced its login shell; open a managed terminal before switching to Chat");
  EXPECT_EQ(current(replaced), "terminal@1");
  // The next part registers the same session and writes the same r.jsonl for a new terminal, so
  // this one is closed first.
  ASSERT_TRUE(call("terminal/close", {{"terminalId", replaced}}).ok());

  // The registered agent ended; the shell has the foreground.
  const std::string id = bound_agent();
  type(id, "\n");
  ASSERT_TRUE(eventually([&] { return shell_has_foreground(id); }));
  EXPECT_EQ(stop(id), suspended + "Terminal foreground process changed since session registration");
  EXPECT_EQ(current(id), "terminal@1");
}

// The wait on the process table, with tables of our own: the real agent
// gets its signals all the same.
TEST_F(TerminalFrontendTest, TheExitWaitReadsTheProcessTable) {
  struct Case {
    std::string name;
    std::function<std::string(pid_t group)> table;  // empty: ps fails
    std::string expected;
  };
  // Take group 4321. "4321 Z+" and "  4321 Zs" are zombies and "1 Ss" is another group, so nobody
  // is left. A bare "4321" has no state and "4321x S" no valid number, so neither counts as a
  // member. "  4321 S+" is a live member, and the wait runs out.
  const std::vector<Case> cases = {
      {"a zombie member is gone", [](pid_t g) { return std::to_string(g) + " Z+\n  " + std::to_string(g) + " Zs\n1 Ss\n"; },
       "terminalSuspended@2"},
      {"unparsable lines are skipped",
       [](pid_t g) { return "pgid stat\n" + std::to_string(g) + "\n" + std::to_string(g) + "x S\n"; },
       "terminalSuspended@2"},
      {"ps fails", nullptr, "Could not verify provider exit"},
      {"a member stays listed", [](pid_t g) { return "  " + std::to_string(g) + " S+\n"; },
       "The terminal provider did not exit; Chat was not started"},
  };
  for (const auto& c : cases) {
    // An agent that ignores SIGTERM can still be alive when the table calls its group gone, so the
    // outcome shows that the table decides and not the real process.
    const std::string id = bound_agent("--ignore-term");
    const auto agent = binding(id).terminal_process_id;
    int runs = 0;
    ProcessStatusRunner runner = [&](const terminal::CommandSpec& spec) -> Result<CapturedCommand> {
      ++runs;
      EXPECT_EQ(spec.program, "/bin/ps");
      EXPECT_EQ(spec.args, (std::vector<std::string>{"-axo", "pgid=,stat="}));
      // 1 << 8 is 256, the wait status of a program that exited with code 1.
      if (!c.table) return CapturedCommand{"", "ps: broken", 1 << 8};
      return CapturedCommand{c.table(binding(id).terminal_process_group_id), "", 0};
    };
    agent_session::TerminalRestartRequest plan{resume_words(), {}};
    // Called directly because the RPC has no way to pass a runner. The failure text therefore
    // comes without the code and prefix that stop() shows.
    auto outcome = agent_session::stop_terminal_frontend(*state_->agents, *state_->terminals, "client-a",
                                                         {id, kLaunch, kSession}, plan, runner);
    std::string got;
    if (auto* f = std::get_if<agent_session::SuspendFailure>(&outcome)) got = f->text;
    else {
      auto& s = std::get<agent_session::SessionBindingSnapshot>(outcome);
      got = s.frontend + "@" + std::to_string(s.revision);
    }
    EXPECT_EQ(got, c.expected) << c.name;
    // Shows that the answer came through the runner given here and not from a ps of the real
    // system.
    EXPECT_GE(runs, 1) << c.name;
    if (c.expected == "The terminal provider did not exit; Chat was not started") {
      // SIGKILL went to the group at the third second; the frontend stays.
      EXPECT_EQ(current(id), "terminal@1");
      EXPECT_EQ(::kill(agent, 0), -1);
    }
    ASSERT_TRUE(call("terminal/close", {{"terminalId", id}}).ok());
  }
}

// The whole way back: the plan becomes a script, the shell's input line runs it, the new agent is
// recognised and the binding returns to the terminal.
TEST_F(TerminalFrontendTest, ResumeTypesTheScriptIntoTheShellAndConfirmsTheAgent) {
  const std::string id = bound_agent();
  // The extra word holds both kinds of quotes, to show that it reaches the agent unchanged. The
  // "x" is a wrong terminal id that the launch's own has to replace.
  const Json plan = {{"resumeCommand", resume_words({"it's a \"word\""})}, {"environment", {{"QUILLMORET_TERMINAL_ID", "x"}}}};
  ASSERT_EQ(stop(id, plan), "terminalSuspended@2");
  // The binding still names the ended agent after the suspension; the pid is kept to show later
  // that the resume registered a new one.
  const auto old_agent = binding(id).terminal_process_id;
  ASSERT_TRUE(eventually([&] { return shell_has_foreground(id); }));
  // Text left on the shell's input line is cleared by the line's first byte.
  type(id, "echo left-over");
  std::string resumed = start(id);
  // A loaded host may confirm only by the next discovery.
  if (resumed == "terminalAwaitingConfirmation@3") {
    Json discovered;
    ASSERT_TRUE(eventually(
        [&] {
          auto r = session_call("agentSession/discover", discover_params(id, {{"historyRootPath", codex_root_}}));
          discovered = r.ok() ? r.value() : Json();
          return discovered.value("status", "") == "bound";
        },
        std::chrono::seconds(30)))
        << discovered.dump();
    resumed = current(id);
    EXPECT_EQ(resumed, "terminal@4");
  } else {
    // Confirmed within the call, the resume takes one step, from 2 to 3. On the other way 3 is the
    // wait for confirmation and 4 the confirmation by discovery.
    EXPECT_EQ(resumed, "terminal@3");
  }
  ASSERT_TRUE(recorder_->wait_output(id, "stand-in resumed", std::chrono::seconds(30)));
  const std::string output = recorder_->output_text(id);
  // Python's JSON of the words after "resume".
  const std::string words = std::string("[\"") + kSession + R"(", "it's a \"word\""])";
  EXPECT_NE(output.find("stand-in resumed " + words), std::string::npos) << output;
  // Had the old text stayed on the line, the typed command would have followed it directly and
  // shown up as "left-over/bin/sh".
  EXPECT_EQ(output.find("left-over/bin/sh"), std::string::npos) << output;
  EXPECT_NE(binding(id).terminal_process_id, old_agent);
  // The script's first command deletes it, so the folder is empty once the agent has resumed.
  EXPECT_TRUE(resume_scripts().empty());
  // The launch's identity replaced the plan's value.
  auto fg = session_call("agentSession/foregroundSnapshot", {{"terminalId", id}});
  EXPECT_EQ(fg.value()["foreground"]["launchId"], kLaunch);
  EXPECT_TRUE(fg.value()["matchesRegisteredSession"]) << fg.value().dump();
  const std::string environ = slurp("/proc/" + std::to_string(binding(id).terminal_process_id) + "/environ");
  // Entries in environ end with a NUL; searching for it as well proves that the value is the id
  // and nothing longer.
  EXPECT_NE(environ.find(std::string("QUILLMORET_TERMINAL_ID=") + id + '\0'), std::string::npos);
  // Resumed already: nothing is typed again.
  EXPECT_EQ(start(id), resumed);
}

// One obstacle after another is put up, refused and taken away. A refusal keeps the session
// suspended at revision 2 with its plan, so the next step starts from the same state.
TEST_F(TerminalFrontendTest, ResumeRefusesWhileTheTerminalCannotTakeIt) {
  const std::string id = bound_agent();
  ASSERT_EQ(stop(id), "terminalSuspended@2");
  ASSERT_TRUE(eventually([&] { return shell_has_foreground(id); }));
  const std::string resume = "-32006 Failed to resume terminal agent frontend: ";

  // A Chat still runs the session (its id in other case).
  auto run = std::make_shared<agent_session::ChatRun>();
  run->terminal_id = id;
  run->provider_session_id = upper(kSession);
  state_->agents->runs["0d6b0b52-1111-4c6d-8e7f-901a2b3c4d5e"] = run;
  EXPECT_EQ(start(id), resume + "structured chat must stop before the terminal frontend resumes");
  // A finished run may stay in the map; it no longer blocks the terminal.
  run->completed = true;

  // Someone else is typing.
  {
    // Held while this thread waits for the answer, so start() has to try the lock and give up;
    // waiting for it would never end.
    std::lock_guard<std::mutex> typing(terminal_handle(id)->write_lock);
    EXPECT_EQ(start(id), resume + "Terminal input is busy");
  }
  // The shell runs another program in its foreground.
  type(id, "sleep 60\n");
  ASSERT_TRUE(eventually([&] { return !shell_has_foreground(id); }));
  EXPECT_EQ(start(id), resume + "Terminal login shell did not regain control");
  // Ctrl-C: the terminal turns it into SIGINT for the foreground job and the shell returns.
  type(id, "\x03");
  ASSERT_TRUE(eventually([&] { return shell_has_foreground(id); }));

  // The shell reads nothing: the line does not go out in time and its
  // script goes with it.
  // Out of canonical mode (as a line editor keeps it at its prompt), input
  // that nobody reads fills the terminal instead of being dropped.
  const int master = terminal_handle(id)->writer_fd;
  // A line editor clears canonical mode at its prompt already: stopping the
  // shell is safe only once stty has ended and the shell holds the
  // foreground again (stopped while it starts a command, its child waits
  // for it in the foreground).
  type(id, "stty -icanon; echo stty-$((6*7))\n");
  // The echo of the typed line shows "stty-$((6*7))"; "stty-42" appears when the command has
  // really run.
  ASSERT_TRUE(recorder_->wait_output(id, "stty-42", std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] {
    termios mode{};
    return ::tcgetattr(master, &mode) == 0 && !(mode.c_lflag & ICANON) && shell_has_foreground(id);
  }));
  const auto shell = terminal_handle(id)->child_pid;
  ASSERT_EQ(::kill(shell, SIGSTOP), 0);
  const std::string filler(256, 'x');
  // Full once it has refused more for a while: the terminal moves what it
  // was given on to the line discipline in the background.
  for (int refused = 0; refused < 10;) {
    // Relies on a descriptor that does not block, as a full terminal would otherwise hang the test
    // here. An accepted write starts the count again, so the loop ends after ten refusals in a
    // row, about half a second.
    if (::write(master, filler.data(), filler.size()) > 0) {
      refused = 0;
    } else {
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(start(id), resume + "Terminal resume submission timed out");
  // The stopped shell did not run the script, so its own rm cannot have removed it; the failed
  // call did.
  EXPECT_TRUE(resume_scripts().empty());
  ::kill(shell, SIGCONT);
  // Ctrl-U and Ctrl-C, against the filler that the continued shell now finds as its input.
  type(id, "\x15\x03");
  EXPECT_EQ(current(id), "terminalSuspended@2");

  // Without a plan there is nothing to type.
  binding(id).restart_plan.reset();
  EXPECT_EQ(start(id), resume + "The exact terminal resume plan is missing");
  EXPECT_EQ(current(id), "terminalSuspended@2");
}

// The check needs just the binding's provider and session id and gives back a reason, or nothing
// when the command is accepted.
TEST(ResumeCommandTest, OnlyTheExactSessionIsResumed) {
  agent_session::SessionBinding claude;
  claude.provider = "claude";
  claude.provider_session_id = "S-1";
  agent_session::SessionBinding codex = claude;
  codex.provider = "codex";
  struct Case {
    const agent_session::SessionBinding* binding;
    std::vector<std::string> command;
    std::string expected;  // "" for accepted
  };
  const std::string not_exact = "structured command does not resume the exact provider session";
  // The executable is judged by its whole file name, so a folder in front is fine and
  // "claude-wrapper" is not. claude takes the id right after --resume or joined by "="; codex
  // takes it somewhere after "resume", even behind "--last", but not before it. Case counts here:
  // "s-1" is not "S-1". The length 4 keeps the NUL in the word.
  const std::vector<Case> cases = {
      {&claude, {"/opt/bin/claude", "--resume", "S-1", "-p"}, ""},
      {&claude, {"claude", "-p", "--resume=S-1"}, ""},
      {&claude, {"claude", "--resume", "s-1"}, not_exact},
      {&claude, {"claude", "--continue", "S-1"}, not_exact},
      {&claude, {"claude", "--resume"}, not_exact},
      {&claude, {"claude-wrapper", "--resume", "S-1"}, "structured command executable does not match the provider"},
      {&claude, {"claude", "--resume", std::string("S-1\0", 4)}, "structured provider command is invalid"},
      {&claude, {}, "structured provider command is invalid"},
      {&codex, {"codex", "resume", "S-1"}, ""},
      {&codex, {"codex", "--yolo", "resume", "--last", "S-1"}, ""},
      {&codex, {"codex", "S-1", "resume"}, not_exact},
      {&codex, {"claude", "resume", "S-1"}, "structured command executable does not match the provider"},
  };
  for (const auto& c : cases) {
    auto got = agent_session::validate_resume_command(*c.binding, c.command);
    EXPECT_EQ(got.value_or(""), c.expected) << Json(c.command).dump();
  }
}

// The script's text is compared whole, because the order of its lines matters: exec replaces the
// shell, so a removal placed after it would not run.
TEST(ResumeScriptTest, EveryWordIsQuotedAndTheScriptRemovesItselfFirst) {
  agent_session::SessionBinding b;
  b.cwd = "/home/dev/it's here";
  b.launch_id = kLaunch;
  b.terminal_id = "t-1";
  agent_session::TerminalRestartRequest plan{{"claude", "--resume", "S'1"},
                                             {{"QUILLMORET_AGENT_LAUNCH_ID", "old"}, {"MODE", "a b"}}};
  // The plan's launch id "old" gives way to the binding's, and the terminal id is added. A quote
  // inside a word closes the quoting, stands escaped and opens it again: S'1 becomes 'S'\''1'. The
  // "|| exit" keeps the agent from starting in the wrong folder when cd fails.
  EXPECT_EQ(agent_session::resume_script_text("/tmp/x y.sh", b, plan),
            "#!/bin/sh\n/bin/rm -f -- '/tmp/x y.sh'\ncd '/home/dev/it'\\''s here' || exit\n"
            "exec env 'MODE=a b' 'QUILLMORET_AGENT_LAUNCH_ID=" + std::string(kLaunch) +
                "' 'QUILLMORET_TERMINAL_ID=t-1' 'claude' '--resume' 'S'\\''1'\n");
}

// Adds the start of a Chat that names a terminal, its launch and its session, and so asks for the
// session of that terminal.
class BoundChatStartTest : public TerminalFrontendTest {
 protected:
  // The defaults make a start that is accepted once the terminal is suspended, so a case has to
  // override just the field it is about.
  Json chat_params(const std::string& terminal, const Json& overrides = Json::object()) const {
    Json p = ids(terminal);
    p["command"] = {stand_in("codex"), "resume", kSession};
    p["cwd"] = work_;
    p["environment"] = Json::object();
    p["stdin"] = "";
    for (const auto& [k, v] : overrides.items()) p[k] = v;
    return p;
  }
};

TEST_F(BoundChatStartTest, AChatTakesTheSuspendedSessionAndGivesItBackOnExit) {
  const std::string id = bound_agent();
  const std::string refused = "-32006 Failed to start structured provider chat: ";
  const std::string other_folder = work_ + "/sub";
  // The folder really exists, so the refusal is for a different folder and not for a missing one.
  std::filesystem::create_directories(other_folder);
  EXPECT_EQ(failure(session_call("agentChat/start", chat_params(id))),
            refused + "terminal frontend must be suspended before structured chat starts");
  ASSERT_EQ(stop(id), "terminalSuspended@2");

  auto live = std::make_shared<agent_session::ChatRun>();
  // This run has no terminal id and writes the session in upper case; it is still found as a Chat
  // of the same session.
  live->provider_session_id = upper(kSession);
  state_->agents->runs["0d6b0b52-2222-4c6d-8e7f-901a2b3c4d5e"] = live;
  struct Case {
    Json overrides;
    std::string expected;
  };
  // The live run is there during the whole table, yet the first five rows name their own fault:
  // those checks come before the one for a running Chat, which the unchanged last row reaches. The
  // session id has to match the binding's exactly, an empty launchId counts as not given, and an
  // interpreter in front of codex is judged as the executable.
  const std::vector<Case> cases = {
      {{{"launchId", ""}}, refused + "terminalId, launchId, and providerSessionId must be supplied together"},
      {{{"providerSessionId", upper(kSession)}}, refused + "provider session no longer owns this terminal"},
      {{{"cwd", other_folder}}, refused + "structured chat cwd does not match the provider session"},
      {{{"command", {stand_in("codex"), kSession, "resume"}}},
       refused + "structured command does not resume the exact provider session"},
      {{{"command", {"/usr/bin/python3", stand_in("codex"), "resume", kSession}}},
       refused + "structured command executable does not match the provider"},
      {Json::object(), refused + "the provider session already has a running chat frontend"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(session_call("agentChat/start", chat_params(id, c.overrides))), c.expected) << c.overrides.dump();
    EXPECT_EQ(current(id), "terminalSuspended@2");
  }
  live->completed = true;

  // The stand-in reads its closed input and exits: the session is the
  // terminal's to resume again.
  auto started = session_call("agentChat/start", chat_params(id));
  ASSERT_TRUE(started.ok()) << failure(started);
  const std::string run_id = started.value()["runId"];
  auto run = state_->agents->runs.at(run_id);
  EXPECT_EQ(run->provider, "codex");
  EXPECT_EQ(run->terminal_id, id);
  EXPECT_EQ(run->provider_session_id, kSession);
  // From 2 to 4 is two changes: the Chat takes the session, and its exit gives it back. The state
  // between can be too short to observe, so the end is awaited.
  EXPECT_TRUE(eventually([&] { return current(id) == "terminalSuspended@4"; }, std::chrono::seconds(30))) << current(id);
  std::lock_guard<std::mutex> guard(run->lock);
  EXPECT_TRUE(run->completed);
}

}  // namespace
}  // namespace qm::test
