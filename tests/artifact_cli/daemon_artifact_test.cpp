// `dev artifact` end to end: the built daemon, a test client playing the app,
// `dev` run with the terminal's identity in a real repository.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/dev_app_harness.h"
#include "support/git_test_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `dev artifact` through a harness that captures what the daemon forwards, feeds back a
// canned app answer and collects exit status, output and error text. SetUp has to create the
// repository before a test asks `env()` for the identity, because both share `repo_`. From there a
// command travels as a `terminal/control` request, and the answer returns as printed JSON, files
// on disk or a `dev: ` message. Commands that fail while being parsed stop before the request is
// made.
class DaemonArtifact : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.ready());
    isolate_git_environment();
    // Resolved first because publishing reports a canonical `source_path`; with a linked temp
    // folder the comparison with `site` would fail.
    repo_ = fs::canonical(dir_.path()).string() + "/tree";
    fs::create_directories(repo_);
    ASSERT_TRUE(run_git(repo_, {"init", "-q", "-b", "main"}).ok);
  }
  // The worktree and run id reappear beside the method in the request, the manager and the run id
  // again inside its params. TMPDIR makes the place of the rendered image predictable.
  std::vector<std::string> env() const {
    return {"QUILLMORET_WORKTREE_PATH=" + repo_, "QUILLMORET_CHAT_RUN_ID=run-7", "QUILLMORET_MANAGER_AGENT_ID=lead",
            "TMPDIR=" + dir_.path()};
  }
  DevAppHarness h_;
  TempDir dir_;
  std::string repo_;
};

TEST_F(DaemonArtifact, PublishSendsTheFilesWithTheIdentityAndExcludesTheFolder) {
  const std::string site = repo_ + "/.quillmoret/artifacts/site";
  fs::create_directories(site + "/css");
  std::ofstream(site + "/index.html") << "<p>hi</p>";
  std::ofstream(site + "/css/a.css") << "p{}";
  auto run = h_.run({"artifact", "publish", site, "--title", "Site", "--no-open"},
                    {{"ok", true}, {"result", {{"id", "art-1"}, {"version", 1}}}}, env());
  ASSERT_TRUE(run.control) << run.err;
  Json sent = (*run.control)["params"];
  // This id cannot be known in advance, so it is dropped to let everything else be compared
  // exactly.
  sent.erase("request_id");
  // Equality of the whole object also catches extra keys. The files arrive in name order,
  // css/a.css first, although index.html was written first.
  EXPECT_EQ(sent, Json({{"action", "coordination"},
                        {"method", "artifact.publish"},
                        {"terminal_id", h_.terminal_id()},
                        {"chat_run_id", "run-7"},
                        {"worktree_path", repo_},
                        {"params",
                         {{"path", site},
                          {"title", "Site"},
                          {"open", false},
                          {"manager", "lead"},
                          {"chat_run_id", "run-7"},
                          {"source_path", site},
                          {"relative_path", ".quillmoret/artifacts/site"},
                          {"files",
                           {{{"path", "css/a.css"}, {"content_base64", encode_base64("p{}")}},
                            {{"path", "index.html"}, {"content_base64", encode_base64("<p>hi</p>")}}}}}}}));
  EXPECT_EQ(run.out, "{\n  \"id\": \"art-1\",\n  \"version\": 1\n}\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(slurp(repo_ + "/.git/info/exclude").find("/.quillmoret/artifacts/\n") != std::string::npos, true);
  // The site is untracked, so an empty status proves that git honours the exclude line.
  EXPECT_EQ(trim_git_text(run_git(repo_, {"status", "--porcelain"}).output), "");
}

TEST_F(DaemonArtifact, RenderAndPullWriteWhatTheAppSends) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "img";
  auto run = h_.run({"artifact", "render", "art-1", "--width", "640"},
                    {{"ok", true}, {"result", {{"png_base64", encode_base64(png)}, {"scheme", "dark"}}}}, env());
  ASSERT_TRUE(run.control);
  // The width arrives as a number, and the identity is merged into the params.
  EXPECT_EQ((*run.control)["params"]["params"],
            Json({{"id", "art-1"}, {"width", 640}, {"manager", "lead"}, {"chat_run_id", "run-7"}}));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json printed = Json::parse(run.out);
  // The picture is saved to a file and `image` names it; the other result keys are printed
  // unchanged.
  EXPECT_FALSE(printed.contains("png_base64"));
  EXPECT_EQ(printed["scheme"], "dark");
  EXPECT_TRUE(printed["image"].get<std::string>().starts_with(dir_.path() + "/quillmoret-artifact-"));
  EXPECT_EQ(slurp(printed["image"]), png);

  const std::string out = dir_.file("pulled");
  run = h_.run({"artifact", "pull", "art-1", "--out", out},
               {{"ok", true},
                {"result", {{"entry", "index.html"},
                            {"files", {{{"path", "index.html"}, {"content_base64", encode_base64("<p/>")}},
                                       {{"path", "../escape"}, {"content_base64", encode_base64("x")}}}}}}},
               env());
  // A bad path fails the command part way: index.html, listed before it, stays on disk.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dev: ../escape leaves the folder it is pulled into.\n");
  EXPECT_EQ(slurp(out + "/index.html"), "<p/>");
  EXPECT_FALSE(fs::exists(dir_.file("escape")));
}

TEST_F(DaemonArtifact, ErrorsReachDevAsItsMessageAndParseErrorsSendNothing) {
  auto run = h_.run({"artifact", "get", "art-9"},
                    {{"ok", false}, {"error", {{"code", 404}, {"message", "No artifact art-9"}}}}, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dev: No artifact art-9\n");
  // In turn: a missing --out, a missing file, and an empty sub-command, which yields the help text
  // as an error.
  for (const auto& words : std::vector<std::vector<std::string>>{{"artifact", "pull", "a"},
                                                                 {"artifact", "publish", dir_.file("none.html")},
                                                                 {"artifact", ""}}) {
    run = h_.run(words, Json(), env());
    EXPECT_EQ(run.status, 1) << words[1];
    EXPECT_TRUE(run.err.starts_with("dev: ")) << run.err;
  }
  // Has to follow the loop, so that one wait covers all three commands.
  EXPECT_FALSE(h_.app().wait_notification("terminal/control", 300ms));
  // Help that was asked for goes to standard output with status 0, unlike the empty sub-command
  // above.
  run = h_.run({"artifacts", "--help"}, Json(), env());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("dev artifact - pages")) << run.out;
}

}  // namespace
}  // namespace qm::test
