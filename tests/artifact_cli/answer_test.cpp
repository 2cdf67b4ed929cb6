// What `render` and `pull` write from the app's answer, and the paths they
// refuse.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <filesystem>

#include <gtest/gtest.h>

#include "artifact_cli/artifact_command.h"
#include "base/encoding.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using artifact_cli::ArtifactRequest;
using artifact_cli::finish_artifact_answer;

// The first byte, 0x89, is not valid UTF-8 on its own, so these bytes can travel in JSON only as
// base64. What follows the signature is no real image: the tests compare bytes and need no
// decodable picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "body";

// Without `out` the request has no output path, which is the case where render picks a temporary
// file.
ArtifactRequest request(const std::string& method, std::optional<std::string> out = std::nullopt) {
  ArtifactRequest r;
  r.method = method;
  r.output_path = std::move(out);
  return r;
}

TEST(ArtifactAnswer, RenderWritesTheImageWhereAsked) {
  TempDir dir;
  // Neither "new" nor "new/sub" exists yet, so render has to create the missing folders.
  const std::string out = dir.file("new/sub/a.png");
  auto printed = finish_artifact_answer(request("artifact.render", out),
                                        {{"png_base64", encode_base64(kPng)}, {"width", 800}});
  ASSERT_TRUE(std::holds_alternative<Json>(printed)) << std::get<std::string>(printed);
  // The image data is replaced by the path it was written to, while other fields of the answer,
  // here the width, are passed on.
  EXPECT_EQ(std::get<Json>(printed), Json({{"image", out}, {"width", 800}}));
  EXPECT_EQ(slurp(out), kPng);
}

TEST(ArtifactAnswer, RenderWithoutOutGetsAUniquePrivateTemporaryFile) {
  TempDir dir;
  // Temporary files go to TMPDIR, so pointing it at the test's folder makes them easy to find and
  // to remove.
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  std::vector<std::string> paths;
  // Three calls in a row can fall into the same millisecond, so a name made from the time alone
  // would not be unique.
  for (int i = 0; i < 3; ++i) {
    auto printed = finish_artifact_answer(request("artifact.render"), {{"png_base64", encode_base64(kPng)}});
    ASSERT_TRUE(std::holds_alternative<Json>(printed)) << std::get<std::string>(printed);
    paths.push_back(std::get<Json>(printed)["image"]);
  }
  for (const auto& p : paths) {
    EXPECT_EQ(fs::path(p).parent_path(), dir.path());
    EXPECT_TRUE(fs::path(p).filename().string().starts_with("quillmoret-artifact-")) << p;
    EXPECT_EQ(fs::path(p).extension(), ".png");
    EXPECT_EQ(slurp(p), kPng);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Only the owner may read or write the file, as the temporary folder is often shared with
    // other users.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[1], paths[2]);
  EXPECT_NE(paths[0], paths[2]);
  // An existing link of a candidate name is never followed.
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "keep";
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Takes the plain name of each millisecond for the next 3 s by a link to the victim, so
  // whichever time the next render uses, its first candidate exists. EEXIST is accepted because an
  // earlier render may already hold a name. Writing through one of the links would change "keep".
  for (int64_t ms = now; ms < now + 3000; ++ms) {
    const std::string name = dir.file("quillmoret-artifact-" + std::to_string(ms) + ".png");
    ASSERT_TRUE(::symlink(victim.c_str(), name.c_str()) == 0 || errno == EEXIST);
  }
  auto printed = finish_artifact_answer(request("artifact.render"), {{"png_base64", encode_base64(kPng)}});
  ASSERT_TRUE(std::holds_alternative<Json>(printed));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(std::get<Json>(printed)["image"]), kPng);
  // The plain name was taken, so the file gets the next candidate for the same millisecond, which
  // ends in -2.
  EXPECT_TRUE(std::get<Json>(printed)["image"].get<std::string>().ends_with("-2.png"));
}

TEST(ArtifactAnswer, RenderRefusesAnAnswerWithoutAnImage) {
  // The field is missing, has the wrong type, or the answer is not an object at all. Each gives
  // the same message and none may throw.
  for (const Json& answer : {Json::object(), Json({{"png_base64", 5}}), Json("x")}) {
    auto printed = finish_artifact_answer(request("artifact.render"), answer);
    ASSERT_TRUE(std::holds_alternative<std::string>(printed));
    EXPECT_EQ(std::get<std::string>(printed), "The Mac sent no image; update Quillmoret on the Mac.");
  }
  // Here the field is a string, so the decoder's own error about the "*" is passed on.
  auto printed = finish_artifact_answer(request("artifact.render"), {{"png_base64", "not*base64"}});
  EXPECT_EQ(std::get<std::string>(printed), "Invalid character");
}

TEST(ArtifactAnswer, PullWritesEveryFileAndSummarises) {
  TempDir dir;
  const std::string out = dir.file("pulled");
  Json answer = {{"version", 4},
                 {"files", {{{"path", "index.html"}, {"content_base64", encode_base64("<p/>")}},
                            {{"path", "assets/img/a.png"}, {"content_base64", encode_base64(kPng)}}}}};
  auto printed = finish_artifact_answer(request("artifact.pull", out), answer);
  ASSERT_TRUE(std::holds_alternative<Json>(printed)) << std::get<std::string>(printed);
  // `entry` is null because the answer has none, and `files` becomes the number of files written
  // instead of their contents.
  EXPECT_EQ(std::get<Json>(printed),
            Json({{"ok", true}, {"version", 4}, {"entry", nullptr}, {"out", out}, {"files", 2}}));
  EXPECT_EQ(slurp(out + "/index.html"), "<p/>");
  EXPECT_EQ(slurp(out + "/assets/img/a.png"), kPng);
}

TEST(ArtifactAnswer, PullRefusesUnsafePathsAndKeepsWhatItWrote) {
  // There are two kinds of refusal. A path with an empty, "." or ".." segment leaves the folder;
  // "a/" counts because its last segment is empty. An empty path, one with a leading slash and the
  // one with backslashes are not relative. The number 5 is no path at all.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"../x", "../x leaves the folder it is pulled into."},
      {"a//b", "a//b leaves the folder it is pulled into."},
      {"a/./b", "a/./b leaves the folder it is pulled into."},
      {"a/..", "a/.. leaves the folder it is pulled into."},
      {"a/", "a/ leaves the folder it is pulled into."},
      {"/etc/x", "/etc/x is not a relative path."},
      {"a\\..\\b", "a\\..\\b is not a relative path."},
      {"", " is not a relative path."},
      {5, "A pulled file has no path."},
  };
  for (const auto& [path, message] : cases) {
    TempDir dir;
    // The refused entry stands between two good ones. This shows that files are written in order:
    // the first stays on disk, and the third is never reached.
    Json answer = {{"files", {{{"path", "first.txt"}, {"content_base64", encode_base64("1")}},
                              {{"path", path}, {"content_base64", encode_base64("2")}},
                              {{"path", "third.txt"}, {"content_base64", encode_base64("3")}}}}};
    auto printed = finish_artifact_answer(request("artifact.pull", dir.file("out")), answer);
    ASSERT_TRUE(std::holds_alternative<std::string>(printed)) << path;
    EXPECT_EQ(std::get<std::string>(printed), message);
    EXPECT_EQ(slurp(dir.file("out/first.txt")), "1");
    EXPECT_FALSE(fs::exists(dir.file("out/third.txt")));
    // This is where "../x" would land if it were joined to the output folder.
    EXPECT_FALSE(fs::exists(dir.file("x")));
  }
  TempDir dir;
  // The path is fine here but the content is missing, and the message names the file concerned.
  EXPECT_EQ(std::get<std::string>(finish_artifact_answer(request("artifact.pull", dir.path()),
                                                         {{"files", {{{"path", "a"}}}}})),
            "a has no content.");
  EXPECT_EQ(std::get<std::string>(finish_artifact_answer(request("artifact.pull", dir.path()), {{"files", 1}})),
            "The Mac sent no files; update Quillmoret on the Mac.");
  // Other methods print the answer unchanged.
  EXPECT_EQ(std::get<Json>(finish_artifact_answer(request("artifact.get"), {{"png_base64", "x"}})),
            Json({{"png_base64", "x"}}));
}

}  // namespace
}  // namespace qm::test
