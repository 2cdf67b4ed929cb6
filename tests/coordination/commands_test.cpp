// The coordination and rename command lines: what each sends, and the
// messages that stop them before anything is sent.
#include "remote_dev_cli/coordination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/pipe_input.h"

#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using Words = std::vector<std::string>;
using dev::CoordinationCommand;


TEST(CoordinationCommand, WordsBecomeMethodAndParams) {
  TempDir dir;
  {
    // A real file is needed because parsing already reads it: the `html` param below holds these
    // ten bytes, not the path.
    int fd = ::open(dir.file("report.html").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(fd, "<h1>r</h1>", 10), 10);
    ::close(fd);
  }
  const std::string report = dir.file("report.html");
  struct Case {
    Words words;
    std::string method;
    Json params;
  };
  // Words that are no options fill fields by position. For `notify` the first is the title unless
  // `--title` gave a non-empty one, so `--title= x y` gives title x and body y. For `artifact` the
  // first is the url and replaces `--url`, so `-x` after `--` wins over `u`. Leftover words join
  // with one space. They extend the value of `--body` in `notify` (a, b gives "a b") but replace
  // it in `mail send` ("old" is lost). `--json` leaves no param, and `--keep-me` passes through as
  // `keep_me`.
  const std::vector<Case> cases = {
      {{"notify", "Build", "finished", "all", "tests", "green"},
       "terminal.notify",
       {{"title", "Build"}, {"body", "finished all tests green"}}},
      {{"notify", "--title", "Done", "--body", "a", "b"}, "terminal.notify", {{"title", "Done"}, {"body", "a b"}}},
      {{"notify", "--title=", "x", "y"}, "terminal.notify", {{"title", "x"}, {"body", "y"}}},
      {{"notify", "--subtitle", "s", "--title", "T", "--json"},
       "terminal.notify",
       {{"title", "T"}, {"subtitle", "s"}}},
      {{"notify", "--clear"}, "terminal.notify", {{"clear", true}}},
      {{"notify", "T", "--", "--body", "x"}, "terminal.notify", {{"title", "T"}, {"body", "--body x"}}},
      // The ruling: --urgent takes the next word, since it does not begin with "--".
      {{"mail", "send", "--to", "ops", "--urgent", "Disk", "full"},
       "mail.send",
       {{"to", "ops"}, {"urgent", "Disk"}, {"body", "full"}}},
      {{"mail", "send", "--urgent", "--to=ops", "x"}, "mail.send", {{"urgent", true}, {"to", "ops"}, {"body", "x"}}},
      {{"mail", "send", "--body", "old", "new", "text"}, "mail.send", {{"body", "new text"}}},
      {{"mail", "send"}, "mail.send", Json::object()},
      {{"manager", "post", "-m", "lead", "--html-file", report, "Weekly", "summary"},
       "manager.post",
       {{"manager", "lead"}, {"html", "<h1>r</h1>"}, {"summary", "Weekly summary"}}},
      {{"manager", "progress", "--run=now", "--terminal", "t1", "--session", "s", "50%", "done"},
       "manager.progress",
       {{"wake", "now"}, {"terminal_id", "t1"}, {"session_id", "s"}, {"progress", "50% done"}}},
      {{"manager", "artifact", "https://x.test/r", "Release", "notes", "v2"},
       "manager.artifact",
       {{"url", "https://x.test/r"}, {"title", "Release notes v2"}}},
      {{"manager", "artifact", "--url", "u", "--keep-me", "--", "-x"}, "manager.artifact",
       {{"url", "-x"}, {"keep_me", true}}},
  };
  for (const auto& c : cases) {
    auto parsed = dev::parse_coordination_command(c.words);
    // The streamed `std::get<std::string>` is evaluated only when the assertion fails, which is
    // when the variant holds the message. Evaluated on success it would throw.
    ASSERT_TRUE(std::holds_alternative<CoordinationCommand>(parsed))
        << c.words[0] << " " << c.words.back() << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<CoordinationCommand>(parsed).method, c.method);
    EXPECT_EQ(std::get<CoordinationCommand>(parsed).params, c.params) << c.words.back();
  }
}

TEST(CoordinationCommand, StandardInputFillsBodyOrDetail) {
  int fd = input_fd("line one\nline two\n");
  // For mail the input becomes the body as it is, final newline included, and the leftover words
  // are dropped.
  auto parsed = dev::parse_coordination_command({"mail", "send", "--stdin", "ignored", "words"}, fd);
  ::close(fd);
  ASSERT_TRUE(std::holds_alternative<CoordinationCommand>(parsed));
  EXPECT_EQ(std::get<CoordinationCommand>(parsed).params, Json({{"body", "line one\nline two\n"}}));

  fd = input_fd("details");
  // For a manager post the input fills `detail` instead and wins over `--detail x`, while the
  // leftover word still becomes the summary.
  parsed = dev::parse_coordination_command({"manager", "post", "--stdin", "--detail", "x", "Sum"}, fd);
  ::close(fd);
  ASSERT_TRUE(std::holds_alternative<CoordinationCommand>(parsed));
  EXPECT_EQ(std::get<CoordinationCommand>(parsed).params, Json({{"detail", "details"}, {"summary", "Sum"}}));
}

TEST(CoordinationCommand, MessagesThatStopTheCommand) {
  // A next word that begins with `--` is not taken as a value, so `--title --body x` fails on
  // `--title`. A word with a single dash, even `-` alone, is refused as an option unless `--` came
  // before it. An empty `--title=` with no words left counts as no title at all. `--stdin` is
  // refused by `notify`, `progress` and `artifact`, each in its own terms, since only mail and
  // post have a field for it.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"notify"}, "dev notify requires --title <title> or --clear"},
      {{"notify", "--title="}, "dev notify requires --title <title> or --clear"},
      {{"notify", "--stdin"}, "unknown dev notify option: --stdin"},
      {{"notify", "--urgent=1"}, "unknown dev notify option: --urgent=1"},
      {{"notify", "--title"}, "--title requires a value"},
      {{"notify", "--title", "--body", "x"}, "--title requires a value"},
      {{"notify", "-x"}, "unknown option: -x"},
      {{"mail", "send", "-"}, "unknown option: -"},
      {{"manager", "progress", "--stdin"}, "--stdin is not accepted by manager.progress"},
      {{"manager", "artifact", "--stdin", "u"}, "--stdin is not accepted by manager.artifact"},
      {{"manager", "post", "--run"}, "--run requires a value"},
      {{"manager", "post", "-m"}, "-m requires a value"},
      {{"manager", "post", "--terminal", "--x"}, "--terminal requires a value"},
      {{"manager", "post", "--html-file"}, "--html-file requires a path"},
      {{"manager", "post", "--html-file", "/nonexistent/r.html"},
       "cannot read /nonexistent/r.html: No such file or directory"},
      {{"mail", "read"}, "unsupported remote dev command; run `dev --help`"},
      {{"manager", "help"}, "unsupported remote dev command; run `dev --help`"},
      {{"mail"}, "unsupported remote dev command; run `dev --help`"},
  };
  for (const auto& [words, message] : cases) {
    auto parsed = dev::parse_coordination_command(words);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << words.back();
    EXPECT_EQ(std::get<std::string>(parsed), message) << words.back();
  }
}

TEST(CoordinationCommand, StandardInputBeyondOneFrameIsRefused) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer outlives the read
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer needs its own thread: a pipe holds far less than this input, so writing and parsing
  // in one thread would block before the parser ran.
  std::thread writer([fd = fds[1]] {
    std::string chunk(1 << 20, 'x');
    // 33 chunks of 1 MiB are 34603008 bytes, one chunk above the limit of 33554432.
    for (int i = 0; i < 33; ++i) {
      // Once the read end is closed the write fails with EPIPE instead of blocking, and the loop
      // ends.
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
    }
    ::close(fd);
  });
  auto parsed = dev::parse_coordination_command({"mail", "send", "--stdin"}, fds[0]);
  ::close(fds[0]);
  // Joined only after the read end is closed. The parser may stop before the input ends, and a
  // writer blocked on a full pipe would then never finish.
  writer.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_NE(std::get<std::string>(parsed).find("more than 32 MiB"), std::string::npos);
}

class RenameArgs : public ::testing::Test {
 protected:
  // Values inherited from the shell that runs the tests would add `terminal_id` or `worktree_path`
  // to the params and break the exact comparisons, so both variables are removed before each test.
  void SetUp() override {
    env_.unset("QUILLMORET_TERMINAL_ID");
    env_.unset("QUILLMORET_WORKTREE_PATH");
    char buf[4096];
    cwd_ = ::getcwd(buf, sizeof buf);
  }
  ScopedEnv env_;
  // The parser adds the working directory to its params, so the tables leave it out and the loop
  // fills it in from here.
  std::string cwd_;
};

TEST_F(RenameArgs, OptionsAndNameWords) {
  // A fixed home makes the `~` row predictable: `~/w/../tree` becomes `/home/someone/w/../tree`
  // and then `/home/someone/tree`, without any of these directories having to exist.
  env_.set("HOME", "/home/someone");
  struct Case {
    Words words;
    Json params;  // without cwd
  };
  // Name words are joined first and trimmed after, so "  Big" and "Bob  " give "Big Bob".
  // `--terminal` fills two members, the target and `terminal_id`, the latter because no variable
  // names the caller's terminal here. Its value may begin with a single dash, as `-dash` shows.
  // With `--clear` there is no `display_name` member at all.
  const std::vector<Case> cases = {
      {{"Bob"}, {{"clear", false}, {"display_name", "Bob"}}},
      {{"  Big", "Bob  "}, {{"clear", false}, {"display_name", "Big Bob"}}},
      {{"--clear"}, {{"clear", true}}},
      {{"--", "--weird-name"}, {{"clear", false}, {"display_name", "--weird-name"}}},
      {{"--worktree", "~/w/../tree", "N"},
       {{"clear", false}, {"display_name", "N"}, {"target_worktree_path", "/home/someone/tree"}}},
      {{"--terminal=t2", "--workspace-id", "ws", "N"},
       {{"clear", false},
        {"display_name", "N"},
        {"target_terminal_id", "t2"},
        {"target_workspace_id", "ws"},
        {"terminal_id", "t2"}}},
      {{"--terminal", "-dash", "N"},
       {{"clear", false}, {"display_name", "N"}, {"target_terminal_id", "-dash"}, {"terminal_id", "-dash"}}},
  };
  for (const auto& c : cases) {
    auto parsed = dev::parse_agent_rename_args(c.words);
    ASSERT_TRUE(std::holds_alternative<Json>(parsed)) << c.words[0] << ": " << std::get<std::string>(parsed);
    Json expected = c.params;
    expected["cwd"] = cwd_;
    EXPECT_EQ(std::get<Json>(parsed), expected) << c.words[0];
  }
  // The caller's own terminal wins over --terminal for `terminal_id`.
  env_.set("QUILLMORET_TERMINAL_ID", "mine");
  env_.set("QUILLMORET_WORKTREE_PATH", "/srv/t");
  auto parsed = dev::parse_agent_rename_args({"--terminal", "t2", "X"});
  ASSERT_TRUE(std::holds_alternative<Json>(parsed));
  EXPECT_EQ(std::get<Json>(parsed)["terminal_id"], "mine");
  // The caller's worktree comes from the variable and has its own member, apart from
  // `target_worktree_path`, which `--worktree` fills.
  EXPECT_EQ(std::get<Json>(parsed)["worktree_path"], "/srv/t");
}

TEST_F(RenameArgs, Messages) {
  // `--workspace-id` is reported under the name `--workspace`. An empty value after `=` gives the
  // "non-empty" message, but an empty separate word counts as a missing value. A workspace alone
  // is no target; it needs a worktree or a terminal beside it, and those two exclude each other. A
  // name of blanks only trims to nothing and is treated like no name.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"--workspace-id=", "X"}, "--workspace requires a non-empty value"},
      {{"--worktree="}, "--worktree requires a non-empty value"},
      {{"--terminal"}, "--terminal requires a value"},
      {{"--terminal", ""}, "--terminal requires a value"},
      {{"--workspace", "w", "X"}, "--workspace requires --worktree or --terminal"},
      {{"--worktree", "/a", "--terminal", "t", "X"}, "--worktree and --terminal are mutually exclusive"},
      {{"--clear", "Bob"}, "a display name cannot be combined with --clear"},
      {{}, "a display name is required (or pass --clear)"},
      {{"  "}, "a display name is required (or pass --clear)"},
      {{"--clear=yes"}, "unknown dev agent rename option: --clear=yes"},
      {{"-n", "X"}, "unknown dev agent rename option: -n"},
  };
  for (const auto& [words, message] : cases) {
    auto parsed = dev::parse_agent_rename_args(words);
    // The message is streamed rather than the last word, because one row has no words and `back()`
    // on an empty vector is undefined.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << message;
    EXPECT_EQ(std::get<std::string>(parsed), message);
  }
}

// Only a JSON `true` counts as cleared and only a usable name is quoted. A `clear` of another
// type, or a null answer, falls back to the neutral line instead of throwing.
TEST(RenameOutcome, LineByAnswer) {
  EXPECT_EQ(dev::rename_outcome_line({{"clear", true}, {"display_name", nullptr}}), "Agent display name cleared.");
  EXPECT_EQ(dev::rename_outcome_line({{"clear", false}, {"display_name", "Bob"}}),
            "Agent display name set to \"Bob\".");
  EXPECT_EQ(dev::rename_outcome_line({{"clear", "yes"}}), "Agent display name update requested.");
  EXPECT_EQ(dev::rename_outcome_line(Json()), "Agent display name update requested.");
}

}  // namespace
}  // namespace qm::test
