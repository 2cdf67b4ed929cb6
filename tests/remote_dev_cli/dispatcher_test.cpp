// The `dev` dispatcher as users meet it: each command line's road, output
// and status, `dev slack`, and the hand-off to another version's copy.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "artifact_cli/artifact_command.h"
#include "remote_dev_cli/dev_cli.h"
#include "remote_dev_cli/device.h"
#include "remote_dev_cli/dev_fixture.h"

namespace qm::test {
namespace {

// Runs whole `dev` command lines in temporary homes and compares exit status, stdout and stderr
// with expected text. One table covers the routes and runs under two program names. The slack test
// points an environment variable at a recording fixture and reads the received words back from a
// file. The hand-off tests fill the managed folder with copies and tell from the output which
// program answered: the fixture prints its words one per line, while the running version prints
// 0.9.61.
std::string script_refusal(const std::string& word) {
  return "error: unknown command: " + word + "\ntry: dev help\n";
}

// Failures reported by the dispatcher start with `dev: `, those of the system script with `error:
// `. The prefix in an expected text therefore also shows which of the two handled the words.
std::string native_failure(const std::string& message) { return "dev: " + message + "\n"; }

// Expected when options stand before a native command that does not accept them there, as in `-q
// newtab`, and for `help device x` with its extra word.
const std::string kUnsupported = native_failure("unsupported remote dev command; run `dev --help`");
// Terminal control reaches for the daemon, which these homes do not run.
const std::string kNoDaemon = "dev: failed to connect to Quillmoret remote server at ";
// The system script's answers in a home without a daemon.
const std::string kScriptHelp = "quillmoret dev CLI v0.9.61 (system-wide, agent API 1)\n";
// Same wording as kNoDaemon except for the prefix, so `list` (script) and `ls` (native) cannot be
// mistaken for each other. The text stops at "at " because a socket path that differs per home
// follows.
const std::string kScriptNoDaemon = "error: failed to connect to Quillmoret remote server at ";
// Compared in full, unlike the no-daemon messages, since nothing in it depends on the home.
const std::string kScriptOldApp =
    "error: the running app does not support this agent CLI. Rebuild/update and relaunch Quillmoret before "
    "launching workers.\n";

// No daemon runs here, so a command that needs one proves its route by the connection error it
// ends with. A command that fails earlier, such as `notify` without a title, shows that its words
// are checked before any connection is tried.
TEST(DevDispatcher, EveryRouteGivesItsOutputAndStatus) {
  DevHome home;
  struct Case {
    // The arguments after the program name; the name itself comes from the outer loop below.
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;  // exact, or the start when `err_prefix_only`
    bool err_prefix_only = false;
    // Set for long help texts, where only the opening line identifies the answer.
    bool out_prefix_only = false;
  };
  // Help asked for through a native command such as `rename --help` is expected on stderr with
  // status 0, and stdout must stay empty.
  const std::string usage = dev::native_usage_text();
  // The reference goes to stdout with one newline added, so the expectation adds it as well.
  const std::string reference = dev::computer_reference_text() + "\n";
  // Neighbouring rows mark the borders between routes. `notify --title -V` prints the version
  // although -V sits where the title belongs, yet `computer open --version` and `artifact
  // --version` leave the switch to their own command. `--cwd /srv newtab` is accepted with the
  // option in front, while `--cwd=/srv tab` is refused. `-q list` reaches the script, but `-q
  // newtab` is unsupported.
  const std::vector<Case> cases = {
      // The system script.
      {{}, 0, kScriptHelp, "", false, true},
      {{"--help"}, 0, kScriptHelp, "", false, true},
      {{"-h"}, 0, kScriptHelp, "", false, true},
      {{"--json", "--help"}, 0, kScriptHelp, "", false, true},
      {{"list"}, 1, "", kScriptNoDaemon, true},
      {{"agents"}, 1, "", kScriptOldApp},
      {{"agent", "status"}, 2, "", "error: --session must be a UUID\n"},
      {{"agent"}, 1, "", kScriptOldApp},
      {{"mail", "read"}, 1, "", kScriptNoDaemon, true},
      {{"manager", "help"}, 0, "usage: dev manager <subcommand> [options]\n", "", false, true},
      {{"help", "agent"}, 0, "usage: dev agent <subcommand> [flags]\n", "", false, true},
      {{"help"}, 0, kScriptHelp, "", false, true},
      {{"--cwd", "/srv"}, 0, kScriptHelp, "", false, true},
      {{"--json"}, 0, kScriptHelp, "", false, true},
      {{"-q", "list"}, 1, "", kScriptNoDaemon, true},
      {{"frobnicate"}, 2, "", script_refusal("frobnicate")},
      // Native switches.
      {{"--version"}, 0, "0.9.61\n", ""},
      {{"-V"}, 0, "0.9.61\n", ""},
      {{"notify", "--title", "-V"}, 0, "0.9.61\n", ""},
      {{"rename", "--help"}, 0, "", usage},
      {{"notify", "--help"}, 0, "", usage},
      {{"newtab", "-h"}, 0, "", usage},
      // Computer.
      {{"computer"}, 0, reference, ""},
      {{"computer", "help"}, 0, reference, ""},
      {{"computer", "--help"}, 0, reference, ""},
      {{"computer", "-h", "x"}, 0, reference, ""},
      {{"computer", "open"}, 1, "", kNoDaemon, true},
      {{"computer", "open", "--version"}, 1, "", kNoDaemon, true},
      {{"computer", "mcp"}, 0, "", ""},  // its input is empty
      // Device.
      {{"device", "list"}, 1, "", kNoDaemon, true},
      {{"--json", "device", "list"}, 1, "", kNoDaemon, true},
      {{"help", "device"}, 0, std::string(dev::device_help_text()) + "\n", ""},
      {{"help", "device", "x"}, 1, "", kUnsupported},
      // Artifacts.
      {{"artifact", "list"}, 1, "", kNoDaemon, true},
      {{"artifacts"}, 0, artifact_cli::artifact_help_text() + "\n", ""},
      {{"artifact", "--version"}, 1, "",
       native_failure("unknown artifact command: --version; run `dev artifact --help`")},
      // Terminal control, with the moved options.
      {{"ls"}, 1, "", kNoDaemon, true},
      {{"newtab", "vim"}, 1, "", kNoDaemon, true},
      {{"--focus", "split"}, 1, "", kNoDaemon, true},
      {{"--cwd", "/srv", "newtab"}, 1, "", kNoDaemon, true},
      {{"--json", "session", "split"}, 1, "", kNoDaemon, true},
      {{"tab"}, 1, "", native_failure("Expected dev tab new")},
      {{"-q", "newtab"}, 1, "", kUnsupported},
      {{"--quiet", "ls"}, 1, "", kUnsupported},
      {{"--instance", "x", "newtab"}, 1, "", kUnsupported},
      {{"--instance=x", "ls"}, 1, "", kUnsupported},
      {{"--cwd=/srv", "tab"}, 1, "", kUnsupported},
      // Coordination and renames.
      {{"notify", "--title", "t"}, 1, "", kNoDaemon, true},
      {{"--json", "notify"}, 1, "", native_failure("dev notify requires --title <title> or --clear")},
      {{"--focus", "--json", "notify"}, 1, "", native_failure("unknown dev notify option: --focus")},
      {{"mail", "send", "x"}, 1, "", kNoDaemon, true},
      {{"manager", "post", "x"}, 1, "", kNoDaemon, true},
      {{"manager", "progress"}, 1, "", kNoDaemon, true},
      {{"rename", "x"}, 1, "", kNoDaemon, true},
      {{"agent", "rename", "x"}, 1, "", kNoDaemon, true},
      // Browser: the script's own line, then the dispatcher's.
      {{"browser", "x"}, 1, "",
       "dev browser: error: unknown subcommand: x (try 'dev browser --help')\n" +
           native_failure("Browser command failed (exit status: 1)")},
  };
  // Both names must behave the same, down to messages that still say `dev` when the program was
  // started as `da2`.
  for (const std::string name : {"dev", "da2"}) {
    for (const auto& c : cases) {
      // Rebuilds the command line only to label failures; the run itself gets the separate words.
      std::string line = name;
      for (const auto& w : c.words) line += " " + w;
      auto run = home.run(c.words, {}, name);
      EXPECT_EQ(run.status, c.status) << line << "\n" << run.err;
      if (c.out_prefix_only) {
        // rfind with position 0 can match only at the start, so it gives 0 for a matching prefix
        // and npos otherwise, without searching the rest of the output.
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << line << "\n" << run.out;
      } else {
        // An empty expected text is a real check here: the stream must have stayed silent.
        EXPECT_EQ(run.out, c.out) << line;
      }
      if (c.err_prefix_only) {
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << line << "\n" << run.err;
      } else {
        EXPECT_EQ(run.err, c.err) << line;
      }
    }
  }
}

// The configured program must get the words after `slack` unchanged, and its exit status must
// become that of `dev`.
TEST(DevSlack, RunsTheConfiguredProgramInItsPlace) {
  DevHome home;
  const std::string record = home.file("args");
  const std::string unset_message =
      "dev: Attach the Slack plugin and start a new agent run. QUILLMORET_SLACK_CLI is not configured.\n";
  auto run = home.run({"slack", "post"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, unset_message);
  // A variable that is set but empty gives the same message as a missing one.
  run = home.run({"slack", "post"}, {"QUILLMORET_SLACK_CLI="});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, unset_message);

  // Status 7 is one that `dev` does not use for its own failures in these tests, so seeing it
  // again means it came from the fixture.
  const std::vector<std::string> env = {"QUILLMORET_SLACK_CLI=" + fixture_path("record-args"),
                                        "QM_RECORD_FILE=" + record, "QM_EXIT=7"};
  // The word `a b` holds a space and must arrive as one argument. The record then has three lines,
  // and `slack` itself is not among them.
  run = home.run({"slack", "post", "--channel", "a b"}, env);
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_EQ(slurp(record), "post\n--channel\na b\n");
  // An option before `slack` is not passed on: the record holds just `x`, and not `--json`.
  run = home.run({"--json", "slack", "x"}, env);
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(slurp(record), "x\n");
  // Native words after slack belong to the plugin.
  run = home.run({"slack", "--version"}, env);
  EXPECT_EQ(slurp(record), "--version\n");

  // A configured path that does not exist fails with status 1. Only the start of the message is
  // compared, as the reason for the failed start follows it.
  run = home.run({"slack"}, {"QUILLMORET_SLACK_CLI=" + home.file("missing")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("dev: Could not start the target-local Slack plugin: ", 0), 0u) << run.err;
}

// The hand-off to the managed copy of the daemon's version.
TEST(DevHandOff, RunsTheDaemonsVersionOnlyWhenItsCopyIsUsable) {
  // One state of the managed folder together with the daemon version announced through the
  // environment.
  struct Case {
    std::string label;
    std::optional<std::string> daemon_version;  // QUILLMORET_DAEMON_VERSION
    std::string candidate;                      // file name in the managed folder, "" for none
    // kScript is the fixture's text with mode 0700, kNotExecutable the same text with mode 0600,
    // and kSelf a symlink back to the program under test, which must not hand off to itself.
    enum Kind { kScript, kNotExecutable, kSelf } kind = kScript;
    bool hands_off;
  };
  // The hand-off goes to older versions as well as newer ones. For `0.9.70-beta` and ` 0.9.70` a
  // file of exactly the matching name is present, so it is the form of the version that rules them
  // out and not a missing copy.
  const std::vector<Case> cases = {
      {"newer version with its copy", "0.9.70", "dev-0.9.70", Case::kScript, true},
      {"older version with its copy", "0.9.5", "dev-0.9.5", Case::kScript, true},
      {"version without a copy", "0.9.70", "", Case::kScript, false},
      {"copy not executable", "0.9.70", "dev-0.9.70", Case::kNotExecutable, false},
      {"copy is this program", "0.9.70", "dev-0.9.70", Case::kSelf, false},
      {"our own version", "0.9.61", "dev-0.9.61", Case::kScript, false},
      {"not a dotted version", "0.9.70-beta", "dev-0.9.70-beta", Case::kScript, false},
      {"a path in the version", "0.9.70/../../x", "", Case::kScript, false},
      {"white space around it", " 0.9.70", "dev- 0.9.70", Case::kScript, false},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps a copy from one case from being found in the next.
    DevHome home;
    ASSERT_EQ(::mkdir((home.path() + "/.quillmoret").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home.managed_dir().c_str(), 0700), 0);
    if (!c.candidate.empty()) {
      const std::string path = home.managed_dir() + "/" + c.candidate;
      if (c.kind == Case::kSelf) {
        ASSERT_EQ(::symlink(binary_path().c_str(), path.c_str()), 0);
      } else {
        // Both kinds share the same bytes, which leaves the execute bit as the only difference
        // between them.
        write_text(path, slurp(fixture_path("record-args")), c.kind == Case::kScript ? 0700 : 0600);
      }
    }
    std::vector<std::string> env;
    if (c.daemon_version) env.push_back("QUILLMORET_DAEMON_VERSION=" + *c.daemon_version);
    // `extra word` is a single argument. After a hand-off it must come out on one line, while the
    // running version ignores it and prints only its number.
    auto run = home.run({"--version", "extra word"}, env);
    EXPECT_EQ(run.status, 0) << c.label << "\n" << run.err;
    EXPECT_EQ(run.out, c.hands_off ? "--version\nextra word\n" : "0.9.61\n") << c.label;
  }
}

// Asking the daemon costs a connection, so it must happen only if there is another copy to hand
// off to. The four runs combine a present or absent second version with an empty or unset
// variable.
TEST(DevHandOff, ProbesTheDaemonOnlyWhenAnotherVersionIsInstalled) {
  for (const bool other_installed : {false, true}) {
    for (const char* variable : std::vector<const char*>{"", nullptr}) {  // empty counts as unset
      DevHome home;
      ASSERT_EQ(::mkdir((home.path() + "/.quillmoret").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(home.managed_dir().c_str(), 0700), 0);
      // The running version's own copy must not count as another version. If it were started by
      // mistake, its exit status 9 would fail the check for 0.
      write_text(home.managed_dir() + "/dev-0.9.61", "#!/bin/sh\nexit 9\n", 0700);
      if (other_installed) write_text(home.managed_dir() + "/dev-0.9.70", slurp(fixture_path("record-args")), 0700);
      // Answers any request with version 0.9.70 and repeats the request's id, which JSON-RPC needs
      // to match a reply to its call.
      FakeDaemon daemon(home.file("d.sock"), [](const Json& request) -> std::vector<Json> {
        return {Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"version", "0.9.70"}}}}};
      });
      std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + daemon.socket_path()};
      if (variable) env.push_back(std::string("QUILLMORET_DAEMON_VERSION=") + variable);
      auto run = home.run({"-V"}, env);
      EXPECT_EQ(run.status, 0) << run.err;
      const auto requests = daemon.requests();
      if (other_installed) {
        // Stops the test if the count is wrong, because the next line reads the first element.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], "session/info");
        EXPECT_EQ(run.out, "-V\n");
      } else {
        // The daemon is reachable here and would have named 0.9.70, so an empty list shows that it
        // was not asked at all.
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(run.out, "0.9.61\n");
      }
    }
  }
}

// The hand-off is optional: when the daemon cannot be reached, the command must still succeed and
// print no error status.
TEST(DevHandOff, AFailedProbeLetsTheRunningVersionCarryOn) {
  DevHome home;
  ASSERT_EQ(::mkdir((home.path() + "/.quillmoret").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(home.managed_dir().c_str(), 0700), 0);
  // Without this second version no probe would be made, and the test would pass without reaching
  // the failure.
  write_text(home.managed_dir() + "/dev-0.9.70", slurp(fixture_path("record-args")), 0700);
  // Nothing listens on this path, so the connection fails. Output `0.9.61` instead of `--version`
  // then shows that the fixture was not started.
  auto run = home.run({"--version"}, {"QUILLMORET_SOCKET_PATH=" + home.file("nobody.sock")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0.9.61\n");
}

}  // namespace
}  // namespace qm::test
