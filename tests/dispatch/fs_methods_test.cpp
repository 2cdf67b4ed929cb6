/*
 * Runs the file system method handlers against real files in a temporary folder and checks their
 * answers, their error codes and texts, and what is left on disk. The fixture looks a method up in
 * the family's table and runs its handler in the test's own process, with no socket between them.
 * HOME, the umask and the current folder therefore belong to the whole test process, and a test
 * that changes one puts it back before an assertion can end the test. Many cases check a refusal
 * and then that nothing was touched.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "wire/frame.h"
#include "wire/rpc.h"
#include "dispatch/method_families.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "support/test_client.h"

namespace qm {
namespace {

using test::TempDir;

// Each test gets its own server state and folder, so entry counts and watch counts start from
// zero.
class FsMethodsTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServerState> state = new_server_state();
  SessionTokenRegistry tokens;
  ClientContext client{"client-a", std::chrono::system_clock::now(), ChannelRole::kControl};
  TempDir dir{"qmfs"};

  // Finds the handler by its exact name in the family's table. An unknown name records a failure
  // and returns an error result, so a misspelt method can't pass for a refusal the test expected.
  RpcResult call(const std::string& method, const Json& params) {
    RpcRequest request{"2.0", 1, method, params};
    RequestContext ctx{request, *state, tokens, client, 1};
    for (const auto& row : fs_methods()) {
      if (row.name == method) return run_method_handler(row.handler, ctx);
    }
    ADD_FAILURE() << "no handler for " << method;
    return RpcResult::failure(rpc_code::kMethodNotFound, "Method not found");
  }

  // Writes the bytes and then sets the mode with fchmod, because open() takes the umask's bits
  // away: 0640 under a umask of 077 would become 0600. The parent folder must exist already.
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::string p = dir.file(name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
    return p;
  }

  // A file of `size` bytes that takes no disk space.
  std::string sparse(const std::string& name, off_t size) {
    std::string p = dir.file(name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }

  static std::string contents(const std::string& path) { return test::slurp(path); }
  // Uses lstat, so a link reports its own mode. The mask drops the file type and keeps the
  // permission bits together with setuid, setgid and sticky.
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // A dangling link counts as existing, because lstat looks at the link itself.
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
};

void expect_error(const RpcResult& r, int32_t code, const std::string& message, const std::string& data) {
  ASSERT_FALSE(r.ok()) << r.value().dump();
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
  EXPECT_EQ(r.error().data.value_or("<none>"), data);
}

// System errors are reported as the system's text followed by the error number, and the other
// expected texts below have the same form.
std::string enoent() { return "No such file or directory (os error 2)"; }

TEST_F(FsMethodsTest, StatReportsOwnMetadataOfLinks) {
  const std::string file = write("f.txt", "hello", 0644);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("to-sub").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  // The expected path is resolved too, since the temporary folder may itself lie below a link.
  char canon[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.file("sub").c_str(), canon));

  auto r = call("fs/stat", {{"path", file}});
  ASSERT_TRUE(r.ok());
  // The whole st_mode, file type included: 0100000 for a regular file is 32768, 0644 is 420, and
  // together they make 33188.
  EXPECT_EQ(r.value()["permissions"], 33188);
  EXPECT_TRUE(r.value()["createTime"].is_null());
  EXPECT_EQ(r.value()["size"], 5);
  EXPECT_EQ(r.value()["isDir"], false);
  // Counted in seconds, 1e9 falls in 2001, so a time left at zero fails.
  EXPECT_GT(r.value()["modTime"].get<double>(), 1e9);

  // The flags describe the link, so isDir is false although it leads to a folder; canonicalPath
  // alone follows it.
  r = call("fs/stat", {{"path", dir.file("to-sub")}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["isSymlink"], true);
  EXPECT_EQ(r.value()["isDir"], false);
  EXPECT_EQ(r.value()["canonicalPath"], canon);

  // A link to nothing is still an entry that can be described: the call succeeds and just the
  // canonical path is null.
  r = call("fs/stat", {{"path", dir.file("dangling")}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value()["canonicalPath"].is_null());

  expect_error(call("fs/stat", {{"path", dir.file("missing")}}), -32001, "File not found", enoent());
}

TEST_F(FsMethodsTest, StatExpandsHome) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  write("in-home", "x");
  auto r = call("fs/stat", {{"path", "~/in-home"}});
  // Put back before the first ASSERT, which would otherwise leave the test early and let later
  // tests run with the wrong HOME.
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["path"], dir.file("in-home"));
}

TEST_F(FsMethodsTest, ListDirDescribesEntries) {
  write(".hidden", "abc");
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  // The relative target is resolved from the folder that holds the link, not from the current one.
  ASSERT_EQ(::symlink("folder", dir.file("link").c_str()), 0);

  auto r = call("fs/listDir", {{"path", dir.path()}});
  ASSERT_TRUE(r.ok());
  // Keyed by name because the system returns folder entries in no fixed order.
  std::map<std::string, Json> by_name;
  for (const auto& e : r.value()["entries"]) by_name[e["name"]] = e;
  // Three entries also means that "." and ".." are left out.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name[".hidden"]["isHidden"], true);
  EXPECT_EQ(by_name[".hidden"]["size"], 3);
  EXPECT_EQ(by_name[".hidden"]["path"], dir.file(".hidden"));
  EXPECT_EQ(by_name["folder"]["isDir"], true);
  EXPECT_EQ(by_name["folder"]["isHidden"], false);
  EXPECT_EQ(by_name["link"]["isSymlink"], true);
  EXPECT_EQ(by_name["link"]["isDir"], false);
  EXPECT_TRUE(by_name["link"]["modTime"].is_number());

  expect_error(call("fs/listDir", {{"path", dir.file("missing")}}), -32001, "Directory not found", enoent());
}

TEST_F(FsMethodsTest, ListDirDefaultsToCurrentFolder) {
  write("marker", "");
  char before[PATH_MAX];
  ASSERT_TRUE(::getcwd(before, sizeof before));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto r = call("fs/listDir", Json::object());
  // Goes back before the results are checked, so that a failed check can't leave the process in a
  // folder about to be removed.
  ASSERT_EQ(::chdir(before), 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value()["entries"].size(), 1u);
  EXPECT_EQ(r.value()["entries"][0]["name"], "marker");
  // Entry paths are joined to the default folder "." and not made absolute.
  EXPECT_EQ(r.value()["entries"][0]["path"], "./marker");
}

TEST_F(FsMethodsTest, ReadFileHonoursMaximumBytes) {
  const std::string ten = write("ten", "0123456789");
  const std::string empty = write("empty", "");
  // The maximum is inclusive: ten bytes pass with 10 and fail with 9. Zero is a real limit that
  // just the empty file meets, while null here means that the parameter is left out.
  struct Case {
    std::string path;
    Json maximum;
    bool ok;
  } cases[] = {
      {ten, nullptr, true}, {ten, 10, true}, {ten, 9, false}, {empty, 0, true}, {ten, 0, false},
  };
  for (const auto& c : cases) {
    Json params = {{"path", c.path}};
    if (!c.maximum.is_null()) params["maximumBytes"] = c.maximum;
    auto r = call("fs/readFile", params);
    SCOPED_TRACE(params.dump());
    if (c.ok) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(decode_base64(r.value()["content"].get<std::string>()).value(), contents(c.path));
      EXPECT_EQ(r.value()["size"], contents(c.path).size());
    } else {
      expect_error(r, -32001, "File not found", "file exceeds requested maximumBytes");
    }
  }
  expect_error(call("fs/readFile", {{"path", dir.file("missing")}}), -32001, "File not found", enoent());
  // A limit of the wrong type is refused rather than read as no limit.
  auto negative = call("fs/readFile", {{"path", ten}, {"maximumBytes", -1}});
  // This is a parameter error, with a code of its own, and not the "File not found" that a file
  // over the limit gets.
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().code, -32602);
  EXPECT_EQ(negative.error().message, "Invalid parameter 'maximumBytes': expected a non-negative integer");
}

TEST_F(FsMethodsTest, ReadFileRefusesWhatCannotBeAnsweredInOneFrame) {
  // Without a maximum, a FIFO would hang the worker, /dev/zero would never
  // end, and a file beyond one frame could be read but not sent.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  // 26 MiB grows by a third in Base64 to about 34.7 MiB, more than a frame of 32 MiB can hold.
  const std::string big = sparse("big", 26 * 1024 * 1024);
  // A pipe, a device and a folder are refused for their type, before any size could matter.
  for (const auto& p : {dir.file("fifo"), std::string("/dev/zero"), dir.file("folder")}) {
    expect_error(call("fs/readFile", {{"path", p}}), -32001, "File not found",
                 "preview target is not a regular file");
  }
  expect_error(call("fs/readFile", {{"path", big}}), -32001, "File not found",
               "file exceeds requested maximumBytes");
  // A larger maximum from the caller doesn't lift the limit that the frame sets.
  expect_error(call("fs/readFile", {{"path", big}, {"maximumBytes", 100 * 1024 * 1024}}), -32001,
               "File not found", "file exceeds requested maximumBytes");
}

TEST_F(FsMethodsTest, LargestReadableFileStillFitsOneFrame) {
  // The largest size whose Base64 answer, envelope included, fits 32 MiB.
  constexpr off_t kLargest = (kMaxFrameLength - 4096) / 4 * 3;
  // With 32 MiB frames, 33,554,432 less 4,096 is 33,550,336 characters of Base64, which hold
  // 25,162,752 bytes. That size divides by three, so no padding is added.
  auto r = call("fs/readFile", {{"path", sparse("largest", kLargest)}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["size"], kLargest);
  // Measures the finished response, so an envelope that outgrows its 4,096 bytes fails here.
  EXPECT_LE(write_rpc_response(response_from_result(1, r)).size(), kMaxFrameLength);
  // One byte more is refused by the size check, although its answer would still have fitted into
  // the spare room.
  expect_error(call("fs/readFile", {{"path", sparse("one-more", kLargest + 1)}}), -32001, "File not found",
               "file exceeds requested maximumBytes");
}

TEST_F(FsMethodsTest, ReadFileBelowAllowedRoot) {
  // A second temporary folder, outside the first, for the paths and links that leave the root.
  TempDir outside("qmfso");
  const std::string root = dir.file("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/docs").c_str(), 0755), 0);
  write("root/docs/a.md", "# a");
  write("root/secret-link-target", "inside");
  // This link stays inside the root and is still refused below: links under the root aren't
  // followed, wherever they lead.
  ASSERT_EQ(::symlink((root + "/secret-link-target").c_str(), (root + "/inner-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/escape").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  {
    // 25 MiB is 26,214,400 bytes, just over the largest size that the test above can read, so no
    // maximumBytes is needed for the refusal.
    int fd = ::open((root + "/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::ftruncate(fd, 25 * 1024 * 1024), 0);
    ::close(fd);
  }
  // The root named through a link still confines to its canonical folder.
  ASSERT_EQ(::symlink(root.c_str(), dir.file("root-link").c_str()), 0);

  // A "." component and a doubled slash are harmless spellings and are accepted.
  auto ok = call("fs/readFile", {{"path", root + "/./docs//a.md"}, {"allowedRoot", root}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(decode_base64(ok.value()["content"].get<std::string>()).value(), "# a");
  ok = call("fs/readFile", {{"path", dir.file("root-link") + "/docs/a.md"}, {"allowedRoot", dir.file("root-link")}});
  ASSERT_TRUE(ok.ok());

  const std::string eloop = "Too many levels of symbolic links (os error 40)";
  // "docs/.." is refused even though it ends inside the root. A link as the last component gives
  // error 40, but one used as a folder on the way gives "Not a directory". The path with the null
  // byte is built with its length of 11, since the literal would otherwise end at that byte.
  struct Case {
    std::string path;
    std::string data;
  } cases[] = {
      {root, "path must identify a file below the allowed root"},
      {root + "/.", "path must identify a file below the allowed root"},
      {outside.path() + "/x", "file is outside the allowed root"},
      {root + "/docs/../secret-link-target", "path traversal is not allowed"},
      {root + "/inner-link", eloop},
      {root + "/escape/x", "Not a directory (os error 20)"},
      {root + "/docs", "preview target is not a regular file"},
      {root + "/fifo", "preview target is not a regular file"},
      {root + "/big", "file exceeds requested maximumBytes"},
      {root + "/missing", enoent()},
      {root + std::string("/do\0cs/a.md", 11), "path component contains a null byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_error(call("fs/readFile", {{"path", c.path}, {"allowedRoot", root}}), -32001, "File not found", c.data);
  }
  // The root itself has to exist; when it doesn't, the error is that of a missing file.
  expect_error(call("fs/readFile", {{"path", root + "/docs/a.md"}, {"allowedRoot", dir.file("no-root")}}), -32001,
               "File not found", enoent());
  // The file holds the three bytes "# a", so a maximum of 2 applies below a root as well.
  expect_error(call("fs/readFile", {{"path", root + "/docs/a.md"}, {"allowedRoot", root}, {"maximumBytes", 2}}),
               -32001, "File not found", "file exceeds requested maximumBytes");
}

TEST_F(FsMethodsTest, WriteFileChecksParametersBeforeWriting) {
  const std::string target = dir.file("out");
  // 4095 is 07777, the highest mode there is, so 4096 is the first number beyond it. Text and
  // fractions are refused, not converted.
  for (const Json& bad : {Json(4096), Json(-1), Json("420"), Json(4.5)}) {
    expect_error(call("fs/writeFile", {{"path", target}, {"content", "aGk="}, {"permissions", bad}}), -32602,
                 "Invalid POSIX permissions", "permissions must be an integer between 0 and 4095");
  }
  expect_error(call("fs/writeFile", {{"path", target}, {"content", "!!"}}), -32602, "Invalid base64 content",
               "Invalid character");
  // Opening the file before checking the parameters would have left an empty one here.
  EXPECT_FALSE(exists(target));

  // A null permissions member counts as absent, and "aGk=" decodes to the two bytes "hi".
  auto r = call("fs/writeFile", {{"path", target}, {"content", "aGk="}, {"permissions", nullptr}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["bytesWritten"], 2);
  EXPECT_EQ(contents(target), "hi");

  // Content may be left out, which creates an empty file.
  r = call("fs/writeFile", {{"path", dir.file("empty")}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["bytesWritten"], 0);
  EXPECT_TRUE(exists(dir.file("empty")));
}

TEST_F(FsMethodsTest, WriteFileModesAndFolders) {
  // A private file keeps its bits when rewritten without `permissions`.
  const std::string secret = write("secret", "old", 0600);
  ASSERT_TRUE(call("fs/writeFile", {{"path", secret}, {"content", encode_base64("new")}}).ok());
  EXPECT_EQ(contents(secret), "new");
  EXPECT_EQ(mode_of(secret), 0600u);

  // A umask of 022 would reduce 0666 to 0644, so the requested mode arrives just if it is set
  // apart from creating the file. The umask is put back straight after the call, as it holds for
  // the whole process.
  const mode_t old_mask = ::umask(022);
  auto r = call("fs/writeFile", {{"path", dir.file("shared")}, {"content", "eA=="}, {"permissions", 0666}});
  ::umask(old_mask);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(mode_of(dir.file("shared")), 0666u);

  const std::string deep = dir.file("a/b/c.txt");
  // Missing parent folders are an error unless createDirs asks for them.
  expect_error(call("fs/writeFile", {{"path", deep}, {"content", "eA=="}}), -32003, "IO error", enoent());
  ASSERT_TRUE(call("fs/writeFile", {{"path", deep}, {"content", "eA=="}, {"createDirs", true}}).ok());
  EXPECT_EQ(contents(deep), "x");
}

TEST_F(FsMethodsTest, MkdirRecursiveAndExactPermissions) {
  const std::string d = dir.file("d");
  ASSERT_TRUE(call("fs/mkdir", {{"path", d}}).ok());
  expect_error(call("fs/mkdir", {{"path", d}}), -32003, "Failed to create directory", "File exists (os error 17)");
  // With recursive set, a folder that already exists counts as success, unlike in the call before.
  EXPECT_TRUE(call("fs/mkdir", {{"path", d}, {"recursive", true}}).ok());
  expect_error(call("fs/mkdir", {{"path", dir.file("x/y")}}), -32003, "Failed to create directory", enoent());
  expect_error(call("fs/mkdir", {{"path", dir.file("p")}, {"permissions", 5000}}), -32602,
               "Invalid POSIX permissions", "permissions must be an integer between 0 and 4095");

  // The exact mode goes to the last folder alone. The parents made on the way follow the umask:
  // 0777 without 077 is 0700.
  const mode_t old_mask = ::umask(077);
  auto r = call("fs/mkdir", {{"path", dir.file("x/y/z")}, {"recursive", true}, {"permissions", 0775}});
  ::umask(old_mask);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(mode_of(dir.file("x/y/z")), 0775u);
  EXPECT_EQ(mode_of(dir.file("x")), 0700u);
}

TEST_F(FsMethodsTest, SymlinkCreatesOrReplaces) {
  // A target that is left out is treated like an empty one.
  expect_error(call("fs/symlink", {{"path", dir.file("l")}}), -32602, "Invalid symbolic link",
               "path and target must be non-empty");
  const std::string file = write("file", "keep");
  expect_error(call("fs/symlink", {{"path", file}, {"target", "elsewhere"}}), -32003, "IO error",
               "File exists (os error 17)");
  EXPECT_EQ(contents(file), "keep");

  // Replacing works on a regular file as well as on a link, and its content is lost.
  ASSERT_TRUE(call("fs/symlink", {{"path", file}, {"target", "elsewhere"}, {"replaceExisting", true}}).ok());
  // readlink adds no terminator, so one byte of the zeroed buffer is kept back for it.
  char buf[64] = {};
  ASSERT_GT(::readlink(file.c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "elsewhere");
  auto listing = call("fs/listDir", {{"path", dir.path()}});
  EXPECT_EQ(listing.value()["entries"].size(), 1u) << "no temporary link is left";

  // Replacing needs the folder to exist; it isn't created.
  expect_error(call("fs/symlink", {{"path", dir.file("no/such/l")}, {"target", "t"}, {"replaceExisting", true}}),
               -32003, "IO error", enoent());
}

TEST_F(FsMethodsTest, RemoveNeverFollowsLinks) {
  ASSERT_EQ(::mkdir(dir.file("tree").c_str(), 0755), 0);
  write("tree/f", "1");
  ASSERT_EQ(::symlink(dir.file("tree").c_str(), dir.file("link").c_str()), 0);

  // Even with recursive set, just the link goes. Following it would have deleted the tree.
  ASSERT_TRUE(call("fs/remove", {{"path", dir.file("link")}, {"recursive", true}}).ok());
  EXPECT_FALSE(exists(dir.file("link")));
  EXPECT_TRUE(exists(dir.file("tree/f")));

  // Without recursive a folder must be empty, and the refusal leaves it whole for the next call.
  expect_error(call("fs/remove", {{"path", dir.file("tree")}}), -32003, "Failed to remove",
               "Directory not empty (os error 39)");
  ASSERT_TRUE(call("fs/remove", {{"path", dir.file("tree")}, {"recursive", true}}).ok());
  EXPECT_FALSE(exists(dir.file("tree")));
  expect_error(call("fs/remove", {{"path", dir.file("tree")}}), -32003, "Failed to remove", enoent());
}

TEST_F(FsMethodsTest, RenameMovesInOneStep) {
  const std::string from = write("from", "data");
  ASSERT_TRUE(call("fs/rename", {{"from", from}, {"to", dir.file("to")}}).ok());
  EXPECT_EQ(contents(dir.file("to")), "data");
  // The first rename took the source away, so a second one finds nothing; a copy would have left
  // it there.
  expect_error(call("fs/rename", {{"from", from}, {"to", dir.file("again")}}), -32003, "Failed to rename",
               enoent());
}

TEST_F(FsMethodsTest, CopyTreeCountsBytesAndCopiesLinkTargets) {
  ASSERT_EQ(::mkdir(dir.file("src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("src/inner").c_str(), 0755), 0);
  write("src/a", "12345", 0640);
  write("src/inner/b", "123");
  write("target", "linked!");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("src/link").c_str()), 0);

  // The folder "out" doesn't exist yet: the copy creates the parents of its destination without
  // being asked.
  auto r = call("fs/copy", {{"from", dir.file("src")}, {"to", dir.file("out/copy")}});
  ASSERT_TRUE(r.ok());
  // Five bytes from "a", three from "b" and seven from the file that the link points to, which is
  // outside the source folder.
  EXPECT_EQ(r.value()["bytesCopied"], 5 + 3 + 7);
  EXPECT_EQ(contents(dir.file("out/copy/inner/b")), "123");
  EXPECT_EQ(mode_of(dir.file("out/copy/a")), 0640u);
  struct stat st;
  // lstat shows what the copy itself is; stat would follow a link and hide the difference.
  ASSERT_EQ(::lstat(dir.file("out/copy/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(contents(dir.file("out/copy/link")), "linked!");

  r = call("fs/copy", {{"from", dir.file("src/a")}, {"to", dir.file("single")}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["bytesCopied"], 5);
  expect_error(call("fs/copy", {{"from", dir.file("none")}, {"to", dir.file("x")}}), -32003, "Failed to copy",
               enoent());
}

TEST_F(FsMethodsTest, CopyRefusesToDestroyItsSource) {
  ASSERT_EQ(::mkdir(dir.file("src").c_str(), 0755), 0);
  write("src/a", "keep me");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The destination lies inside the source, is the source, or is the source spelt another way
  // through a folder that doesn't exist. Comparing the path texts alone would miss the last one.
  for (const auto& to : {dir.file("src/sub/copy"), dir.file("src"), dir.file("src/./x/..")}) {
    auto r = call("fs/copy", {{"from", dir.file("src")}, {"to", to}});
    ASSERT_FALSE(r.ok()) << to;
    EXPECT_EQ(r.error().message, "Failed to copy");
  }
  // The refusal has to come before any destination folder is made, or the source would be left
  // with a new folder in it.
  EXPECT_FALSE(exists(dir.file("src/sub")));

  // Opening the destination for writing would empty the source before it was read.
  auto r = call("fs/copy", {{"from", dir.file("src/a")}, {"to", dir.file("src/a")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(contents(dir.file("src/a")), "keep me");

  // Reading a FIFO would block the connection thread.
  r = call("fs/copy", {{"from", dir.file("fifo")}, {"to", dir.file("fifo-copy")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to copy");
}

// A NUL byte would cut the path short at the system call, so that
// "data\0x" named "data": every method refuses such a path and touches nothing.
TEST_F(FsMethodsTest, PathsHoldingANulByteAreRefused) {
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
  write("data/keep", "1");
  // Built as a std::string with a one-character piece, because a plain literal would end at the
  // NUL.
  const std::string cut = dir.file("data") + std::string(1, '\0') + "x";
  // The system's own error for a bad argument. A read below an allowed root answers the same fault
  // with a text of its own.
  const std::string einval = "Invalid argument (os error 22)";
  // Cut short, these paths would name the real folder, so the recursive remove would delete "data"
  // and the rename would move it away. The checks after the loop look for just that.
  const struct {
    std::string method;
    Json params;
    int32_t code;
    std::string message;
  } cases[] = {
      {"fs/stat", {{"path", cut}}, -32001, "File not found"},
      {"fs/listDir", {{"path", cut}}, -32001, "Directory not found"},
      {"fs/readFile", {{"path", cut + "/keep"}}, -32001, "File not found"},
      {"fs/writeFile", {{"path", cut}, {"content", "MQ=="}}, -32003, "IO error"},
      {"fs/mkdir", {{"path", cut}, {"recursive", true}}, -32003, "Failed to create directory"},
      {"fs/symlink", {{"path", cut}, {"target", "/"}, {"replaceExisting", true}}, -32003, "IO error"},
      {"fs/remove", {{"path", cut}, {"recursive", true}}, -32003, "Failed to remove"},
      {"fs/rename", {{"from", cut}, {"to", dir.file("moved")}}, -32003, "Failed to rename"},
      {"fs/copy", {{"from", dir.file("data")}, {"to", cut}}, -32003, "Failed to copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    expect_error(call(c.method, c.params), c.code, c.message, einval);
  }
  EXPECT_EQ(contents(dir.file("data/keep")), "1");
  EXPECT_FALSE(exists(dir.file("moved")));
}

TEST_F(FsMethodsTest, WatchAndUnwatchWithoutRunningWatcher) {
  // A missing path is read as an empty one, which is why the text ends after the colon.
  expect_error(call("fs/watch", Json::object()), -32003, "Failed to watch", "Path does not exist: ");
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  // Watching needs the link's target to exist, unlike fs/stat, which describes a dangling link.
  expect_error(call("fs/watch", {{"path", dir.file("dangling")}}), -32003, "Failed to watch",
               "Path does not exist: " + dir.file("dangling"));

  // The same folder may be watched twice: each call gets an id of its own, and nothing is merged.
  auto a = call("fs/watch", {{"path", dir.path()}, {"recursive", true}});
  auto b = call("fs/watch", {{"path", dir.path()}});
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a.value()["path"], dir.path());
  EXPECT_NE(a.value()["watchId"], b.value()["watchId"]);
  EXPECT_TRUE(is_valid_uuid(a.value()["watchId"].get<std::string>()));
  auto watches = state->file_watcher->watches_snapshot();
  ASSERT_EQ(watches.size(), 2u);
  // The watch remembers the client that asked for it, here the id of the fixture's client.
  EXPECT_EQ(watches[a.value()["watchId"]].client_id, "client-a");
  EXPECT_TRUE(watches[a.value()["watchId"]].recursive);

  // Ending a watch that isn't there, or giving no id at all, still succeeds, so a client can
  // repeat the call.
  auto r = call("fs/unwatch", {{"watchId", "no-such-watch"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Json::object());
  EXPECT_TRUE(call("fs/unwatch", Json::object()).ok());
  ASSERT_TRUE(call("fs/unwatch", {{"watchId", a.value()["watchId"]}}).ok());
  // Just the named watch is gone; the other one on the same folder stays.
  EXPECT_EQ(state->file_watcher->watches_snapshot().size(), 1u);
}

}  // namespace
}  // namespace qm
