// The publish payload read from real folders inside real git repositories:
// what is collected and in which order, the limits at their edges, links and
// special files, `relative_path`, and the git exclude line.
#include "artifact_cli/publish_payload.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/git_test_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using artifact_cli::complete_publish_params;
using artifact_cli::exclude_artifact_folder;

// Builds folders in a real repository and runs `complete_publish_params` on them, which turns a
// path into collected files, a canonical source and, inside a worktree, a relative path, or
// returns the message that stops the publish. The `publish` helper starts from fresh params on
// each call, so no key survives from an earlier one. A second group calls
// `exclude_artifact_folder` and reads the repository's exclude file back. The helpers share
// `repo_`, which serves both as base for relative paths and as the default worktree.
class Publish : public GitRepoTest {
 protected:
  // An empty worktree stands for `repo_`, because a default argument cannot name a member; nullopt
  // really means no worktree. The result is nullopt on success, and `out` is filled on failure
  // too.
  std::optional<std::string> publish(const std::string& path, Json* out,
                                     std::optional<std::string> worktree = std::string()) {
    Json params = {{"path", path}};
    if (worktree && worktree->empty()) worktree = repo_;
    auto failed = complete_publish_params(params, repo_, worktree);
    *out = params;
    return failed;
  }
  std::vector<std::string> names(const Json& params) {
    std::vector<std::string> out;
    for (const auto& f : params["files"]) out.push_back(f["path"]);
    return out;
  }
  // Truncating upwards gives a file its size without writing the data, so tests at the byte limit
  // stay cheap to set up. The file reads back as zeros.
  void sparse(const std::string& path, off_t size) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::truncate(write_empty(path).c_str(), size), 0);
  }
  // Opening for output creates the file or empties an existing one, and the stream is closed
  // before the path is returned.
  std::string write_empty(const std::string& path) {
    std::ofstream(path, std::ios::binary).flush();
    return path;
  }
  std::string exclude_text(const std::string& git_dir) { return slurp(git_dir + "/info/exclude"); }
};

TEST_F(Publish, AFolderIsCollectedDepthFirstInNameOrderWithoutHiddenOrSkippedNames) {
  const std::string site = ".quillmoret/artifacts/site";
  write(site + "/index.html", "<p>i</p>");
  write(site + "/b/z.css", "z");
  write(site + "/a.js", "a");
  write(site + "/B.txt", "B");
  write(site + "/.env", "secret");
  write(site + "/.git/config", "x");
  write(site + "/b/.hidden/x", "x");
  write(site + "/node_modules/lib.js", "skip");
  write(site + "/__pycache__/m.pyc", "skip");
  // The skipped names apply to folders; a regular file called node_modules is content.
  write(site + "/b/node_modules", "a regular file of that name is kept");
  ASSERT_EQ(::symlink("index.html", (repo_ + "/" + site + "/link.html").c_str()), 0);
  // A link to a file is followed, but one to a folder is left out, unlike link.html above.
  ASSERT_EQ(::symlink("b", (repo_ + "/" + site + "/linked-dir").c_str()), 0);
  // Opening a fifo for reading blocks until a writer appears, so a collector that did not skip it
  // first would hang here.
  ASSERT_EQ(::mkfifo((repo_ + "/" + site + "/fifo").c_str(), 0600), 0);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = repo_ + "/" + site + "/sock";
    // `sun_path` is a short fixed array and the copy needs room for its final zero. Under a long
    // temp path the socket is left out and the other checks still run.
    if (sock.size() < sizeof addr.sun_path) {
      std::strcpy(addr.sun_path, sock.c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::close(s);
  }

  Json params;
  ASSERT_EQ(publish(site, &params), std::nullopt);
  // Names sort by byte value, so "B.txt" comes before "a.js". Folder b is expanded at its own
  // place in the order, before index.html.
  EXPECT_EQ(names(params), (std::vector<std::string>{"B.txt", "a.js", "b/node_modules", "b/z.css", "index.html",
                                                     "link.html"}));
  // The link carries the content of its target under its own name.
  EXPECT_EQ(params["files"][5]["content_base64"], encode_base64("<p>i</p>"));
  // The source is absolute with links resolved, while `path` stays as the caller gave it.
  EXPECT_EQ(params["source_path"], fs::canonical(repo_ + "/" + site).string());
  EXPECT_EQ(params["relative_path"], site);
  EXPECT_EQ(params["path"], site);
}

TEST_F(Publish, SingleFilesAndTheirMessages) {
  // The capitals check that the extension is matched without regard to case.
  write("Index.HTML", "<p/>");
  write("notes.txt", "n");
  write("Makefile", "m");
  write(".hidden.md", "# h");
  Json params;
  ASSERT_EQ(publish("Index.HTML", &params), std::nullopt);
  EXPECT_EQ(params["files"], Json::array({{{"path", "Index.HTML"}, {"content_base64", encode_base64("<p/>")}}}));
  EXPECT_EQ(params["relative_path"], "Index.HTML");
  ASSERT_EQ(publish(".hidden.md", &params), std::nullopt);  // named, so published

  const std::string page =
      " is not a page. Publish an .html, .md, .mmd or image file, or a folder with an index.html.";
  EXPECT_EQ(publish("notes.txt", &params), "notes.txt" + page);
  EXPECT_EQ(publish("Makefile", &params), "Makefile" + page);
  // Unlike the page message, this one shows the path joined to the base folder, with the system's
  // reason after it.
  EXPECT_EQ(publish("missing.html", &params),
            "No file or folder at " + repo_ + "/missing.html: No such file or directory");
  fs::create_directories(repo_ + "/only-hidden/.x");
  write("only-hidden/.env", "e");
  fs::create_directories(repo_ + "/only-hidden/node_modules");
  const std::string canonical = fs::canonical(repo_ + "/only-hidden").string();
  // Every entry is hidden or skipped, so the folder counts as empty although it exists.
  EXPECT_EQ(publish("only-hidden", &params), canonical + " has no files to publish.");
}

TEST_F(Publish, LinksOutsideOrBrokenStopThePublish) {
  write("site/index.html", "i");
  write("outside.html", "o");
  ASSERT_EQ(::symlink((repo_ + "/outside.html").c_str(), (repo_ + "/site/out.html").c_str()), 0);
  Json params;
  EXPECT_EQ(publish("site", &params), "out.html links outside the artifact folder.");
  // Removed first, because out.html comes earlier in name order and would be reported again.
  fs::remove(repo_ + "/site/out.html");
  ASSERT_EQ(::symlink("nowhere.html", (repo_ + "/site/sub-broken.html").c_str()), 0);
  EXPECT_EQ(publish("site", &params), "sub-broken.html is a broken link.");
}

TEST_F(Publish, TheFileAndByteLimitsAtTheirEdges) {
  const uint64_t limit = artifact_cli::kMaxPublishBytes;
  Json params;
  sparse(repo_ + "/big/exact.png", static_cast<off_t>(limit));
  ASSERT_EQ(publish("big/exact.png", &params), std::nullopt);
  // Base64 turns each started group of 3 bytes into 4 characters: 4 bytes give (4 + 2) / 3 * 4 =
  // 8. The full length proves that nothing was cut off at the limit.
  EXPECT_EQ(params["files"][0]["content_base64"].get<std::string>().size(), (limit + 2) / 3 * 4);
  const std::string too_large =
      "An artifact published from a remote host holds at most 20 MB; shrink its images or publish fewer files.";
  sparse(repo_ + "/big/over.png", static_cast<off_t>(limit + 1));
  EXPECT_EQ(publish("big/over.png", &params), too_large);
  // In a folder the total counts: exactly the limit passes, one more byte stops.
  fs::remove(repo_ + "/big/over.png");
  sparse(repo_ + "/big/empty.txt", 0);
  ASSERT_EQ(publish("big", &params), std::nullopt);
  sparse(repo_ + "/big/one.txt", 1);
  EXPECT_EQ(publish("big", &params), too_large);

  // Starting at 1000 keeps the names equally long, f1000 to f1499. Empty files keep the byte limit
  // out of play, and names without an extension show that the page rule is not applied inside a
  // folder.
  for (int i = 0; i < 500; ++i) sparse(repo_ + "/many/f" + std::to_string(1000 + i), 0);
  ASSERT_EQ(publish("many", &params), std::nullopt);
  EXPECT_EQ(params["files"].size(), 500u);
  sparse(repo_ + "/many/f9999", 0);
  EXPECT_EQ(publish("many", &params), "An artifact holds at most 500 files.");
}

TEST_F(Publish, RelativePathOnlyInsideTheWorktreeAndNotForItsRoot) {
  write("index.html", "i");
  write(".quillmoret/artifacts/r.md", "r");
  Json params;
  // The worktree's root has no relative path to give, so the key is absent and the publish still
  // succeeds.
  ASSERT_EQ(publish(".", &params), std::nullopt);
  EXPECT_FALSE(params.contains("relative_path"));
  ASSERT_EQ(publish(".quillmoret/artifacts", &params), std::nullopt);
  EXPECT_EQ(params["relative_path"], ".quillmoret/artifacts");
  ASSERT_EQ(publish(".quillmoret/artifacts", &params, std::nullopt), std::nullopt);
  EXPECT_FALSE(params.contains("relative_path"));
  // A worktree that does not contain the source, here one that does not even exist, is no error.
  ASSERT_EQ(publish(".quillmoret/artifacts", &params, dir_.file("elsewhere")), std::nullopt);
  EXPECT_FALSE(params.contains("relative_path"));
  // A worktree named through a link still matches the canonical source.
  ASSERT_EQ(::symlink(repo_.c_str(), dir_.file("via-link").c_str()), 0);
  ASSERT_EQ(publish("index.html", &params, dir_.file("via-link")), std::nullopt);
  EXPECT_EQ(params["relative_path"], "index.html");
}

TEST_F(Publish, TheExcludeLineIsWrittenOnceInTheSharedRepository) {
  const std::string git_dir = repo_ + "/.git";
  write(".git/info/exclude", "# local\n*.log");  // no final line break
  exclude_artifact_folder(repo_, ".quillmoret/artifacts/report");
  exclude_artifact_folder(repo_, ".quillmoret/artifacts/report");
  // The missing line break is added first; otherwise the rule would be glued to `*.log` and both
  // would be lost. The second call finds its line and adds nothing.
  EXPECT_EQ(exclude_text(git_dir), "# local\n*.log\n/.quillmoret/artifacts/\n");
  // The folder itself and other paths add nothing.
  fs::remove(git_dir + "/info/exclude");
  exclude_artifact_folder(repo_, ".quillmoret/artifacts");
  exclude_artifact_folder(repo_, "docs/report");
  exclude_artifact_folder("", ".quillmoret/artifacts/x");
  EXPECT_FALSE(fs::exists(git_dir + "/info/exclude"));

  // A linked worktree: `.git` is a file; its git folder names the shared one
  // through `commondir`.
  commit_file("README.md", "r", "first");
  const std::string linked = dir_.file("linked");
  // The new worktree checks out a commit, hence the one made just before.
  git(repo_, {"worktree", "add", "-q", "-b", "side", linked});
  ASSERT_TRUE(fs::is_regular_file(linked + "/.git"));
  exclude_artifact_folder(linked, ".quillmoret/artifacts/a");
  exclude_artifact_folder(linked, ".quillmoret/artifacts/b");
  // The rule covers the parent folder, so artifacts a and b share one line. The file had been
  // removed above and is created again.
  EXPECT_EQ(exclude_text(git_dir), "/.quillmoret/artifacts/\n");
  // Git reads the exclude file from the shared folder, so a line written here would have no
  // effect.
  EXPECT_FALSE(fs::exists(git_dir + "/worktrees/linked/info/exclude"));
  // git itself now ignores the folder in both trees.
  write(".quillmoret/artifacts/a/index.html", "a", linked);
  EXPECT_EQ(git(linked, {"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST_F(Publish, NoExcludeWithoutARealGitFolder) {
  const std::string plain = dir_.file("plain");
  fs::create_directories(plain);
  // The target exists but holds no repository; a `.git` file that points to it must not cause an
  // info folder to be made there.
  std::ofstream(plain + "/.git") << "gitdir: " << dir_.file("not-git") << "\n";
  fs::create_directories(dir_.file("not-git"));
  exclude_artifact_folder(plain, ".quillmoret/artifacts/a");
  EXPECT_FALSE(fs::exists(dir_.file("not-git/info")));
  // Blanks alone name no folder. Taken as an empty relative path they could lead back to the
  // worktree itself, which the check below rules out.
  std::ofstream(plain + "/.git") << "gitdir:   \n";
  exclude_artifact_folder(plain, ".quillmoret/artifacts/a");
  EXPECT_FALSE(fs::exists(plain + "/info"));
}

}  // namespace
}  // namespace qm::test
