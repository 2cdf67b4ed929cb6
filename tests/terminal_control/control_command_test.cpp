// The command side of terminal control: words and options to parameters,
// their errors, and what `dev` prints of the app's answer.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/scoped_env.h"
#include "terminal_control/control_command.h"

namespace qm::test {
namespace {

using Words = std::vector<std::string>;

// The builder returns either the parameters or an error text. On an error this records a failure,
// with that text, and returns null so the caller's comparison fails too instead of std::get
// throwing. The streamed std::get runs only when the expectation has failed.
Json params_of(const Words& words, const Words& moved = {}) {
  auto built = terminal_control::terminal_control_params(words, moved);
  EXPECT_TRUE(std::holds_alternative<Json>(built)) << std::get<std::string>(built);
  return std::holds_alternative<Json>(built) ? std::get<Json>(built) : Json();
}

TEST(TerminalControlParams, WordsOptionsAndKeys) {
  ScopedEnv env;
  env.set("QUILLMORET_TERMINAL_ID", "term-1");
  env.set("QUILLMORET_WORKTREE_PATH", "/w");
  // A fixed home makes the ~ case predictable: ~/../lib becomes /usr/bin/../lib and then /usr/lib.
  env.set("HOME", "/usr/bin");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    Words words;
    Words moved;
    Json expected;  // members beyond action/direction/focus/terminal_id/worktree_path/cwd
  };
  const Json base = {{"direction", "horizontal"}, {"focus", false}, {"terminal_id", "term-1"},
                     {"worktree_path", "/w"}, {"cwd", cwd}};
  // Members in extra replace those in base, so a case names just what differs, such as direction
  // vertical for vsplit.
  auto with = [&](Json extra) {
    Json out = base;
    out.update(extra);
    return out;
  };
  // The first plain word after newtab starts the command, and what follows belongs to it, so
  // --json after vim is command text. A -- also starts the command. A repeated option keeps its
  // last value: --cwd=/srv then --cwd /tmp gives /tmp, and -w a then --profile b leaves b in
  // _ignored. After session split, a lone output is not a command, but run make is. Moved options
  // count as coming first: they apply even with a command, and a later --cwd /b beats a moved
  // --cwd=/a.
  const std::vector<Case> cases = {
      {{"newtab"}, {}, with({{"action", "new_tab"}})},
      {{"tab", "new", "htop"}, {}, with({{"action", "new_tab"}, {"command", "htop"}})},
      {{"vsplit"}, {}, with({{"action", "split"}, {"direction", "vertical"}})},
      {{"hsplit"}, {}, with({{"action", "split"}})},
      {{"split", "--vertical"}, {}, with({{"action", "split"}, {"direction", "vertical"}})},
      {{"vsplit", "--horizontal"}, {}, with({{"action", "split"}})},
      {{"split", "-v"}, {}, with({{"action", "split"}, {"direction", "vertical"}})},
      {{"ls"}, {}, with({{"action", "list"}})},
      {{"list"}, {}, with({{"action", "worktree_list"}})},
      {{"session"}, {}, with({{"action", "list"}})},
      {{"session", "ls"}, {}, with({{"action", "list"}})},
      {{"session", "split", "output"}, {}, with({{"action", "split"}})},
      {{"session", "split", "run", "make"}, {}, with({{"action", "split"}, {"command", "run make"}})},
      {{"session", "focus", "t9", "echo", "hi"}, {}, with({{"action", "focus"}, {"target_terminal_id", "t9"}, {"command", "echo hi"}})},
      {{"session", "close", "-s", "t9"}, {}, with({{"action", "close"}, {"target_terminal_id", "t9"}})},
      {{"resume", "--session=t3"}, {}, with({{"action", "resume"}, {"target_terminal_id", "t3"}})},
      {{"newtab", "vim", "-p", "--json", "x"}, {}, with({{"action", "new_tab"}, {"command", "vim -p --json x"}})},
      {{"newtab", "--", "ls", "-la"}, {}, with({{"action", "new_tab"}, {"command", "ls -la"}})},
      {{"newtab", "--"}, {}, with({{"action", "new_tab"}, {"command", ""}})},
      {{"newtab", "-c", "top", "--focus", "--json"}, {}, with({{"action", "new_tab"}, {"command", "top"}, {"focus", true}, {"_json", true}})},
      {{"newtab", "--cwd=/srv", "--cwd", "/tmp"}, {}, with({{"action", "new_tab"}, {"cwd", "/tmp"}})},
      {{"newtab", "--worktree", "w1", "--workspace-id=s1", "-w", "a", "--profile", "b"}, {},
       with({{"action", "new_tab"}, {"target_worktree_id", "w1"}, {"target_workspace_id", "s1"}, {"_ignored", "b"}})},
      {{"newtab", "--worktree-path", "~/../lib"}, {}, with({{"action", "new_tab"}, {"target_worktree_path", "/usr/lib"}})},
      {{"newtab", "--worktree-path=ssh://h/x/../y"}, {}, with({{"action", "new_tab"}, {"target_worktree_path", "ssh://h/x/../y"}})},
      // Options that `dev` moved from before the command word.
      {{"newtab", "vim"}, {"--json"}, with({{"action", "new_tab"}, {"command", "vim"}, {"_json", true}})},
      {{"newtab", "vim"}, {"--cwd=/srv"}, with({{"action", "new_tab"}, {"command", "vim"}, {"cwd", "/srv"}})},
      {{"session", "split", "output"}, {"--json", "--focus"}, with({{"action", "split"}, {"_json", true}, {"focus", true}})},
      {{"newtab", "--cwd", "/b"}, {"--cwd=/a"}, with({{"action", "new_tab"}, {"cwd", "/b"}})},
  };
  for (const auto& c : cases) {
    Json got = params_of(c.words, c.moved);
    const std::string action = got.value("action", "");
    // The new id differs on each run, so it is checked for form and removed before the comparison.
    // The other actions must not carry one: the objects are compared whole, and an extra member
    // would fail there.
    if (action == "new_tab" || action == "split") {
      ASSERT_TRUE(got.contains("new_terminal_id")) << got;
      EXPECT_TRUE(is_valid_uuid(got["new_terminal_id"].get<std::string>()));
      got.erase("new_terminal_id");
    }
    EXPECT_EQ(got, c.expected) << c.words.front() << " " << (c.words.size() > 1 ? c.words[1] : "");
  }
  // Fresh ids for every request.
  EXPECT_NE(params_of({"newtab"})["new_terminal_id"], params_of({"newtab"})["new_terminal_id"]);
}

// A variable that is not set leaves its member out, with no null in its place, and an explicit
// --cwd replaces the process's own folder.
TEST(TerminalControlParams, EnvironmentAndWorkingFolderOnlyWhenUsable) {
  ScopedEnv env;
  env.set("QUILLMORET_TERMINAL_ID", "");
  env.unset("QUILLMORET_WORKTREE_PATH");
  Json got = params_of({"ls", "--cwd", "/x"});
  EXPECT_FALSE(got.contains("terminal_id"));
  EXPECT_FALSE(got.contains("worktree_path"));
  EXPECT_EQ(got["cwd"], "/x");
}

// Both --cwd= and a final --cwd count as a missing value, and the message names the option without
// its equals sign. An unknown option is refused while options are still being read, so -x before
// vim is an error, though -p after vim is passed on.
TEST(TerminalControlParams, ErrorsAreClear) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, "Missing terminal command"},
      {{"tab"}, "Expected dev tab new"},
      {{"tab", "old"}, "Expected dev tab new"},
      {{"newtab", "--cwd="}, "--cwd requires a value"},
      {{"newtab", "--cwd"}, "--cwd requires a value"},
      {{"newtab", "-c", ""}, "-c requires a value"},
      {{"newtab", "--command=", "x"}, "--command requires a value"},
      {{"newtab", "--bogus"}, "Unknown terminal option: --bogus"},
      {{"newtab", "-x", "vim"}, "Unknown terminal option: -x"},
      {{"newtab", "--worktree", "a", "--worktree-path", "/b"}, "Pass one worktree selector"},
  };
  for (const auto& [words, message] : cases) {
    auto built = terminal_control::terminal_control_params(words);
    ASSERT_TRUE(std::holds_alternative<std::string>(built)) << message;
    EXPECT_EQ(std::get<std::string>(built), message);
  }
}

TEST(TerminalControlOutput, WhatDevPrints) {
  struct Case {
    // The words are needed beside the parameters because split and session split share the action
    // split but print differently.
    Words words;
    Json params;
    Json result;
    std::string out;
    std::string error;
  };
  const Json list = {{"action", "list"}};
  const Json split = {{"action", "split"}};
  // A list prints one id per line, skips entries that are not strings, such as 3, and prefers a
  // terminal_id over the terminals array. Session split prints a sentence and fails if terminal_id
  // is missing; an id member does not stand in for it. With _json, and for the other words here,
  // the result is printed as compact JSON with sorted keys, so b comes before terminal_id, and a
  // null result prints null.
  const std::vector<Case> cases = {
      {{"ls"}, list, {{"terminals", {"a", 3, "b"}}}, "a\nb\n", ""},
      {{"ls"}, list, {{"terminal_id", "t"}, {"terminals", {"a"}}}, "t\n", ""},
      {{"session"}, list, Json::object(), "", ""},
      {{"ls"}, {{"action", "list"}, {"_json", true}}, {{"terminals", {"a"}}}, "{\"terminals\":[\"a\"]}\n", ""},
      {{"session", "split", "output"}, split, {{"terminal_id", "t7"}}, "Created new pane: t7\n", ""},
      {{"session", "split"}, split, {{"id", "t7"}}, "", "Creation response omitted terminal_id"},
      {{"session", "split"}, {{"action", "split"}, {"_json", true}}, {{"terminal_id", "t7"}}, "{\"terminal_id\":\"t7\"}\n", ""},
      {{"split"}, split, {{"terminal_id", "t7"}, {"b", 1}}, "{\"b\":1,\"terminal_id\":\"t7\"}\n", ""},
      {{"list"}, {{"action", "worktree_list"}}, {{"worktrees", Json::array()}}, "{\"worktrees\":[]}\n", ""},
      {{"newtab"}, {{"action", "new_tab"}}, Json(), "null\n", ""},
  };
  for (const auto& c : cases) {
    auto out = terminal_control::terminal_control_output(c.words, c.params, c.result);
    if (c.error.empty()) {
      // Index 0 is the text to print and index 1 the error. The check is fatal because std::get on
      // the wrong alternative throws.
      ASSERT_EQ(out.index(), 0u) << c.result;
      EXPECT_EQ(std::get<0>(out), c.out);
    } else {
      ASSERT_EQ(out.index(), 1u) << c.result;
      EXPECT_EQ(std::get<1>(out), c.error);
    }
  }
}

}  // namespace
}  // namespace qm::test
