/*
 * Tests the agent table and name rules, the reader of the .env file, and the summary of
 * credentials. The file's text becomes a map from key to whether it has a value;
 * credential_file_environment lays that map over an environment, and summarize_agent_environment
 * reports a set key as "1". The tests follow that path and check that secret values do not come
 * out at its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_catalog/credentials.h"
#include "agent_catalog/definitions.h"
#include "support/test_client.h"

namespace qm::agent_catalog {
namespace {

// Lookups are exact, case included. "claude" is a known provider name yet has no entry in the
// definition table, so the two lists must not be taken for one.
TEST(AgentDefinitions, TableLookupAndIds) {
  const AgentDefinition* codex = find_agent_definition("codex");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->executable, "codex");
  EXPECT_EQ(codex->package_files.size(), 3u);
  EXPECT_EQ(find_agent_definition("Codex"), nullptr);
  EXPECT_EQ(find_agent_definition("claude"), nullptr);

  EXPECT_FALSE(is_valid_agent_id(""));
  EXPECT_TRUE(is_valid_agent_id(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_agent_id(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_agent_id("co\tdex"));
  // The accented letter below passes although it too has bytes above 0x7F, so the rule looks at
  // characters, not bytes. The literals are split because "\x85" would otherwise take the
  // following "de" as more hex digits.
  EXPECT_FALSE(is_valid_agent_id("co\xc2\x85" "dex"));  // NEL, a C1 control
  EXPECT_TRUE(is_valid_agent_id("c\xc3\xa9" "dex"));

  for (const char* name : {"claude", "codex", "quillmoret"}) EXPECT_EQ(parse_provider_name(name), name);
  for (const char* name : {"Claude", "", "gemini", "codex "}) EXPECT_EQ(parse_provider_name(name), std::nullopt);
}

TEST(CredentialEnvFile, LinesOfTheFile) {
  struct Case {
    const char* text;
    CredentialFileMap expected;
  };
  // The flag tells whether the key has a value. Quoted blanks count as none. A # right after the
  // equals sign or after a blank starts a comment, but in "abc#def" it belongs to the value. An
  // unclosed quote still counts as a value. When a key repeats, the last line decides, even if it
  // is empty.
  const Case cases[] = {
      {"OPENAI_API_KEY=sk-1\n", {{"OPENAI_API_KEY", true}}},
      {"export ANTHROPIC_API_KEY='  '\n", {{"ANTHROPIC_API_KEY", false}}},
      {"export\tOPENAI_API_KEY=x", {{"OPENAI_API_KEY", true}}},
      {"OPENAI_API_KEY=abc #note\n", {{"OPENAI_API_KEY", true}}},
      {"OPENAI_API_KEY=#abc\n", {{"OPENAI_API_KEY", false}}},
      {"OPENAI_API_KEY=abc#def\n", {{"OPENAI_API_KEY", true}}},
      {"OPENAI_API_KEY=\"\"\n", {{"OPENAI_API_KEY", false}}},
      {"OPENAI_API_KEY=\"unterminated\n", {{"OPENAI_API_KEY", true}}},
      {"OPENAI_API_KEY  = spaced \r\n", {{"OPENAI_API_KEY", true}}},
      {"# OPENAI_API_KEY=x\n\n   \nnot a line\n", {}},
      {"HOME=/x\nSOME_TOKEN=y\n", {}},  // only credential keys are kept
      {"1OPENAI=x\nOPEN-AI=x\n", {}},
      {"OPENAI_API_KEY=x\nOPENAI_API_KEY=\n", {{"OPENAI_API_KEY", false}}},  // a later line wins
      {"XAI_API_KEY=\nXAI_API_KEY=k\nZAI_API_KEY=z", {{"XAI_API_KEY", true}, {"ZAI_API_KEY", true}}},
      {"exportOPENAI_API_KEY=x\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_credential_env_text(c.text), c.expected) << c.text;
  }
}

// A blank variable counts as unset, but a usable one is returned with its blanks kept, as " /q "
// shows.
TEST(CredentialEnvFile, ProductHomeAndFileReading) {
  test::TempDir home("qmcred");
  EXPECT_EQ(quillmoret_home_dir({}), std::nullopt);
  EXPECT_EQ(quillmoret_home_dir({{"HOME", "  "}}), std::nullopt);
  EXPECT_EQ(quillmoret_home_dir({{"HOME", "/h"}}), "/h/.quillmoret");
  EXPECT_EQ(quillmoret_home_dir({{"HOME", "/h"}, {"QUILLMORET_HOME", " /q "}}), " /q ");
  EXPECT_EQ(quillmoret_home_dir({{"HOME", "/h"}, {"QUILLMORET_HOME", " "}}), "/h/.quillmoret");

  std::filesystem::create_directories(home.file(".quillmoret"));
  std::ofstream(home.file(".quillmoret/.env")) << "OPENAI_API_KEY=sk-secret\nXAI_API_KEY=\n";
  EXPECT_EQ(read_credential_env_file({{"HOME", home.path()}}),
            (CredentialFileMap{{"OPENAI_API_KEY", true}, {"XAI_API_KEY", false}}));
  // A missing file gives an empty map, not an error.
  EXPECT_TRUE(read_credential_env_file({{"HOME", home.file("nowhere")}}).empty());
  EXPECT_TRUE(read_credential_env_file({}).empty());

  // QUILLMORET_HOME moves the file.
  std::filesystem::create_directories(home.file("other"));
  std::ofstream(home.file("other/.env")) << "MORPH_API_KEY=m\n";
  // The file under HOME still exists; its keys must not be mixed in.
  EXPECT_EQ(read_credential_env_file({{"HOME", home.path()}, {"QUILLMORET_HOME", home.file("other")}}),
            (CredentialFileMap{{"MORPH_API_KEY", true}}));

  // Over 1 MiB, or not UTF-8: nothing is read.
  std::ofstream(home.file("other/.env")) << "MORPH_API_KEY=m\n" << std::string(1024 * 1024, '#');
  EXPECT_TRUE(read_credential_env_file({{"QUILLMORET_HOME", home.file("other")}}).empty());
  std::ofstream(home.file("other/.env")) << "MORPH_API_KEY=\xff\n";
  EXPECT_TRUE(read_credential_env_file({{"QUILLMORET_HOME", home.file("other")}}).empty());
  // A link to an endless device ends at the limit.
  std::filesystem::remove(home.file("other/.env"));
  // The device reports no useful size, so the limit has to hold for the bytes actually read.
  std::filesystem::create_symlink("/dev/zero", home.file("other/.env"));
  EXPECT_TRUE(read_credential_env_file({{"QUILLMORET_HOME", home.file("other")}}).empty());
}

TEST(CredentialSummary, ReportsPresenceNeverValues) {
  EnvironmentMap env = {
      {"OPENAI_API_KEY", "sk-live-secret"}, {"NOT_A_PROVIDER_KEY", "x"}, {"XAI_API_KEY", "   "},
      {"ANTHROPIC_API_KEY", "a-secret"},    {"HOME", "/home/u"},         {"CODEX_HOME", " /c "},
      {"GROK_HOME", ""},
  };
  Json summary = summarize_agent_environment(env, {"OPENAI_API_KEY", "NOT_A_PROVIDER_KEY", "XAI_API_KEY"});
  // Home variables are reported with their real text, blanks included. The blank GROK_HOME and
  // XAI_API_KEY are left out, and so is ANTHROPIC_API_KEY, which was not asked for.
  EXPECT_EQ(summary, (Json{{"OPENAI_API_KEY", "1"}, {"HOME", "/home/u"}, {"CODEX_HOME", " /c "}}));

  CredentialFileMap file = {{"ANTHROPIC_API_KEY", false}, {"ZAI_API_KEY", true}};
  // A false entry removes the key that the environment had; a true one sets it to "1", so the
  // file's value is not carried along.
  EnvironmentMap merged = credential_file_environment(file, env);
  EXPECT_EQ(merged.count("ANTHROPIC_API_KEY"), 0u);
  EXPECT_EQ(merged.at("ZAI_API_KEY"), "1");
  EXPECT_EQ(list_credential_file_keys(file), std::vector<std::string>{"ZAI_API_KEY"});
  Json all = summarize_agent_environment(merged, {"ANTHROPIC_API_KEY", "ZAI_API_KEY"});
  EXPECT_EQ(all, (Json{{"ZAI_API_KEY", "1"}, {"HOME", "/home/u"}, {"CODEX_HOME", " /c "}}));
  EXPECT_EQ(dump_json(all).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qm::agent_catalog
