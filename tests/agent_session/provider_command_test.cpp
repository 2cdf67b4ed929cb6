// Expanding and resolving provider commands, and reading provider lines.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent_session/provider_command.h"
#include "agent_session/provider_threads.h"
#include "support/test_client.h"

namespace qm::agent_session {
namespace {

// Checks three steps around a provider command: expanding the home folder and variables in a word,
// resolving a whole command to an executable, and sorting a line of provider output into a record,
// a diagnostic or nothing. The first two tests run tables of inputs against exact results or error
// texts, with an EnvironmentMap built by the test in place of the process environment. Resolution
// needs real files, so make_executable puts a small script with mode 0755 into a temporary folder
// and returns its path.
std::string make_executable(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ProviderCommand, ExpandsHomeAndVariables) {
  // DOLLAR and EMPTY are edge cases of substitution: a value that itself contains a dollar sign is
  // refused rather than expanded again, while a variable that is set but empty is valid, so
  // $EMPTY/x becomes /x.
  const EnvironmentMap env = {{"HOME", "/home/u"}, {"TOOL", "/opt/tool"}, {"DOLLAR", "a$b"}, {"EMPTY", ""}};
  struct Case {
    std::string word;
    std::string expected;  // or the error text
    bool ok;
  };
  // Error positions count characters from zero, not bytes: in the word starting with é the dollar
  // sign is at byte 2 but is reported at character 1.
  const Case cases[] = {
      {"~/bin/agent", "/home/u/bin/agent", true},
      {"~", "/home/u", true},
      {"~user/bin", "structured provider path contains an unresolved expansion", false},
      {"$TOOL/bin/x", "/opt/tool/bin/x", true},
      {"${TOOL}/bin/x", "/opt/tool/bin/x", true},
      {"bin/x", "/srv/project/bin/x", true},
      {"claude", "claude", true},
      {"/a/$1", "structured provider path has an invalid variable at character 3", false},
      {"é${TOOL", "structured provider path has an invalid variable at character 1", false},
      {"$", "structured provider path has an invalid variable at character 0", false},
      {"$NOPE/x", "structured provider path references unavailable $NOPE", false},
      {"${NOPE}/x", "structured provider path references unavailable $NOPE", false},
      {"$DOLLAR", "structured provider path contains an unresolved expansion", false},
      {"$EMPTY/x", "/x", true},
  };
  for (const auto& c : cases) {
    std::string error;
    auto out = expand_provider_path(c.word, env, "/srv/project", &error);
    EXPECT_EQ(out.has_value(), c.ok) << c.word;
    EXPECT_EQ(out ? *out : error, c.expected) << c.word;
  }
  std::string error;
  EXPECT_FALSE(expand_provider_path("~/x", {}, "/w", &error));
  EXPECT_EQ(error, "structured provider HOME is unavailable");
}

TEST(ProviderCommand, ResolvesPathsAndBareNames) {
  test::TempDir dir("qmpc");
  const std::string bin = dir.path() + "/bin";
  ::mkdir(bin.c_str(), 0755);
  const std::string tool = make_executable(bin + "/claude");
  std::ofstream(bin + "/plain") << "not executable";

  const EnvironmentMap request = {{"PATH", bin}, {"HOME", dir.path()}};
  auto found = resolve_provider_command({"claude", "~/x", "-p"}, request, dir.path(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ResolvedProviderCommand>(found));
  auto& resolved = std::get<ResolvedProviderCommand>(found);
  EXPECT_EQ(resolved.command, (std::vector<std::string>{tool, "~/x", "-p"}));  // only interpreters' scripts expand
  EXPECT_EQ(resolved.path, bin);

  // A word with a slash is not searched on PATH but joined to the working directory, which gives
  // the same file as the bare name did. The path field then stays empty, as no search list was
  // used.
  auto by_path = resolve_provider_command({"bin/claude"}, request, dir.path(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ResolvedProviderCommand>(by_path));
  EXPECT_EQ(std::get<ResolvedProviderCommand>(by_path).command[0], tool);
  EXPECT_FALSE(std::get<ResolvedProviderCommand>(by_path).path);

  auto interpreter = resolve_provider_command({"/bin/sh", "x"}, request, dir.path(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ResolvedProviderCommand>(interpreter));
  auto node = resolve_provider_command({tool, "~/x"}, request, dir.path(), std::nullopt);
  EXPECT_EQ(std::get<ResolvedProviderCommand>(node).command[1], "~/x");

  struct Failure {
    std::vector<std::string> command;
    std::string error;
  };
  const Failure failures[] = {
      {{}, "structured provider command is invalid"},
      {{"$EMPTYVAR"}, "structured provider command is invalid"},
      {{bin + "/plain"}, bin + "/plain is not an executable file on this host"},
      {{"bin/missing"}, dir.path() + "/bin/missing is not an executable file on this host"},
      {{"no-such-agent-xyz"}, "no-such-agent-xyz was not found in the request, login-shell, or fallback PATH on this host"},
  };
  // EMPTYVAR has to be set, though empty: an unset variable would fail earlier with the message
  // about an unavailable variable. Set to nothing, it leaves an empty program word, reported like
  // an empty command.
  EnvironmentMap with_empty = request;
  with_empty["EMPTYVAR"] = "";
  for (const auto& f : failures) {
    auto out = resolve_provider_command(f.command, with_empty, dir.path(), std::string("/bin/sh"));
    ASSERT_TRUE(std::holds_alternative<std::string>(out)) << f.error;
    EXPECT_EQ(std::get<std::string>(out), f.error);
  }
}

TEST(ProviderLines, BecomeRecordsDiagnosticsOrNothing) {
  auto record = classify_provider_line("  {\"a\":1}\t");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, kProviderRecord);
  EXPECT_EQ(*record->record, (Json{{"a", 1}}));

  // Blank text gives no result at all. The number 42 is valid JSON but no object, so a fixed
  // message replaces it, while text that is not JSON is passed on word for word.
  EXPECT_FALSE(classify_provider_line("   "));
  EXPECT_EQ(*classify_provider_line("42")->message, kNonObjectJson);
  EXPECT_EQ(*classify_provider_line("hello")->message, "hello");
  // Bad UTF-8 is replaced, not fatal.
  auto bad = classify_provider_line("{\"t\":\"a\xff\"}");
  ASSERT_TRUE(bad && bad->record);
  // The single byte FF turns into the three bytes EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_EQ((*bad->record)["t"], "a\xEF\xBF\xBD");
  // Nesting past the cap is text, not a record.
  std::string deep = std::string(600, '[') + std::string(600, ']');
  auto nested = classify_provider_line(deep);
  EXPECT_EQ(nested->kind, kDiagnostic);
  EXPECT_EQ(*nested->message, deep);
}

}  // namespace
}  // namespace qm::agent_session
