/*
 * Tests how an installed agent program is found, which kind of package it belongs to, and which
 * readiness requests are refused. The fixture puts a link named codex into a temporary PATH folder
 * or uses an existing one, runs the evaluation and checks the JSON report. Other tests call
 * package detection directly with altered manifests, or swap in a resolver that finds nothing. The
 * last test covers request limits and the refusal to prepare an agent. Real-package tests rely on
 * the codex install being present.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_readiness/prepare.h"
#include "agent_readiness/readiness.h"
#include "support/agent_programs.h"
#include "support/test_client.h"

namespace qm::agent_readiness {
namespace {

namespace fs = std::filesystem;

// Reports hold paths with links resolved, so expected values need the same treatment or they would
// differ where a parent folder is itself a link. It throws if the path does not exist.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

// The context is built anew for each evaluation, while the temporary folder and the link counter
// last for one test.
class ReadinessTest : public ::testing::Test {
 protected:
  // A folder holding one link `codex` to `target`, used as the request PATH.
  std::string path_with_codex_link(const std::string& target) {
    // The counter gives each call its own folder, path1 and then path2, so a second link named
    // codex can't collide with the first.
    const std::string dir = tmp_.file("path" + std::to_string(++links_));
    fs::create_directories(dir);
    fs::create_symlink(target, dir + "/codex");
    return dir;
  }
  Json evaluate_on_path(const std::string& path_value) {
    ReadinessContext context;
    context.working_dir = tmp_.path();
    context.request_path = path_value;
    // The resolver is built last because it takes the folder and PATH set above. No shell is
    // named, hence the nullopt.
    context.resolve = login_shell_resolver(context.working_dir, std::nullopt, context.request_path);
    return evaluate_agent_readiness(context, *agent_catalog::find_agent_definition("codex"));
  }
  test::TempDir tmp_{"qmready"};
  int links_ = 0;
};

TEST_F(ReadinessTest, RealCodexPackageThroughALinkToItsProgram) {
  const std::string program = test::codex_package_dir() + "/bin/codex";
  // Stop here if the package is missing, since canonical would otherwise throw on the same path
  // below.
  ASSERT_TRUE(fs::exists(program)) << "scripts/install-deps installs " << program;
  const std::string dir = path_with_codex_link(program);
  Json report = evaluate_on_path(dir);
  EXPECT_EQ(report["state"], "ready");
  // executable is the link as found on PATH, while resolvedPath is the file it leads to. The
  // package root is derived from the latter.
  EXPECT_EQ(report["executable"], dir + "/codex");
  EXPECT_EQ(report["resolvedPath"], canonical(program));
  EXPECT_EQ(report["packageKind"], "codexPackage");
  EXPECT_EQ(report["packageRoot"], canonical(test::codex_package_dir()));
  // This must match the version of the codex package that is installed, so the two change
  // together.
  EXPECT_EQ(report["version"], "0.177.3");
  EXPECT_EQ(report["markedFiles"], 0);
  EXPECT_EQ(report["probes"], Json::array());
  EXPECT_EQ(report["canPrepare"], false);
  for (const char* member : {"screenSession", "prepareBlocker", "error"}) EXPECT_TRUE(report[member].is_null());
}

// The same command reached through npm's link folder ends at a file that no package rule matches.
// The report then falls back to kind file, with the resolved file as its own root and no version.
TEST_F(ReadinessTest, RealCodexThroughNpmsBinLinkIsAFile) {
  const std::string bin = test::kCodexInstall + "/node_modules/.bin";
  Json report = evaluate_on_path(bin);
  EXPECT_EQ(report["state"], "ready");
  EXPECT_EQ(report["executable"], bin + "/codex");
  const std::string resolved = canonical(bin + "/codex");
  EXPECT_EQ(report["resolvedPath"], resolved);
  EXPECT_EQ(report["packageKind"], "file");
  EXPECT_EQ(report["packageRoot"], resolved);
  EXPECT_TRUE(report["version"].is_null());
}

TEST_F(ReadinessTest, CaskroomTreeAndNotInstalled) {
  const std::string program = test::agent_fixture("packages/Caskroom/codex/0.177.3/codex");
  Json report = evaluate_on_path(path_with_codex_link(program));
  // The version comes from the folder name under Caskroom/codex, and that folder is the package
  // root.
  EXPECT_EQ(report["packageKind"], "homebrewCask");
  EXPECT_EQ(report["packageRoot"], canonical(test::agent_fixture("packages/Caskroom/codex/0.177.3")));
  EXPECT_EQ(report["version"], "0.177.3");

  ReadinessContext nowhere;
  // A resolver that finds nothing stands for an agent that isn't installed. The folder and PATH
  // can stay unset, as this lambda doesn't look at them.
  nowhere.resolve = [](std::string_view) { return std::nullopt; };
  Json missing = evaluate_agent_readiness(nowhere, *agent_catalog::find_agent_definition("codex"));
  EXPECT_EQ(missing["state"], "notInstalled");
  for (const char* member : {"executable", "resolvedPath", "packageRoot", "packageKind", "version"}) {
    EXPECT_TRUE(missing[member].is_null()) << member;
  }
  EXPECT_EQ(missing["markedFiles"], 0);
}

TEST_F(ReadinessTest, ManifestVariants) {
  // A copy of the package tree with the manifest replaced; anything but a
  // sound layout-1 manifest naming this program falls through.
  const std::string pkg = tmp_.file("pkg");
  // The fixture tree is copied because the manifest is overwritten and later removed.
  fs::copy(test::agent_fixture("packages/codex-pkg"), pkg, fs::copy_options::recursive);
  const std::string program = canonical(pkg + "/bin/codex");
  // Each call replaces the manifest and detects again, so variants don't build on one another.
  // Binary mode writes the bytes unchanged, including the invalid UTF-8 one.
  auto detect_with = [&](const std::string& manifest) {
    std::ofstream(pkg + "/codex-package.json", std::ios::trunc | std::ios::binary) << manifest;
    return detect_package(program);
  };
  auto from_fixture = [](const std::string& name) { return test::slurp(test::agent_fixture("manifests/" + name)); };

  // The untouched manifest goes first, to show that the copied tree itself is sound before the
  // variants are tried.
  PackageInfo sound = detect_with(test::slurp(test::agent_fixture("packages/codex-pkg/codex-package.json")));
  EXPECT_EQ(sound.kind, "codexPackage");
  EXPECT_EQ(sound.root, canonical(pkg));
  EXPECT_EQ(sound.version, "9.8.7");
  // A manifest without a version is still accepted, and the version is then reported as absent.
  EXPECT_EQ(detect_with(from_fixture("no-version.json")).kind, "codexPackage");
  EXPECT_EQ(detect_with(from_fixture("no-version.json")).version, std::nullopt);

  const std::string base = R"({"layoutVersion":1,"entrypoint":"bin/codex"})";
  // Trailing blanks are valid JSON, so just the size varies. The base is 44 bytes, and 65492
  // blanks bring it to 65536, which is accepted; one more blank, in the list below, makes it fall
  // through.
  EXPECT_EQ(detect_with(base + std::string(65536 - base.size(), ' ')).kind, "codexPackage");
  for (const std::string& manifest :
       {from_fixture("layout-2.json"), from_fixture("trailing-text.json"), from_fixture("other-entrypoint.json"),
        from_fixture("duplicate-key.json"), from_fixture("text-layout.json"),
        base + std::string(65537 - base.size(), ' '), std::string("{\"layoutVersion\":1,\"entrypoint\":\"bin/codex\",\"x\":\"\xff\"}"),
        std::string("[]")}) {
    // The trace is cut to 60 characters because one of the manifests is 65537 bytes long.
    SCOPED_TRACE(manifest.substr(0, 60));
    PackageInfo info = detect_with(manifest);
    EXPECT_EQ(info.kind, "file");
    EXPECT_EQ(info.root, program);
    EXPECT_EQ(info.version, std::nullopt);
  }
  // The file has to go first, as a folder can't be created under a name already taken.
  fs::remove(pkg + "/codex-package.json");
  fs::create_directory(pkg + "/codex-package.json");  // not a regular file
  EXPECT_EQ(detect_package(program).kind, "file");

  // Layout 2 inside a cask folder: the cask rule matches.
  const std::string cask = tmp_.file("Caskroom/codex/1.2.3");
  fs::create_directories(cask);
  fs::copy(test::agent_fixture("packages/codex-pkg/bin"), cask + "/bin", fs::copy_options::recursive);
  fs::copy_file(test::agent_fixture("manifests/layout-2.json"), cask + "/codex-package.json");
  // The program lies in bin below the version folder, so the expected root is an ancestor further
  // up, not the program's own folder.
  PackageInfo in_cask = detect_package(canonical(cask + "/bin/codex"));
  EXPECT_EQ(in_cask.kind, "homebrewCask");
  EXPECT_EQ(in_cask.root, canonical(cask));
  EXPECT_EQ(in_cask.version, "1.2.3");
}

TEST_F(ReadinessTest, RepeatedAndUnknownIds) {
  ReadinessContext context;
  int lookups = 0;
  // Counting the lookups shows that repeated ids share one resolution. Of the four ids, three are
  // codex and one is unknown, which leaves one report and one lookup. Unknown ids are dropped
  // without an error.
  context.resolve = [&](std::string_view name) {
    ++lookups;
    EXPECT_EQ(name, "codex");
    return std::nullopt;
  };
  auto reports = readiness_reports(context, {"codex", "codex", "not-in-the-table", "codex"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["definitionId"], "codex");
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(readiness_reports(context, {"not-in-the-table"}).empty());
}

TEST(ReadinessChecks, LimitsIdsAndPrepare) {
  // nullopt means the request is accepted; a refusal is the message text. The next line sets both
  // lengths at 16384, the longest accepted, and the table tries 16385.
  EXPECT_EQ(validate_readiness_request("/tmp", "/bin/bash", {{"A", "b"}}), std::nullopt);
  EXPECT_EQ(validate_readiness_request(std::string(16384, 'c'), std::string(16384, 's'), {}), std::nullopt);
  EnvironmentMap many;
  // The names V0 to V256 are distinct, so the map really holds 257 entries.
  for (int i = 0; i < 257; ++i) many["V" + std::to_string(i)] = "x";
  struct Case {
    std::string cwd;
    std::optional<std::string> shell;
    EnvironmentMap env;
    const char* refusal;
  };
  // Each row breaks one rule, so the expected message can be tied to it. The embedded zero byte
  // needs the explicit length 2, since a string built from the literal alone would end at x.
  const Case cases[] = {
      {"/tmp\tx", std::nullopt, {}, kReadinessLimitsMessage},
      {std::string(16385, 'c'), std::nullopt, {}, kReadinessLimitsMessage},
      {"/tmp", std::string(16385, 's'), {}, kReadinessLimitsMessage},
      {"/tmp", "/bin/sh\n", {}, kReadinessLimitsMessage},
      {"/tmp", std::nullopt, many, kReadinessLimitsMessage},
      {"/tmp", std::nullopt, {{"", "x"}}, kReadinessEnvironmentMessage},
      {"/tmp", std::nullopt, {{"A=B", "x"}}, kReadinessEnvironmentMessage},
      {"/tmp", std::nullopt, {{"A", std::string("x\0", 2)}}, kReadinessEnvironmentMessage},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_readiness_request(c.cwd, c.shell, c.env), c.refusal);

  EXPECT_TRUE(readiness_ids_acceptable({"codex"}));
  // Repeats are allowed at this stage and count towards the limit, so 16 copies pass and 17 do
  // not. An empty list, an empty id and one of 129 characters are refused as well.
  EXPECT_TRUE(readiness_ids_acceptable(std::vector<std::string>(16, "codex")));
  EXPECT_FALSE(readiness_ids_acceptable({}));
  EXPECT_FALSE(readiness_ids_acceptable(std::vector<std::string>(17, "codex")));
  EXPECT_FALSE(readiness_ids_acceptable({"codex", std::string(129, 'x')}));
  EXPECT_FALSE(readiness_ids_acceptable({"codex", ""}));

  // The codex text depends on the platform and holds where the host isn't macOS. The claude text
  // names the agent instead.
  EXPECT_EQ(agent_prepare_refusal("codex"), "Only macOS holds back downloaded programs");
  EXPECT_EQ(agent_prepare_refusal("claude"), "Quillmoret can't prepare claude on this host");
}

}  // namespace
}  // namespace qm::agent_readiness
