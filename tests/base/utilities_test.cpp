/*
 * Checks small helpers for logging, Base64, shell quoting, UUIDs, paths and files, mostly against
 * literal expected values. Base64 goes from known texts through round trips to the CPU-specific
 * encoders, which are compared with the portable one. File cases work in temporary folders of
 * their own, while the cases for HOME and the current folder change state of the whole process.
 * The last case runs the built program through the shell and reads what it printed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm {
namespace {

using test::ScopedEnv;

TEST(LogLine, TimestampFormat) {
  EXPECT_EQ(format_log_line(500, "hello"), "[1970-01-01 00:00:00.500] hello\n");
  // A negative time is clamped to the epoch; it does not become 23:59:59.995 of the day before.
  EXPECT_EQ(format_log_line(-5, "x"), "[1970-01-01 00:00:00.000] x\n");
  // Whatever the message holds, it stays one line.
  EXPECT_EQ(format_log_line(0, "a\nb\r\x1b\tc"), "[1970-01-01 00:00:00.000] a\\nb\\r\\x1b\tc\n");
  // 2025-03-07 09:05:03.042
  EXPECT_EQ(format_utc_timestamp(1741338303042), "2025-03-07 09:05:03.042");
  // Leap day and a year past 9999 keep their digits.
  EXPECT_EQ(format_utc_timestamp(951782400000), "2000-02-29 00:00:00.000");
  EXPECT_EQ(format_utc_timestamp(253402300800000), "10000-01-01 00:00:00.000");
}

TEST(Base64, EncodeDecode) {
  EXPECT_EQ(encode_base64(""), "");
  // 'f' is 01100110: the first six bits give 25, 'Z', and the remaining 10 filled up with zeros
  // gives 32, 'g'. Two padding signs complete the group.
  EXPECT_EQ(encode_base64("f"), "Zg==");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  EXPECT_EQ(encode_base64("foo"), "Zm9v");
  // The length is given because the third byte is NUL. The bits split into 63, 63, 56 and 0, hence
  // "//4A".
  EXPECT_EQ(encode_base64(std::string("\xff\xfe\x00", 3)), "//4A");
  // Padding may be exact, absent or excessive on decoding.
  for (const char* text : {"Zm8=", "Zm8", "Zm8===="}) EXPECT_EQ(decode_base64(text), "fo") << text;
  EXPECT_EQ(decode_base64(""), "");
  // Padding alone decodes to empty text, which is a success and distinct from the refusals below.
  EXPECT_EQ(decode_base64("===="), "");
  // Refused are data after padding, blanks, line breaks, the URL-safe alphabet and bytes outside
  // ASCII.
  for (const char* bad : {"Zg==Zg==", "Zm 9v", "Zm9v\n", "-_8A", "Zm9\xc3\xa9"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(decode_base64(encode_base64(all)), all);
}

TEST(Base64, LongInputsOfEveryLengthAroundTheWideStep) {
  EXPECT_EQ(encode_base64("The quick brown fox jumps over the lazy dog"),
            "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==");
  std::string bytes;
  // Since 7 is odd, the first 256 bytes are all different: 255, 248, 241 and so on.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(255 - (i * 7) % 256));
  // Lengths 0 to 300 meet each remainder of the three-byte group many times over.
  for (size_t len = 0; len <= bytes.size(); ++len) {
    const std::string_view part(bytes.data(), len);
    const std::string text = encode_base64(part);
    ASSERT_EQ(text.size(), base64_encoded_size(len));
    ASSERT_EQ(decode_base64(text), part) << len;
  }
}

// Input that ends where an unreadable page begins: an encoder that reads past
// its input crashes the test instead of passing by luck.
class BytesBeforeAGuardPage {
 public:
  // Maps two pages and takes all access from the second, so touching the first byte after the data
  // faults. If the mapping fails base_ stays null, and ready() must be checked before place().
  BytesBeforeAGuardPage() {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* at = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not a null pointer.
    base_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
    if (base_) ::mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~BytesBeforeAGuardPage() {
    if (base_) ::munmap(base_, 2 * page_);
  }
  bool ready() const { return base_ != nullptr; }
  // `bytes` (at most a page) copied to end at the guard.
  std::string_view place(std::string_view bytes) {
    // With 4096-byte pages, 100 bytes start at offset 3996 and end right at the guard. Each call
    // overwrites the same page, so an earlier view does not keep its contents.
    char* at = base_ + page_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
  }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
};

TEST(Base64, EveryVariantWritesThePortableEncodersBytes) {
  // Every byte value at every position of a three-byte group, and so every
  // six-bit index at every place of a four-character group.
  std::string bytes;
  // A round is 257 bytes, which leaves 2 when divided by 3, so each value moves to another place
  // in its group. Value 0 sits at offsets 0, 257 and 514, which are places 0, 2 and 1.
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    bytes.push_back('\x5a');
  }
  // A fixed seed makes the filler the same on each run, and unsigned overflow wraps by definition.
  // The bytes come from the upper bits because the low bits of such a generator repeat quickly.
  uint32_t x = 7;
  while (bytes.size() < 80000) {
    x = x * 1103515245 + 12345;
    bytes.push_back(static_cast<char>(x >> 23));
  }
  // Around the vector steps (12 and 24 bytes, read 16 and 28 at a time), the
  // threshold for using them, and the chunk sizes of terminal output.
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 100; ++len) lengths.push_back(len);
  for (size_t len : {767u, 768u, 769u, 770u, 771u, 4096u, 65535u, 65536u, 73727u, 80000u}) lengths.push_back(len);
  BytesBeforeAGuardPage guarded;
  ASSERT_TRUE(guarded.ready());
  for (Base64Variant variant : {Base64Variant::kSsse3, Base64Variant::kAvx2}) {
    // "abc" encodes to exactly four characters, so this buffer is enough to ask whether the
    // variant can run here.
    std::string probe(4, '\0');
    if (!encode_base64_variant_to(variant, "abc", probe.data())) continue;  // not on this CPU
    for (size_t len : lengths) {
      // Different starts change both the alignment and the grouping of the bytes. Near the end the
      // input gets shorter: length 80000 from start 5 leaves 79995 bytes.
      for (size_t start : {0u, 1u, 2u, 5u}) {
        const std::string_view input = std::string_view(bytes).substr(start, std::min(len, bytes.size() - start));
        std::string expected(base64_encoded_size(input.size()), '\0');
        encode_base64_variant_to(Base64Variant::kPortable, input, expected.data());
        // Room beyond the text shows a write past its end.
        std::string got(expected.size() + 64, '#');
        encode_base64_variant_to(variant, input, got.data());
        ASSERT_EQ(got.substr(0, expected.size()), expected) << static_cast<int>(variant) << " " << len << "+" << start;
        ASSERT_EQ(got.substr(expected.size()), std::string(64, '#')) << static_cast<int>(variant) << " " << len;
        // place() takes at most one page, and 4000 stays below the common smallest page size of
        // 4096.
        if (input.size() <= 4000) {
          std::string at_guard(expected.size(), '\0');
          encode_base64_variant_to(variant, guarded.place(input), at_guard.data());
          ASSERT_EQ(at_guard, expected) << static_cast<int>(variant) << " " << len;
        }
      }
    }
  }
  // What the program uses is one of them.
  std::string portable(base64_encoded_size(bytes.size()), '\0');
  encode_base64_variant_to(Base64Variant::kPortable, bytes, portable.data());
  EXPECT_EQ(encode_base64(bytes), portable);
}

TEST(QuoteShellArg, SingleQuoting) {
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // is added and the text is opened again.
  EXPECT_EQ(quote_shell_arg("it's"), "'it'\\''s'");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(quote_shell_arg(""), "''");
  EXPECT_EQ(quote_shell_arg("$(rm -rf /)"), "'$(rm -rf /)'");
}

TEST(Uuid, FormAndValidation) {
  const std::string u = new_uuid_v4();
  EXPECT_EQ(u.size(), 36u);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a UUID holds its
  // version.
  EXPECT_EQ(u[14], '4');
  EXPECT_TRUE(is_valid_uuid(u));
  // Validation accepts other versions, upper case and, in the next check, 32 digits without
  // hyphens.
  EXPECT_TRUE(is_valid_uuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
  EXPECT_TRUE(is_valid_uuid("6ba7b8109dad11d180b400c04fd430c8"));
  EXPECT_FALSE(is_valid_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c"));
  EXPECT_FALSE(is_valid_uuid("not-a-uuid"));
}

TEST(ExpandHomePath, Cases) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(expand_home_path("~"), "/home/u");
  EXPECT_EQ(expand_home_path("~/a"), "/home/u/a");
  EXPECT_EQ(expand_home_path("/~"), "/home/u");
  EXPECT_EQ(expand_home_path("/~/b"), "/home/u/b");
  // Another user's home is not looked up; the text comes back unchanged.
  EXPECT_EQ(expand_home_path("~bob/x"), "~bob/x");
  EXPECT_EQ(expand_home_path("a/~/b"), "a/~/b");
  {
    ScopedEnv slash("HOME", "/home/u/");
    // HOME is joined as it stands, so its trailing slash is doubled.
    EXPECT_EQ(expand_home_path("~/a"), "/home/u//a");
  }
  ScopedEnv unset("HOME", nullptr);
  EXPECT_EQ(expand_home_path("~"), "~");
  // Without HOME the leading slash is still dropped, leaving a plain "~".
  EXPECT_EQ(expand_home_path("/~"), "~");
}

TEST(ResolveAbsolutePath, CanonicalOnlyWhenItExists) {
  test::TempDir dir;
  // The current folder belongs to the whole process, so it is remembered here and set back at the
  // end.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  EXPECT_EQ(resolve_absolute_path("link"), dir.file("real"));
  // A path that does not exist is only joined to the current folder as text, with its ".." left
  // in.
  EXPECT_EQ(resolve_absolute_path("missing/../x"), dir.path() + "/missing/../x");
  EXPECT_EQ(resolve_relative_path("/base", "rel"), "/base/rel");
  EXPECT_EQ(resolve_relative_path("/base", "/abs"), "/abs");
  EXPECT_EQ(resolve_relative_path("/base", ""), "/base/");
  std::filesystem::current_path(cwd);
}

TEST(WriteFileAtomically, ReplacesWholeAndHonoursMode) {
  test::TempDir dir;
  const std::string target = dir.file("state.json");
  ASSERT_EQ(write_file_atomically(target, "old"), 0);
  ASSERT_EQ(write_file_atomically(target, "new", 0600), 0);
  EXPECT_EQ(test::slurp(target), "new");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Large texts go down in pieces: every byte arrives, in order, whatever
  // the piece boundaries.
  for (size_t size : {size_t{512} << 10, (size_t{512} << 10) + 1, (size_t{3} << 20) + 17}) {
    std::string big(size, '\0');
    // The i / 4096 term shifts the letters every 4 KiB, so the text is not one plain 26-byte cycle
    // in which a misplaced piece could go unnoticed.
    for (size_t i = 0; i < size; ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    ASSERT_EQ(write_file_atomically(target, big, 0600), 0);
    // A plain comparison keeps megabytes of text out of the failure message.
    EXPECT_TRUE(test::slurp(target) == big) << size;
  }
  // Nothing but the target is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomically, FailuresLeaveNothingBehind) {
  test::TempDir dir;
  // The error number comes back as the result, and the missing parent folder is not created.
  EXPECT_EQ(write_file_atomically(dir.file("missing/x"), "a"), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  // A target that is a folder: the rename fails and the temporary file goes.
  std::filesystem::create_directory(dir.file("folder"));
  std::filesystem::create_directory(dir.file("folder/inner"));
  EXPECT_NE(write_file_atomically(dir.file("folder"), "a"), 0);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The iterator does not descend, so the one entry is "folder" itself; a leftover temporary file
  // would make it two.
  EXPECT_EQ(entries, 1u);
}

TEST(EnsurePrivateDir, CreatesPrivateAndRefusesOpenFolders) {
  test::TempDir dir;
  std::string why;
  EXPECT_TRUE(ensure_private_dir(dir.file("a/b"), &why)) << why;
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::create_directory(dir.file("open"));
  ::chmod(dir.file("open").c_str(), 0777);
  EXPECT_FALSE(ensure_private_dir(dir.file("open"), &why));
  ::stat(dir.file("open").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "an existing folder is never chmod-ed";
  // The link is refused even though it leads to a folder that this same helper created.
  std::filesystem::create_directory_symlink(dir.file("a"), dir.file("alias"));
  EXPECT_FALSE(ensure_private_dir(dir.file("alias"), &why));
}

TEST(StateFiles, UnparsableFileIsMovedAsideWithCounter) {
  test::TempDir dir;
  const std::string f = dir.file("tasks.json");
  test::TempDir logs;
  // Three moves in quick succession need three different names; a repeated name would replace an
  // earlier copy and lower the count below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write_file_atomically(f, "{"), 0);
    EXPECT_FALSE(move_state_file_aside(f).empty());
  }
  int moved = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("tasks.json.corrupt-", 0) == 0) ++moved;
  }
  EXPECT_EQ(moved, 3);
  EXPECT_FALSE(std::filesystem::exists(f));
}

TEST(Program, IsStaticAndPrintsVersion) {
  // The process id keeps test runs at the same time from sharing the file.
  const std::string out_path = "/tmp/qm-version-" + std::to_string(::getpid());
  std::string cmd;
#ifndef QM_SANITIZER_BUILD
  // The sanitizer runtimes are shared libraries, so sanitized builds link the
  // program dynamically; only the version check applies to them.
  cmd = "ldd " + test::binary_path() + " > " + out_path + " 2>&1";
  (void)std::system(cmd.c_str());
  // ldd can print this on stderr and exit with an error, so the command merges both streams and
  // its status is ignored.
  EXPECT_NE(test::slurp(out_path).find("not a dynamic executable"), std::string::npos) << test::slurp(out_path);
#endif
  cmd = test::binary_path() + " --version > " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The text is compared in full, newline included, so a change of the program's version has to be
  // made here too.
  EXPECT_EQ(test::slurp(out_path), "0.9.61\n");
  ::unlink(out_path.c_str());
}

}  // namespace
}  // namespace qm
