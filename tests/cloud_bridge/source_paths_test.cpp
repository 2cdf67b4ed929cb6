#include "cloud_bridge/source_paths.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/process.h"

namespace qm::cloud_bridge {
namespace {

TEST(SourcePaths, AllowedAndProtectedPaths) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"src/main", true},
      {"", false},
      {"/etc", false},
      {std::string("a\0b", 3), false},
      {"a//b", false},
      {"a/", false},
      {"a/./b", false},
      {"a/../b", false},
      {".git", false},
      {".GIT", false},
      {".git/config", false},
      {"a/.ssh/b", false},
      {".aws/credentials", false},
      {".gnupg", false},
      {".env", false},
      {".Env.local", false},
      {".ENV.production", false},
      {"x/.quillmoret", false},
      {"x/.quillmoret-prompt-1", false},
      {".quillmoretrc", true},
      {"src/.envrc", true},
      {".env-example", true},
      {"docs/.gitignore", true},
      {".github", true},
      {"ENV", true},
      // A full-width full stop is a dot once NFKC has run.
      {"\xEF\xBC\x8E" "env", false},
      {"\xEF\xBC\x8E" "ENV.staging", false},
      // Full-width capitals fold to the protected name.
      {".\xEF\xBC\xA5\xEF\xBC\xAE\xEF\xBC\xB6", false},
      {"deep/.\xEF\xBC\xA7it/HEAD", false},
      // Default folding, not the Turkic one: dotted capital I stays i plus a
      // combining dot, which is not ".git".
      {".G\xC4\xB0T", true},
      // A ligature unfolds under NFKC: ".env.\uFB01le" is ".env.file".
      {".env.\xEF\xAC\x81le", false},
      {"\xEF\xBC\x8E" "env.\xEF\xAC\x86", false},
      // A one-dot leader is a full stop under NFKC.
      {"\xE2\x80\xA4" "ssh", false},
      // A non-ASCII name that is not protected.
      {"docs/r\xC3\xA9sum\xC3\xA9.md", true},
      // Bytes that are not UTF-8 cannot be normalised and are refused.
      {"bad/\xFF" ".env", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_source_path(c.path), c.allowed) << c.path;
  }
}

TEST(SourcePaths, ProtectedComponentIsExactAndCaseSensitive) {
  EXPECT_TRUE(is_protected_path_component(""));
  EXPECT_TRUE(is_protected_path_component(".env.x"));
  EXPECT_TRUE(is_protected_path_component(".quillmoret-prompt-"));
  EXPECT_FALSE(is_protected_path_component(".GIT"));
  EXPECT_FALSE(is_protected_path_component(".envrc"));
  EXPECT_FALSE(is_protected_path_component("git"));
}

// The same rule written with Python's unicodedata and str.casefold: NFKC, full
// default case folding, NFC, per component; ASCII names only lower-cased.
constexpr const char kPythonRule[] = R"(
import sys, unicodedata
EXACT = {"", ".", "..", ".git", ".ssh", ".aws", ".gnupg", ".env", ".quillmoret"}
def protected(n):
    return n in EXACT or n.startswith(".env.") or n.startswith(".quillmoret-prompt-")
def name_ok(raw):
    if all(b < 0x80 for b in raw):
        if not raw: return False
        if raw[:1] != b".": return True
        return not protected(raw.decode().lower())
    try: text = raw.decode("utf-8")
    except UnicodeDecodeError: return False
    c = unicodedata.normalize("NFC", unicodedata.normalize("NFKC", text).casefold())
    return not protected(c)
def path_ok(raw):
    if not raw or raw[:1] == b"/" or b"\0" in raw: return False
    return all(name_ok(n) for n in raw.split(b"/"))
for line in sys.stdin.buffer.read().split(b"\n")[:-1]:
    sys.stdout.write("1" if path_ok(bytes.fromhex(line.decode())) else "0")
)";

std::string hex_of(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(SourcePaths, AgreesWithPythonsUnicodeRules) {
  // Pieces that protected names are made of, and their look-alikes: full-width
  // forms, ligatures, the Kelvin sign, long s, dotted and dotless i, combining
  // marks, circled and mathematical letters, dot leaders and small full stops.
  const std::vector<std::string> pieces = {
      ".", "git", "env", "ssh", "aws", "gnupg", "quillmoret", "-prompt-", "/", "G", "E", "S", "a", "x", "-",
      "\xEF\xBC\x8E",          // full-width full stop
      "\xEF\xBC\xA7",          // full-width G
      "\xEF\xBD\x85",          // full-width e
      "\xEF\xAC\x81",          // fi ligature
      "\xEF\xAC\x86",          // st ligature
      "\xEF\xAC\x80",          // ff ligature
      "\xE2\x84\xAA",          // Kelvin sign
      "\xC5\xBF",              // long s
      "\xC4\xB0", "\xC4\xB1",  // dotted capital I, dotless i
      "\xCC\x87", "\xCC\x81",  // combining dot above, acute
      "\xE2\x93\x96",          // circled small g
      "\xF0\x9D\x90\xA0",      // mathematical bold small g
      "\xE2\x80\xA4",          // one dot leader
      "\xEF\xB9\x92",          // small full stop
      "\xC3\x9F", "\xE1\xBA\x9E",  // sharp s, capital sharp s
      "\xCE\xA3", "\xCF\x82",  // capital sigma, final sigma
      "\xFF",                   // not UTF-8
  };
  std::mt19937 random(20261217);
  std::vector<std::string> paths;
  std::string input;
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    const int n = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < n; ++k) path += pieces[random() % pieces.size()];
    paths.push_back(path);
    input += hex_of(path) + "\n";
  }
  CaptureSpec spec;
  spec.spawn.program = "/usr/bin/python3";
  spec.spawn.argv = {"python3", "-I", "-S", "-c", kPythonRule};
  spec.input = input;
  spec.out.keep = 1 << 20;
  const CaptureResult python = run_captured(spec);
  ASSERT_TRUE(python.ok()) << static_cast<int>(python.failure) << " " << python.error << " " << python.stderr_bytes;
  ASSERT_EQ(python.stdout_bytes.size(), paths.size()) << python.stderr_bytes;
  size_t refused = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const bool expected = python.stdout_bytes[i] == '1';
    refused += expected ? 0 : 1;
    EXPECT_EQ(is_allowed_source_path(paths[i]), expected) << hex_of(paths[i]);
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(refused, paths.size() / 10);
  EXPECT_LT(refused, paths.size() * 9 / 10);
}

}  // namespace
}  // namespace qm::cloud_bridge
