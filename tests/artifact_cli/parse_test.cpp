// `dev artifact` command lines: the sub-command table, option kinds,
// positional rules and every message that stops the command.
#include "artifact_cli/artifact_command.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/pipe_input.h"

namespace qm::test {
namespace {

using Words = std::vector<std::string>;
using artifact_cli::ArtifactRequest;

// Feeds word lists to `parse_artifact_command` and checks which side of its result comes back: an
// `ArtifactRequest` with method, params and local paths, or a string that stops the command. The
// context built here fixes the working folder, so relative paths resolve to known values, and
// carries the descriptor for `--stdin`; the default -1 is no valid descriptor, for tests that feed
// no input. No daemon or app takes part.
artifact_cli::ArtifactContext context(int stdin_fd = -1) {
  artifact_cli::ArtifactContext c;
  c.working_dir = "/home/user/project";
  c.stdin_fd = stdin_fd;
  return c;
}


// Positionals fill keys by sub-command. `list red blue car` joins its words into one search text,
// `record` takes the first word as the url and joins the rest into the title, and `comments reply`
// joins them all into the body.
TEST(ArtifactParse, SubCommandsOptionsAndPositionals) {
  struct Case {
    Words words;
    std::string method;
    Json params;
  };
  // Options may be spelled with dashes or underscores and the last one wins: `--expires_days=9
  // --expires-days 8` gives 8. An option that takes a value consumes the next word even when it
  // starts with dashes, so `--link --public` stores "--public". The `no-` prefix inverts the flag,
  // hence `--no-open=false` gives open true. A positional beats the option of the same key, as in
  // `--id x a1`. After `--`, words such as -a1 are positionals, and a lone `-` is one anyway.
  const std::vector<Case> cases = {
      {{"artifact", "list", "red", "blue", "car"}, "artifact.list", {{"search", "red blue car"}}},
      {{"artifacts", "ls", "--all", "--archived=false"}, "artifact.list", {{"all", true}, {"archived", false}}},
      {{"artifact", "get", "a1", "--version", "3"}, "artifact.get", {{"id", "a1"}, {"version", 3}}},
      {{"artifact", "show", "--version=-2", "a1"}, "artifact.get", {{"id", "a1"}, {"version", -2}}},
      {{"artifact", "versions", "a1"}, "artifact.versions", {{"id", "a1"}}},
      {{"artifact", "open", "a1", "--focus"}, "artifact.open", {{"id", "a1"}, {"focus", true}}},
      {{"artifact", "share", "a1", "--expires-days", "7", "--mode", "link", "--tunnel"},
       "artifact.share",
       {{"id", "a1"}, {"expires_days", 7}, {"mode", "link"}, {"tunnel", true}}},
      {{"artifact", "share", "a1", "--expires_days=9", "--expires-days", "8"},
       "artifact.share",
       {{"id", "a1"}, {"expires_days", 8}}},
      {{"artifact", "unshare", "a1", "--link", "--public"}, "artifact.unshare", {{"id", "a1"}, {"link", "--public"}}},
      {{"artifact", "comments", "a1", "--status", "open"}, "artifact.comments.list", {{"id", "a1"}, {"status", "open"}}},
      {{"artifact", "comment", "list", "a1"}, "artifact.comments.list", {{"id", "a1"}}},
      {{"artifact", "comments", "reply", "--thread", "t1", "looks", "good"},
       "artifact.comments.reply",
       {{"thread", "t1"}, {"body", "looks good"}}},
      {{"artifact", "comments", "resolve", "--thread", "t1", "--reopen"},
       "artifact.comments.resolve",
       {{"thread", "t1"}, {"reopen", true}}},
      {{"artifact", "feedback", "a1"}, "artifact.feedback.send", {{"id", "a1"}}},
      {{"artifact", "data", "patch", "a1", "--patch", "{\"x\":1}", "--expected-revision", "4"},
       "artifact.data",
       {{"op", "patch"}, {"id", "a1"}, {"patch", "{\"x\":1}"}, {"expected_revision", 4}}},
      {{"artifact", "archive", "a1"}, "artifact.archive", {{"id", "a1"}}},
      {{"artifact", "unarchive", "a1"}, "artifact.archive", {{"undo", true}, {"id", "a1"}}},
      {{"artifact", "unarchive", "a1", "--undo=false"}, "artifact.archive", {{"undo", false}, {"id", "a1"}}},
      {{"artifact", "record", "https://x.test", "Demo", "of", "login"},
       "artifact.record",
       {{"url", "https://x.test"}, {"title", "Demo of login"}}},
      {{"artifact", "open", "a1", "--no-open"}, "artifact.open", {{"id", "a1"}, {"open", false}}},
      {{"artifact", "open", "a1", "--no-open=false"}, "artifact.open", {{"id", "a1"}, {"open", true}}},
      {{"artifact", "list", "--worktree-only", "--indexable", "--json"},
       "artifact.list",
       {{"worktree_only", true}, {"indexable", true}}},
      {{"artifact", "get", "--id", "x", "a1"}, "artifact.get", {{"id", "a1"}}},
      {{"artifact", "get", "--", "-a1"}, "artifact.get", {{"id", "-a1"}}},
      {{"artifact", "get", "-"}, "artifact.get", {{"id", "-"}}},
      {{"artifact", "get", "a1", "--out", "f", "--cwd", "/x"}, "artifact.get", {{"id", "a1"}, {"out", "f"}}},
      {{"artifact", "list"}, "artifact.list", Json::object()},
  };
  for (const auto& c : cases) {
    auto parsed = artifact_cli::parse_artifact_command(c.words, context());
    // Must stop the test here, since the `std::get` below would throw on a message. The text
    // streamed on failure is read only then, when the string is the side held.
    ASSERT_TRUE(std::holds_alternative<ArtifactRequest>(parsed))
        << c.words[1] << ": " << std::get<std::string>(parsed);
    const auto& request = std::get<ArtifactRequest>(parsed);
    EXPECT_EQ(request.method, c.method) << c.words[1];
    // Whole objects are compared, so a default the parser added unasked would show up. `--json`
    // and `--cwd` leave no key behind.
    EXPECT_EQ(request.params, c.params) << c.words[1];
    // Holds even for `get --out f`, where `out` stays an ordinary param; `render` and `pull` are
    // the ones that turn it into a local path.
    EXPECT_FALSE(request.output_path);
  }
}

TEST(ArtifactParse, OutputPathsAndWorkingFolder) {
  auto parsed = artifact_cli::parse_artifact_command({"artifact", "render", "a1", "--out", "img/a.png"}, context());
  ASSERT_TRUE(std::holds_alternative<ArtifactRequest>(parsed));
  EXPECT_EQ(std::get<ArtifactRequest>(parsed).output_path, "/home/user/project/img/a.png");
  // The path concerns this machine alone, so it is taken out of what is sent.
  EXPECT_FALSE(std::get<ArtifactRequest>(parsed).params.contains("out"));

  // Two steps: `sub` is resolved against the context's folder, then `o` against the result, giving
  // /home/user/project/sub/o.
  parsed = artifact_cli::parse_artifact_command({"artifact", "pull", "a1", "--out=o", "--cwd", "sub"}, context());
  ASSERT_TRUE(std::holds_alternative<ArtifactRequest>(parsed));
  EXPECT_EQ(std::get<ArtifactRequest>(parsed).output_path, "/home/user/project/sub/o");
  EXPECT_EQ(std::get<ArtifactRequest>(parsed).params, Json({{"id", "a1"}}));

  // An absolute --out ignores the working folder, yet --cwd still replaces `working_dir` in the
  // request.
  parsed = artifact_cli::parse_artifact_command({"artifact", "pull", "a1", "--cwd=/abs", "--out", "/t/o"}, context());
  ASSERT_TRUE(std::holds_alternative<ArtifactRequest>(parsed));
  EXPECT_EQ(std::get<ArtifactRequest>(parsed).output_path, "/t/o");
  EXPECT_EQ(std::get<ArtifactRequest>(parsed).working_dir, "/abs");
}

TEST(ArtifactParse, StandardInputGoesToTheSubCommandsKey) {
  struct Case {
    Words words;
    std::string key;
  };
  // The input text replaces what the command line gave for the same key: the word "x" in the first
  // row, `--value v` in the third. The third row also shows that `--stdin=no` still reads the
  // input.
  for (const auto& c : std::vector<Case>{{{"artifact", "comments", "reply", "--thread", "t", "--stdin", "x"}, "body"},
                                         {{"artifact", "data", "patch", "a1", "--stdin"}, "patch"},
                                         {{"artifact", "data", "put", "a1", "--stdin=no", "--value", "v"}, "value"}}) {
    // A new descriptor for each row, because reading uses up the input.
    int fd = input_fd("from stdin\n");
    auto parsed = artifact_cli::parse_artifact_command(c.words, context(fd));
    ::close(fd);
    ASSERT_TRUE(std::holds_alternative<ArtifactRequest>(parsed)) << std::get<std::string>(parsed);
    // The final line break is kept; the text is passed on untrimmed.
    EXPECT_EQ(std::get<ArtifactRequest>(parsed).params[c.key], "from stdin\n") << c.key;
  }
}

TEST(ArtifactParse, Messages) {
  const std::string help = artifact_cli::artifact_help_text();
  // The rows also pin the order of the checks. `rm` without an id gets the delete message, so that
  // refusal comes before positionals are looked at. Argument counts name the word typed, `show`
  // and not `get`. Numbers must be used up completely, which stops 9x, and must fit:
  // 99999999999999999999 exceeds even an unsigned 64-bit integer and is refused, not clamped.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"artifact", ""}, help},
      {{"artifact", "help"}, help},
      {{"artifact", "delete", "a1"}, "Delete artifacts from the Quillmoret app on your Mac; a remote host cannot delete them."},
      {{"artifact", "rm"}, "Delete artifacts from the Quillmoret app on your Mac; a remote host cannot delete them."},
      {{"artifact", "frobnicate"}, "unknown artifact command: frobnicate; run `dev artifact --help`"},
      {{"artifact", "data"}, "dev artifact data needs an operation: collections, list, get, create, put, patch or delete"},
      {{"artifact", "data", "drop", "a1"},
       "dev artifact data needs an operation: collections, list, get, create, put, patch or delete"},
      {{"artifact", "get", "a", "b"}, "dev artifact get takes 1 argument(s); quote paths and titles with spaces"},
      {{"artifact", "show", "a", "b"}, "dev artifact show takes 1 argument(s); quote paths and titles with spaces"},
      {{"artifact", "publish", "a b", "c"},
       "dev artifact publish takes 1 argument(s); quote paths and titles with spaces"},
      {{"artifact", "get", "a1", "--version", "three"}, "--version takes a number, not three"},
      {{"artifact", "share", "a1", "--expires-days=9x"}, "--expires-days takes a number, not 9x"},
      {{"artifact", "get", "a1", "--version", "99999999999999999999"},
       "--version takes a number, not 99999999999999999999"},
      {{"artifact", "open", "a1", "--open=yes"}, "--open is true or false, not yes"},
      {{"artifact", "get", "a1", "--title"}, "--title needs a value"},
      {{"artifact", "get", "-x"}, "unknown option: -x"},
      {{"artifact", "get", "a1", "--stdin"}, "--stdin is not accepted by dev artifact get"},
      {{"artifact", "pull", "a1"}, "Pass --out <folder> to write the files."},
      {{"artifact", "publish"}, "Name the file or folder to publish: dev artifact publish <path>"},
  };
  for (const auto& [words, message] : cases) {
    auto parsed = artifact_cli::parse_artifact_command(words, context());
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << words.back();
    // Compared in full, since users see these texts as they are.
    EXPECT_EQ(std::get<std::string>(parsed), message) << words.back();
  }
}

TEST(ArtifactParse, HelpTextHasItsTwentyOneLines) {
  const std::string help = artifact_cli::artifact_help_text();
  // The last line has no line break, so 20 breaks make 21 lines.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 20);
  EXPECT_TRUE(help.starts_with("dev artifact - pages, documents and diagrams shown beside you in Quillmoret\n\n"));
  EXPECT_TRUE(help.ends_with("\nEvery share asks the user first. Delete artifacts from the app on the Mac."));
  EXPECT_TRUE(artifact_cli::is_artifact_command_word("artifacts"));
  // A near miss must not be taken for the command.
  EXPECT_FALSE(artifact_cli::is_artifact_command_word("artefact"));
}

}  // namespace
}  // namespace qm::test
