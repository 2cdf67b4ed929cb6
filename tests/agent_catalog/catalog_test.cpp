#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_catalog/catalog.h"
#include "support/agent_programs.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::agent_catalog {
namespace {

constexpr const char* kStandinCatalog =
    R"({"models":[{"slug":"standin-large","context":200000},{"slug":"standin-small"}],"source":"standin"})";

// Gives a test its own HOME and pins SHELL, so the account that runs the tests does not decide
// which profile or shell is used.
class CatalogTest : public ::testing::Test {
 protected:
  // Login shells read the profile of the HOME the daemon runs with.
  void SetUp() override {
    env_.set("HOME", home_.path());
    env_.set("SHELL", "/bin/sh");
  }
  // A fixed, small environment. The managed program is looked for under `home`, which is why tests
  // install it into home_.
  CatalogHost host() const {
    CatalogHost h;
    h.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path()}, {"LANG", "C.UTF-8"}};
    h.home = home_.path();
    return h;
  }
  AgentCatalogRequest request(EnvironmentMap environment = {}, bool offline = false) const {
    AgentCatalogRequest r;
    // The blanks are deliberate: tests that expect a program to run also need a padded cwd to be
    // accepted.
    r.cwd = "  " + home_.path() + " ";
    r.environment = std::move(environment);
    r.offline = offline;
    return r;
  }
  test::TempDir home_{"qmcat"};
  test::ScopedEnv env_;
};

// Covers the version and the catalog as two separate results: a catalog that fails leaves a good
// version in place, and a missing version leaves the catalog readable.
TEST_F(CatalogTest, StandInVersionsAndEveryCatalogError) {
  const std::string managed = test::install_managed_program(home_.path(), test::agent_fixture("quillmoret"));
  struct Case {
    EnvironmentMap env;
    bool offline;
    Json version;
    bool catalog_read;
    std::string error_prefix;  // empty: catalogError null
  };
  // A version is the first word without its leading v's: "vvv2.0.1 (build 7)" gives 2.0.1, while
  // "quillmoret 1.4.2" gives null because its first word is no version. "v3.1" is dropped when the
  // version run exits with 1. With offline set, "offline-unsupported" must still end in a catalog.
  const Case cases[] = {
      {{{"STANDIN_VERSION", "vvv2.0.1 (build 7)"}}, false, "2.0.1", true, ""},
      {{{"STANDIN_VERSION", "quillmoret 1.4.2"}}, false, nullptr, true, ""},
      {{{"STANDIN_VERSION", "v3.1"}, {"STANDIN_VERSION_STATUS", "1"}}, false, nullptr, true, ""},
      {{{"STANDIN_VERSION", ""}}, false, nullptr, true, ""},
      {{{"STANDIN_CATALOG", "offline-unsupported"}}, true, nullptr, true, ""},
      {{{"STANDIN_CATALOG", "json"}}, true, nullptr, true, ""},
      {{{"STANDIN_CATALOG", "junk"}, {"STANDIN_VERSION", "1.0"}}, false, "1.0", false,
       "quillmoret debug models printed invalid JSON: "},
      {{{"STANDIN_CATALOG", "status"}}, false, nullptr, false, "quillmoret debug models failed (exit status: 3)"},
      {{{"STANDIN_CATALOG", "offline-unsupported"}}, false, nullptr, true, ""},
      {{{"STANDIN_CATALOG", "signal"}}, false, nullptr, false,
       "quillmoret debug models failed (signal: 15 (SIGTERM))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(Json(c.env)));
    Json answer = describe_agent_catalog(request(c.env, c.offline), host());
    EXPECT_EQ(answer["platform"], "linux");
    EXPECT_EQ(answer["architecture"], "x86_64");
    EXPECT_EQ(answer["executable"], managed);
    EXPECT_EQ(answer["version"], c.version);
    if (c.catalog_read) {
      EXPECT_EQ(answer["catalog"], Json::parse(kStandinCatalog));
    } else {
      EXPECT_TRUE(answer["catalog"].is_null());
    }
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(answer["catalogError"].is_null()) << answer["catalogError"];
    } else {
      ASSERT_TRUE(answer["catalogError"].is_string());
      // Compares the start alone, because the JSON parser's own wording follows the prefix in the
      // junk case.
      EXPECT_EQ(answer["catalogError"].get<std::string>().rfind(c.error_prefix, 0), 0u) << answer["catalogError"];
    }
    // The STANDIN_ variables of the request and the host's PATH and LANG must not show up; HOME
    // comes from the host, as the request names none.
    EXPECT_EQ(answer["environment"], (Json{{"HOME", home_.path()}}));
    EXPECT_EQ(answer["environmentFile"], Json::array());
  }
}

// The version survives the hanging catalog run. The message holds the full path here, while the
// failure messages in the table above begin with the bare program name.
TEST_F(CatalogTest, ARunPastTheLimitIsKilledAndReported) {
  const std::string managed = test::install_managed_program(home_.path(), test::agent_fixture("quillmoret"));
  Json answer = describe_agent_catalog(request({{"STANDIN_CATALOG", "hang"}, {"STANDIN_VERSION", "4.0"}}), host());
  EXPECT_EQ(answer["catalogError"], managed + " debug models timed out");
  EXPECT_TRUE(answer["catalog"].is_null());
  EXPECT_EQ(answer["version"], "4.0");
}

// A missing program is not an error: catalogError stays null as well, and members that need no
// program, such as libc, are still filled in.
TEST_F(CatalogTest, NoProgramAnywhereLeavesTheFourMembersNull) {
  // No managed program; the request PATH and every login shell's PATH lack one.
  Json answer = describe_agent_catalog(request({{"PATH", home_.path()}}), host());
  for (const char* member : {"executable", "version", "catalog", "catalogError"}) {
    EXPECT_TRUE(answer[member].is_null()) << member;
  }
  EXPECT_EQ(answer["libc"], "gnu");
}

// No managed program is installed, so the one on the request's PATH is taken. The answer names the
// link itself, not the file it points to.
TEST_F(CatalogTest, ProgramOnTheRequestPathRunsWithThatPath) {
  const std::string bin = home_.file("tools");
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(test::agent_fixture("quillmoret"), bin + "/quillmoret");
  Json answer = describe_agent_catalog(request({{"PATH", bin + ":/usr/bin:/bin"}, {"STANDIN_VERSION", "5.5.5"}}), host());
  EXPECT_EQ(answer["executable"], bin + "/quillmoret");
  EXPECT_EQ(answer["version"], "5.5.5");
  EXPECT_EQ(answer["catalog"], Json::parse(kStandinCatalog));
}

// Five keys are asked for and two come back. OPENAI_API_KEY has a value in the request,
// ZAI_API_KEY in the file. ANTHROPIC_API_KEY is set in the request, but the file's blank entry
// removes it; XAI_API_KEY is blank, and UNRELATED_TOKEN is no credential key.
TEST_F(CatalogTest, CredentialsFromRequestAndEnvFileWithoutValues) {
  // The request's HOME moves the product home, and with it the .env file.
  test::TempDir other("qmcat2");
  std::filesystem::create_directories(other.file(".quillmoret"));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // catalog reads it.
  std::ofstream(other.file(".quillmoret/.env")) << "export ANTHROPIC_API_KEY='  '\nZAI_API_KEY=zai-file-secret\n";
  EnvironmentMap env = {{"HOME", other.path()},
                        {"PATH", home_.path()},
                        {"OPENAI_API_KEY", "sk-request-secret"},
                        {"ANTHROPIC_API_KEY", "anthropic-request-secret"},
                        {"UNRELATED_TOKEN", "t"},
                        {"XAI_API_KEY", "  "}};
  AgentCatalogRequest r = request(env);
  r.credential_keys = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ZAI_API_KEY", "UNRELATED_TOKEN", "XAI_API_KEY"};
  Json answer = describe_agent_catalog(r, host());
  EXPECT_EQ(answer["environment"], (Json{{"OPENAI_API_KEY", "1"}, {"ZAI_API_KEY", "1"}, {"HOME", other.path()}}));
  EXPECT_EQ(answer["environmentFile"], (Json{"ZAI_API_KEY"}));
  // The three secret values above contain the word "secret", so one search covers the whole
  // answer.
  EXPECT_EQ(dump_json(answer).find("secret"), std::string::npos);

  // QUILLMORET_HOME wins over HOME.
  std::filesystem::create_directories(other.file("q"));
  std::ofstream(other.file("q/.env")) << "MORPH_API_KEY=m\n";
  r.environment["QUILLMORET_HOME"] = other.file("q");
  answer = describe_agent_catalog(r, host());
  // MORPH_API_KEY is not among the requested keys: the file list reports what the file holds,
  // whatever was asked for.
  EXPECT_EQ(answer["environmentFile"], (Json{"MORPH_API_KEY"}));
  EXPECT_EQ(answer["environment"]["QUILLMORET_HOME"], other.file("q"));
}

TEST_F(CatalogTest, RealCodexAsTheManagedProgram) {
  const std::string codex = test::codex_package_dir() + "/bin/codex";
  ASSERT_TRUE(std::filesystem::exists(codex)) << "scripts/install-deps installs " << codex;
  const std::string managed = test::install_managed_program(home_.path(), codex);
  CatalogHost h = host();
  // Keeps codex's own state inside the temporary HOME.
  h.environment["CODEX_HOME"] = home_.file("codex-home");
  std::filesystem::create_directories(home_.file("codex-home"));

  // Its --offline run exits 2, so the catalog comes from the second run.
  Json answer = describe_agent_catalog(request({}, true), h);
  EXPECT_EQ(answer["executable"], managed);
  EXPECT_TRUE(answer["version"].is_null());  // "codex-cli 0.177.3": no usable first word
  EXPECT_TRUE(answer["catalogError"].is_null()) << answer["catalogError"];
  ASSERT_TRUE(answer["catalog"].is_object());
  EXPECT_TRUE(answer["catalog"]["models"].is_array());
  EXPECT_EQ(answer["libc"], "gnu");

  // Passed through as printed.
  ProgramResult direct = run_program_with_timeout(codex, {"debug", "models"}, home_.path(), h.environment, 12);
  ASSERT_TRUE(std::holds_alternative<ProgramOutput>(direct));
  EXPECT_EQ(answer["catalog"], Json::parse(std::get<ProgramOutput>(direct).stdout_bytes));
}

TEST(CatalogChecks, LimitsAndNames) {
  struct Case {
    AgentCatalogRequest request;
    std::optional<std::string> refusal;
  };
  // Starts from a request that passes and changes one thing, so a refusal can come from that
  // change alone.
  auto with = [](auto change) {
    AgentCatalogRequest r;
    r.cwd = "/tmp";
    change(r);
    return r;
  };
  EnvironmentMap many;
  // The names must differ, as a map would fold equal ones; credential_keys below is a list, where
  // repeats count.
  for (int i = 0; i < 257; ++i) many["V" + std::to_string(i)] = "x";
  // Limits are tested on both sides: a cwd of 16384 bytes passes and 16385 fails, 256 keys pass
  // and 257 fail. The value with a NUL byte needs its explicit length 3, or the string would end
  // after "x".
  const Case cases[] = {
      {with([](auto&) {}), std::nullopt},
      {with([](auto& r) { r.cwd = std::string(16384, 'a'); }), std::nullopt},
      {with([](auto& r) { r.cwd = std::string(16385, 'a'); }), kCatalogLimitsMessage},
      {with([](auto& r) { r.shell = std::string(16385, 'a'); }), kCatalogLimitsMessage},
      {with([](auto& r) { r.shell = "/bin/ba\nsh"; }), kCatalogLimitsMessage},
      {with([&](auto& r) { r.environment = many; }), kCatalogLimitsMessage},
      {with([](auto& r) { r.credential_keys.assign(257, "OPENAI_API_KEY"); }), kCatalogLimitsMessage},
      {with([](auto& r) { r.credential_keys.assign(256, "OPENAI_API_KEY"); }), std::nullopt},
      {with([](auto& r) { r.environment[""] = "x"; }), kCatalogEnvironmentMessage},
      {with([](auto& r) { r.environment["A=B"] = "x"; }), kCatalogEnvironmentMessage},
      {with([](auto& r) { r.environment["A"] = std::string("x\0y", 3); }), kCatalogEnvironmentMessage},
      {with([](auto& r) { r.credential_keys = {"OK", "BAD=KEY"}; }), kCatalogEnvironmentMessage},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(check_catalog_request(cases[i].request), cases[i].refusal) << "case " << i;
  }
}

// The files are empty, so the name alone decides. gnu is the answer for an empty or missing
// folder, and musl wins when both loaders are present.
TEST(CatalogChecks, LibcFromTheLoaderName) {
  test::TempDir lib("qmlib");
  EXPECT_EQ(detect_libc(lib.path()), "gnu");
  std::ofstream(lib.file("ld-linux-x86-64.so.2"));
  EXPECT_EQ(detect_libc(lib.path()), "gnu");
  std::ofstream(lib.file("ld-musl-x86_64.so.1"));
  EXPECT_EQ(detect_libc(lib.path()), "musl");
  EXPECT_EQ(detect_libc(lib.file("missing")), "gnu");
}

}  // namespace
}  // namespace qm::agent_catalog
