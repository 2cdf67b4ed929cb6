/*
 * Tests how the store lists and verifies generations, hashes files, writes manifests and finds its
 * default folder. The tests start from sound generations made by hand and give each a single
 * fault, so that the reported payload can be tied to that fault. Verification has two levels: the
 * structural one looks at file kinds, modes and sizes, and the full one also compares contents
 * with the checksums.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/sha256.h"
#include "runtime_launcher/runtime_store.h"
#include "support/fake_daemon.h"
#include "support/scoped_env.h"
#include "support/test_client.h"
#include "runtime_launcher/store_generations.h"

namespace qm::runtime_launcher {
namespace {

namespace fs = std::filesystem;
using Store = QuillmoretRuntimeStore;

// Folds a result into one string. An unexpected failure keeps its description, so a mismatch shows
// in the test output what went wrong.
std::string payload_of(const RuntimeResult<QuillmoretRuntimeManifest>& r) {
  if (r.index() == 0) return "ok";
  const auto* error = std::get_if<QuillmoretRuntimeError>(&std::get<1>(r));
  if (error && error->errorCase() == QuillmoretRuntimeError::Case::invalidPayload) return "invalidPayload:" + error->payload();
  return "other: " + describe(std::get<1>(r));
}

TEST(RuntimeStore, ListingFiltersAndOrders) {
  test::TempDir tmp("qmstore");
  const std::string root = tmp.file("root");
  // A missing root, a root that is a plain file and an empty folder all give an empty list and no
  // error.
  EXPECT_TRUE(Store::generations(root).empty());  // missing
  std::ofstream(tmp.file("file-root")) << "x";
  EXPECT_TRUE(Store::generations(tmp.file("file-root")).empty());
  fs::create_directories(root);
  EXPECT_TRUE(Store::generations(root).empty());

  const std::string older = make_generation(root, hex_name('1'));
  const std::string newer = make_generation(root, hex_name('2'));
  // Dated after both were made, since creating files inside changes a folder's date. The newer one
  // must be listed first.
  set_mtime(older, 1000);
  set_mtime(newer, 2000);
  // The first four decoys fail by name. The link and the plain file have well-formed names and
  // fail by kind: an entry must be a real folder.
  fs::create_directories(root + "/" + std::string(64, 'A'));
  fs::create_directories(root + "/" + std::string(63, 'a'));
  fs::create_directories(root + "/" + std::string(65, 'a'));
  fs::create_directories(root + "/.stage-0F3C");
  fs::create_directory_symlink(newer, root + "/" + hex_name('3'));
  std::ofstream(root + "/" + hex_name('4')) << "a file";
  auto listed = Store::generations(root);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, newer);
  EXPECT_EQ(listed[1].path, older);

  // Equal dates keep the order in which the platform lists them.
  const std::string a = make_generation(root, hex_name('5'));
  const std::string b = make_generation(root, hex_name('6'));
  for (const auto& g : {older, newer, a, b}) set_mtime(g, 3000);
  std::vector<std::string> platform_order;
  // The order of a directory listing is unspecified, so it is read here and not assumed. The
  // store's sort must keep it for equal dates, and the folder may not change between the two
  // listings. The filter leaves out the decoys from above.
  for (const auto& entry : fs::directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    if (name == hex_name('1') || name == hex_name('2') || name == hex_name('5') || name == hex_name('6')) {
      platform_order.push_back(entry.path().string());
    }
  }
  std::vector<std::string> listed_order;
  for (const auto& g : Store::generations(root)) listed_order.push_back(g.path);
  EXPECT_EQ(listed_order, platform_order);
}

// Each fault gets its own generation, so one kind of damage cannot hide another.
TEST(RuntimeStore, VerificationAtBothLevels) {
  test::TempDir tmp("qmstore");
  const std::string root = tmp.path();
  const std::string good = make_generation(root, hex_name('a'));
  EXPECT_EQ(payload_of(Store::readManifest(good, Verification::full)), "ok");

  // One byte changed: the size still matches, only the full check sees it.
  const std::string changed = make_generation(root, hex_name('b'));
  {
    // Offset 3 is the "b" of "#!/bin/sh", so the line becomes "#!/Xin/sh" with its length
    // unchanged.
    std::fstream f(changed + "/bin/quillmoret", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('X');
  }
  EXPECT_EQ(payload_of(Store::readManifest(changed, Verification::structural)), "ok");
  EXPECT_EQ(payload_of(Store::readManifest(changed, Verification::full)), "invalidPayload:bin/quillmoret");

  const std::string not_executable = make_generation(root, hex_name('c'));
  fs::permissions(not_executable + "/bin/quillmoret-code-mode-host", fs::perms::owner_read | fs::perms::owner_write);
  // root may execute anything with an x bit anywhere; none is left here.
  EXPECT_EQ(payload_of(Store::readManifest(not_executable, Verification::structural)),
            "invalidPayload:bin/quillmoret-code-mode-host");

  const std::string linked_bin = make_generation(root, hex_name('d'));
  // The programs stay intact and reachable through the link, so the link itself is what is
  // refused, and the payload names the folder instead of a program.
  fs::rename(linked_bin + "/bin", tmp.file("real-bin"));
  fs::create_directory_symlink(tmp.file("real-bin"), linked_bin + "/bin");
  EXPECT_EQ(payload_of(Store::readManifest(linked_bin, Verification::structural)), "invalidPayload:bin");

  const std::string resized = make_generation(root, hex_name('e'));
  // Four more bytes change the size, so the structural level already catches it.
  std::ofstream(resized + "/bin/quillmoret", std::ios::app) << "more";
  EXPECT_EQ(payload_of(Store::readManifest(resized, Verification::structural)), "invalidPayload:bin/quillmoret");

  const std::string program_link = make_generation(root, hex_name('f'));
  // A link to an unchanged program is refused too, although its target has the right size and
  // mode.
  fs::rename(program_link + "/bin/quillmoret", tmp.file("elsewhere"));
  fs::create_symlink(tmp.file("elsewhere"), program_link + "/bin/quillmoret");
  EXPECT_EQ(payload_of(Store::readManifest(program_link, Verification::structural)), "invalidPayload:bin/quillmoret");

  // The generation's folder may not be a link either; here the payload is the folder's own name.
  fs::create_directory_symlink(good, root + "/" + hex_name('0'));
  EXPECT_EQ(payload_of(Store::readManifest(root + "/" + hex_name('0'), Verification::structural)),
            "invalidPayload:" + hex_name('0'));
  // A folder that does not exist is a system failure with its errno, not an invalid payload.
  auto missing = Store::readManifest(tmp.file("absent"), Verification::structural);
  ASSERT_EQ(missing.index(), 1u);
  EXPECT_EQ(std::get<PosixFailure>(std::get<1>(missing)).error, ENOENT);

  // Left until the end because the sound generation is also the target of the link tested above.
  fs::remove(good + "/runtime.json");
  auto no_manifest = Store::readManifest(good, Verification::structural);
  ASSERT_EQ(no_manifest.index(), 1u);
  EXPECT_EQ(describe(std::get<1>(no_manifest)), "No such file or directory");
}

TEST(RuntimeStore, HashingAndManifestWrites) {
  test::TempDir tmp("qmhash");
  // An empty file, one byte, exactly 4 MiB and 3 bytes more. For a reader that works in
  // power-of-two blocks of up to 4 MiB, the last two cover a file that fills its blocks and one
  // that leaves a short remainder.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4 * 1024 * 1024}, size_t{4 * 1024 * 1024 + 3}}) {
    const std::string path = tmp.file("f" + std::to_string(size));
    std::string content(size, '\0');
    // 7 has no common factor with 256, so the pattern runs through every byte value, zero and
    // newline included, before it repeats.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(path, std::ios::binary) << content;
    auto hash = Store::hashFile(path);
    ASSERT_EQ(hash.index(), 0u);
    // The system's own tool gives an independent answer; its line starts with the 64 digits,
    // followed by the file name.
    auto expected = test::run_program_once({"/usr/bin/sha256sum", path}, {"PATH=/usr/bin:/bin"}).out.substr(0, 64);
    EXPECT_EQ(std::get<0>(hash), expected) << size;
  }
  EXPECT_EQ(std::get<PosixFailure>(std::get<1>(Store::hashFile(tmp.file("missing")))).error, ENOENT);

  // A rewrite replaces runtime.json whole.
  std::ofstream(tmp.file("runtime.json")) << std::string(5000, 'x');
  // No files are listed, which the writer accepts even though the decoder asks for both programs.
  QuillmoretRuntimeManifest manifest;
  manifest.version = "2";
  manifest.commit = "c";
  EXPECT_EQ(Store::writeManifest(manifest, tmp.path()).index(), 0u);
  // The old content was 5000 bytes, far longer than the new, so a leftover tail would break this
  // comparison.
  EXPECT_EQ(test::slurp(tmp.file("runtime.json")), manifest.encode());

  test::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(Store::defaultRoot(), "/home/someone/Library/Application Support/Quillmoret.dev/AgentRuntimes");
  // An empty HOME gives an empty root, not a path starting at "/Library".
  test::ScopedEnv no_home("HOME", "");
  EXPECT_EQ(Store::defaultRoot(), "");
}

}  // namespace
}  // namespace qm::runtime_launcher
