/*
 * Checks the two JSON decoders behind the launcher, for the release feed and for the runtime
 * manifest, together with the manifest's written bytes, the error texts and the SHA-256 helper.
 * Small builders splice raw strings into JSON, so a table row can be malformed on purpose. Each
 * outcome is folded into a short string that keeps two kinds of failure apart: JSON that cannot be
 * read into the expected shape ("decoder"), and JSON that reads well but breaks a rule of the
 * release (a case of the runtime error).
 */
#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "runtime_launcher/release_feed.h"
#include "runtime_launcher/runtime_manifest.h"

namespace qm::runtime_launcher {
namespace {

// A well-formed checksum is 64 lowercase hex digits. The tables below vary it to 63 and 65 digits
// and to uppercase, and those rows are refused.
const std::string kSum(64, 'a');
// Given to the decoder as the host that the artifact's URL must name. Names under .invalid are
// reserved and do not resolve, so the rows cannot reach a real server.
const std::string kHost = "releases.example.invalid";

using Error = QuillmoretRuntimeError;

// The artifacts argument is raw JSON and goes in unquoted; the other values go between quotes
// without escaping. Callers must pass text that is already valid inside a JSON string, unless the
// row is meant to break the document.
std::string feed_with(const std::string& artifacts, const std::string& version = "1.2.3",
                      const std::string& commit = "abc", const std::string& channel = "stable") {
  return R"({"version":")" + version + R"(","channel":")" + channel + R"(","commit":")" + commit +
         R"(","artifacts":)" + artifacts + "}";
}
// The URL is not escaped here either, so a row can hand over `https:\/\/` and have the decoder see
// the JSON escape `\/`, which stands for a plain slash.
std::string artifact(const std::string& url, const std::string& sha = kSum) {
  return R"({"url":")" + url + R"(","sha256":")" + sha + R"("})";
}
const std::string kGoodUrl = "https://releases.example.invalid/agent/quillmoret-1.2.3.tar.gz";

// The case of a failure, or "ok", or "decoder" for the JSON layer's own.
std::string outcome_of(const RuntimeResult<QuillmoretReleaseFeed>& result) {
  // A result is a variant: index 0 holds the decoded value and index 1 the failure, which is a
  // variant itself.
  if (result.index() == 0) return "ok";
  const auto& failure = std::get<1>(result);
  if (const auto* error = std::get_if<Error>(&failure)) {
    // The payload is appended for an unsupported architecture so that the rows also check which
    // target the error names.
    return error->errorCase() == Error::Case::invalidManifest          ? "invalidManifest"
           : error->errorCase() == Error::Case::unsupportedArchitecture ? "unsupportedArchitecture:" + error->payload()
                                                                        : "other";
  }
  // Reached by elimination: whatever failure is not a runtime error counts as the JSON layer's.
  return "decoder";
}

TEST(ReleaseFeed, DecoderTable) {
  const std::string target = R"("x86_64-apple-darwin":)";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {feed_with("{" + target + artifact(kGoodUrl) + "}"), "ok"},
      {feed_with("{" + target + artifact(kGoodUrl) + "}", "1.2.3", "abc", ""), "ok"},
      {feed_with("{" + target + artifact("https:\\/\\/releases.example.invalid\\/a.tgz") + "}"), "ok"},
      {feed_with("{" + target + artifact("https://releases.example.invalid:8443/a.tgz") + "}"), "ok"},
      {feed_with(R"({"aarch64-apple-darwin":)" + artifact(kGoodUrl) + "}"),
       "unsupportedArchitecture:x86_64-apple-darwin"},
      {feed_with("{}"), "unsupportedArchitecture:x86_64-apple-darwin"},
      {feed_with("{" + target + artifact(kGoodUrl) + "}", ""), "invalidManifest"},
      {feed_with("{" + target + artifact(kGoodUrl) + "}", "1", ""), "invalidManifest"},
      {feed_with("{" + target + artifact(kGoodUrl, std::string(64, 'A')) + "}"), "invalidManifest"},
      {feed_with("{" + target + artifact(kGoodUrl, std::string(63, 'a')) + "}"), "invalidManifest"},
      {feed_with("{" + target + artifact(kGoodUrl, std::string(65, 'a')) + "}"), "invalidManifest"},
      {feed_with("{" + target + artifact("http://releases.example.invalid/a.tgz") + "}"), "invalidManifest"},
      {feed_with("{" + target + artifact("HTTPS://releases.example.invalid/a.tgz") + "}"), "invalidManifest"},
      {feed_with("{" + target + artifact("https://other.example.invalid/a.tgz") + "}"), "invalidManifest"},
      {feed_with("{" + target + artifact("https://Releases.example.invalid/a.tgz") + "}"), "invalidManifest"},
      {feed_with("{" + target + artifact("file:///releases.example.invalid/a.tgz") + "}"), "invalidManifest"},
      // Other targets are decoded but not checked, except that a url must be a URL.
      {feed_with("{" + target + artifact(kGoodUrl) + R"(,"x86_64-pc-linux":)" + artifact("ftp://x/y", "") + "}"), "ok"},
      {feed_with("{" + target + artifact(kGoodUrl) + R"(,"x86_64-pc-linux":)" + artifact("not a url") + "}"), "decoder"},
      {feed_with("{" + target + artifact("not a url") + "}"), "decoder"},
      {R"({"version":"1","channel":"c","artifacts":{}})", "decoder"},
      {R"({"version":1,"channel":"c","commit":"x","artifacts":{}})", "decoder"},
      {R"({"version":"1","channel":"c","commit":"x","artifacts":[]})", "decoder"},
      {"[]", "decoder"},
      {"{", "decoder"},
      {feed_with("{" + target + artifact(kGoodUrl) + "}") + " trailing", "decoder"},
      {R"({"version":"1","version":"2","channel":"c","commit":"x","artifacts":{}})", "decoder"},
  };
  // The document itself is streamed into the message, since the rows have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of(QuillmoretReleaseFeed::decode(c.bytes, kHost)), c.expected) << c.bytes;
  }
  // The second target has an ftp URL and an empty checksum, yet it is kept: two artifacts are
  // stored, and artifact() picks the one for this platform's target. If decoding failed, std::get
  // would throw and fail the test.
  auto feed = std::get<0>(QuillmoretReleaseFeed::decode(
      feed_with("{" + target + artifact(kGoodUrl) + R"(,"other":)" + artifact("ftp://x/y", "") + "}"), kHost));
  EXPECT_EQ(feed.artifacts.size(), 2u);
  EXPECT_EQ(feed.artifact(), (QuillmoretReleaseFeed::Artifact{kGoodUrl, kSum}));
  EXPECT_EQ(feed.channel, "stable");
}

// The extra text lands directly after the files value, so it must bring its own leading comma.
// Version and commit are fixed here, which is why rows that need them empty or missing spell out
// the whole document.
std::string manifest_with(const std::string& files, int schema = 2, const std::string& target = "x86_64-apple-darwin",
                          const std::string& extra = "") {
  return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"version":"1.2.3","commit":"abc","target":")" +
         target + R"(","files":)" + files + extra + "}";
}
std::string record(int64_t size, const std::string& sha = kSum) {
  return R"({"sha256":")" + sha + R"(","size":)" + std::to_string(size) + "}";
}

TEST(RuntimeManifest, DecoderTable) {
  // The second path is written with `\/`, so the accepted rows also prove that keys are unescaped
  // before they are compared with the required file names.
  const std::string both = R"({"bin/quillmoret":)" + record(10) + R"(,"bin\/quillmoret-code-mode-host":)" + record(5) + "}";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Same folding as for the feed, without payloads, because the rows only tell the cases apart.
  auto outcome = [](const RuntimeResult<QuillmoretRuntimeManifest>& r) -> std::string {
    if (r.index() == 0) return "ok";
    const auto* error = std::get_if<Error>(&std::get<1>(r));
    return error ? (error->errorCase() == Error::Case::invalidManifest ? "invalidManifest" : "other") : "decoder";
  };
  // Schema 2 is accepted while 1 and 3 are refused, and the files must be exactly the two
  // programs: one is too few and a third is too many. A size of 0 breaks a rule, whereas a
  // schemaVersion of "2" or 2.5 already fails in the JSON layer. Unknown top-level members are
  // ignored.
  const Case cases[] = {
      {manifest_with(both), "ok"},
      {manifest_with(both, 2, "x86_64-apple-darwin", R"(,"extra":{"x":1})"), "ok"},
      {manifest_with(both, 1), "invalidManifest"},
      {manifest_with(both, 3), "invalidManifest"},
      {manifest_with(both, 2, "aarch64-apple-darwin"), "invalidManifest"},
      {manifest_with(R"({"bin/quillmoret":)" + record(10) + "}"), "invalidManifest"},
      {manifest_with(R"({"bin/quillmoret":)" + record(10) + R"(,"bin/quillmoret-code-mode-host":)" + record(5) +
                     R"(,"bin/third":)" + record(1) + "}"),
       "invalidManifest"},
      {manifest_with(R"({"bin/quillmoret":)" + record(0) + R"(,"bin/quillmoret-code-mode-host":)" + record(5) + "}"),
       "invalidManifest"},
      {manifest_with(R"({"bin/quillmoret":)" + record(1, std::string(64, 'F')) +
                     R"(,"bin/quillmoret-code-mode-host":)" + record(5) + "}"),
       "invalidManifest"},
      {R"({"schemaVersion":2,"version":"","commit":"a","target":"x86_64-apple-darwin","files":)" + both + "}",
       "invalidManifest"},
      {R"({"schemaVersion":2,"version":"1","commit":"","target":"x86_64-apple-darwin","files":)" + both + "}",
       "invalidManifest"},
      {R"({"schemaVersion":"2","version":"1","commit":"a","target":"x86_64-apple-darwin","files":)" + both + "}",
       "decoder"},
      {R"({"schemaVersion":2.5,"version":"1","commit":"a","target":"x86_64-apple-darwin","files":)" + both + "}",
       "decoder"},
      {R"({"schemaVersion":2,"version":"1","commit":"a","files":)" + both + "}", "decoder"},
      {manifest_with(R"({"bin/quillmoret":{"sha256":")" + kSum + R"("},"bin/quillmoret-code-mode-host":)" + record(5) + "}"),
       "decoder"},
      {"not json", "decoder"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(QuillmoretRuntimeManifest::decode(c.bytes)), c.expected) << c.bytes;
}

// The written form is fixed: keys sorted, no spaces, and slashes escaped as `\/`. The schema and
// target are not set here, so the expected text also pins their defaults.
TEST(RuntimeManifest, WrittenFormByteForByteAndBack) {
  QuillmoretRuntimeManifest manifest;
  manifest.version = "1.2.3+build/7";
  manifest.commit = "0123abc";
  // Added in the reverse of the expected order, so the output shows sorting and not insertion
  // order.
  manifest.files["bin/quillmoret-code-mode-host"] = {std::string(64, 'b'), 5};
  // Larger than 4294967295, so a size squeezed through 32 bits on either way would not survive the
  // comparison.
  manifest.files["bin/quillmoret"] = {std::string(64, 'a'), 9000000000};
  const std::string written = manifest.encode();
  EXPECT_EQ(written, R"({"commit":"0123abc","files":{"bin\/quillmoret":{"sha256":")" + std::string(64, 'a') +
                         R"(","size":9000000000},"bin\/quillmoret-code-mode-host":{"sha256":")" + std::string(64, 'b') +
                         R"(","size":5}},"schemaVersion":2,"target":"x86_64-apple-darwin","version":"1.2.3+build\/7"})");
  // Reading the text back must undo the slash escapes in the version as well as in the file names.
  auto decoded = QuillmoretRuntimeManifest::decode(written);
  ASSERT_EQ(decoded.index(), 0u);
  EXPECT_EQ(std::get<0>(decoded), manifest);
  EXPECT_EQ(QuillmoretRuntimeManifest::requiredFiles(),
            (std::set<std::string>{"bin/quillmoret", "bin/quillmoret-code-mode-host"}));
}

// These texts reach the user, and the launcher and store tests compare them whole. The payload is
// set into the sentence and followed by a full stop.
TEST(RuntimeError, Descriptions) {
  EXPECT_EQ(Error::invalidPayload("bin/quillmoret").errorDescription(),
            "The downloaded Quillmoret CLI could not be verified: bin/quillmoret.");
  EXPECT_EQ(Error::unsupportedArchitecture(kTargetTriple).errorDescription(),
            "This release does not publish an Quillmoret CLI for x86_64-apple-darwin.");
  EXPECT_EQ(Error::downloadFailed("timed out").errorDescription(), "The Quillmoret CLI could not be downloaded: timed out.");
  EXPECT_EQ(Error::invalidManifest().errorDescription(), "The Quillmoret release information could not be read.");
  EXPECT_EQ(Error::runtimeInUse().errorDescription(),
            "The Quillmoret CLI is in use. Close its running sessions and try again.");
  EXPECT_EQ(Error::notInstalled().errorDescription(),
            "The Quillmoret CLI is not installed yet. Open Quillmoret.dev to finish downloading it, or run "
            "`brew install brellwick/tap/quillmoret`.");
  // A system failure is passed on as its bare message, with no sentence around it and no full
  // stop.
  EXPECT_EQ(describe(RuntimeFailure(PosixFailure{2, "No such file or directory"})), "No such file or directory");
}

TEST(PlatformSha256, KnownDigests) {
  EXPECT_EQ(platform::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding 1 byte and then 2 must give the digest of "abc" in one go: the split between updates
  // may not matter.
  platform::Sha256 pieces;
  pieces.update("a", 1);
  pieces.update("bc", 2);
  EXPECT_EQ(pieces.hex_digest(), platform::sha256_hex("abc"));
}

}  // namespace
}  // namespace qm::runtime_launcher
