/*
 * Runs the release downloader against a local HTTPS server and compares each outcome with one line
 * of text. The fixture points the downloader at that server, at a test certificate authority and
 * at a private temporary folder through environment variables; a test then changes one of them, or
 * what the server answers, and calls fetchFeed or stage. The server is shared, so answers and
 * redirects put there can outlast a test, while the folders belong to the fixture. A last test
 * checks the form of generated UUIDs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/sha256.h"
#include "platform/url_session.h"
#include "platform/uuid.h"
#include "runtime_launcher/runtime_downloader.h"
#include "support/runtime_release_server.h"
#include "support/scoped_env.h"

namespace qm::runtime_launcher {
namespace {

namespace fs = std::filesystem;
using Downloader = QuillmoretRuntimeDownloader;

// What a failure is, in one comparable line.
std::string what(const RuntimeFailure& failure) {
  // The runtime's own errors are compared by their full message. Session failures are reduced to
  // domain and code, as in "session NSURLErrorDomain -1007", which keeps their longer description
  // out of the comparison.
  if (const auto* error = std::get_if<QuillmoretRuntimeError>(&failure)) return error->errorDescription();
  if (const auto* session = std::get_if<SessionFailure>(&failure)) {
    return "session " + session->domain + " " + std::to_string(session->code);
  }
  if (std::holds_alternative<TextFailure>(failure)) return "decoder: " + describe(failure);
  return "posix: " + describe(failure);
}
template <typename T>
std::string what(const RuntimeResult<T>& result) {
  // Index 0 holds the value and index 1 the failure, so a success of whatever type reads "ok".
  return result.index() == 0 ? "ok" : what(std::get<1>(result));
}

const std::string kNotConfigured = "The Quillmoret CLI could not be downloaded: the release host is not configured.";
const std::string kUnpackFailed = "The Quillmoret CLI could not be downloaded: the release archive could not be unpacked.";

class DownloaderTest : public ::testing::Test {
 protected:
  // The variables are set before a test's first request, and tests may change them between calls
  // on the same session. SSL_CERT_FILE makes the server's certificate acceptable, and TMPDIR keeps
  // other programs' files out of the leftovers count.
  void SetUp() override {
    ASSERT_TRUE(server_->ready());
    env_.set("QUILLMORET_RUNTIME_RELEASE_ORIGIN", server_->origin());
    env_.set("SSL_CERT_FILE", certificates_->ca());
    env_.set("TMPDIR", tmp_.path());
    fs::create_directories(staging());
  }

  std::string staging() const { return work_.file("stage"); }
  // Archives left in the temporary folder.
  int leftovers() const {
    int n = 0;
    // rfind with position 0 matches only at the start of the name, and the comparison adds 1 or 0.
    for (const auto& entry : fs::directory_iterator(tmp_.path())) n += entry.path().filename().string().rfind("quillmoret-runtime-", 0) == 0;
    return n;
  }
  // Serves an archive of `members` at `path` and gives the feed naming it.
  QuillmoretReleaseFeed serve_release(const std::string& path, const std::vector<test::ArchiveMember>& members,
                                      std::string sha = "") {
    const std::string archive = work_.file("archive.tar.gz");
    // The local file is overwritten by each call. That does no harm, because its bytes are read
    // back and handed to the server before the next one is packed.
    const std::string digest = test::pack_archive(archive, members);
    std::ifstream in(archive, std::ios::binary);
    server_->put(path, std::string(std::istreambuf_iterator<char>(in), {}));
    QuillmoretReleaseFeed feed;
    feed.version = "1.2.3";
    feed.commit = "0123abc";
    // The feed names this one target. An empty sha means the archive's true digest; a given one
    // lets a test publish a wrong checksum.
    feed.artifacts[kTargetTriple] = {server_->url(path), sha.empty() ? digest : sha};
    return feed;
  }

  const test::TestCertificates* certificates_ = &test::shared_certificates();
  test::RuntimeReleaseServer* server_ = &test::shared_release_server();
  test::ScopedEnv env_;
  test::TempDir tmp_{"qmtmp"};
  test::TempDir work_{"qmdl"};
  platform::UrlSession session_;
};

TEST_F(DownloaderTest, WithoutAReleaseHostNothingIsSent) {
  const int before = static_cast<int>(server_->requests().size());
  // Each origin breaks one rule: empty, plain http, no scheme, no host, a path, a user, port 0, a
  // port above 65535, a port with a letter, and a scheme in capitals. All must read as if no host
  // were configured.
  for (const char* origin : {"", "http://localhost", "localhost", "https://", "https://localhost/agent",
                             "https://user@localhost", "https://localhost:0", "https://localhost:99999",
                             "https://localhost:12a", "HTTPS://localhost"}) {
    env_.set("QUILLMORET_RUNTIME_RELEASE_ORIGIN", origin);
    EXPECT_EQ(what(Downloader::fetchFeed(session_)), kNotConfigured) << origin;
  }
  env_.unset("QUILLMORET_RUNTIME_RELEASE_ORIGIN");
  EXPECT_EQ(what(Downloader::fetchFeed(session_)), kNotConfigured);
  // An unchanged request count shows that the origins were turned down before anything reached the
  // server.
  EXPECT_EQ(static_cast<int>(server_->requests().size()), before);
}

TEST_F(DownloaderTest, FeedAnswers) {
  const std::string sha(64, 'a');
  const std::string good = test::feed_json(server_->url("/a.tar.gz"), sha);
  // Body and status are both set on every call, so a 404 from one check does not carry over into
  // the next.
  auto fetch = [&](const std::string& body, int status = 200) {
    server_->put("/agent/latest.json", body);
    server_->status("/agent/latest.json", status);
    return what(Downloader::fetchFeed(session_));
  };
  EXPECT_EQ(fetch(good), "ok");
  EXPECT_EQ(fetch(good, 203), "ok");
  // An empty 204 passes the status check and fails in decoding.
  EXPECT_EQ(fetch("", 204).rfind("decoder: ", 0), 0u);
  EXPECT_EQ(fetch(good, 404), "The Quillmoret CLI could not be downloaded: the release feed is unavailable.");
  EXPECT_EQ(fetch(good, 500), "The Quillmoret CLI could not be downloaded: the release feed is unavailable.");
  // The body limit is 65536 bytes: padding after the object is still JSON.
  EXPECT_EQ(fetch(good + std::string(65536 - good.size(), ' ')), "ok");
  // One byte more than the limit, with the same valid JSON in front, so only the length can be the
  // cause.
  EXPECT_EQ(fetch(good + std::string(65537 - good.size(), ' ')), "The Quillmoret release information could not be read.");
  // The artifact must be on the release host (the port does not count).
  EXPECT_EQ(fetch(test::feed_json("https://elsewhere.invalid:" + server_->port() + "/a.tar.gz", sha)),
            "The Quillmoret release information could not be read.");

  const auto requests = server_->requests();
  // Searching from the end finds the newest record that has headers; not every record needs to
  // have them. The result is used without a check, so a request must have been made before.
  const auto& last = *std::find_if(requests.rbegin(), requests.rend(), [](const Json& r) { return r.contains("headers"); });
  EXPECT_EQ(last["path"], "/agent/latest.json");
  EXPECT_EQ(last["headers"]["User-Agent"], "Quillmoret.dev");
  EXPECT_EQ(last["headers"]["Accept"], "application/json");
}

TEST_F(DownloaderTest, RedirectsAreFollowedUpToSixteen) {
  const std::string feed = test::feed_json(server_->url("/a.tar.gz"), std::string(64, 'b'));
  server_->put("/hops/feed.json", feed);
  auto chain = [&](int hops) {
    // latest.json -> /hops/1 -> ... -> /hops/<hops-1> -> /hops/feed.json
    for (int i = 0; i < hops; ++i) {
      // A longer chain rewrites the links of a shorter one. After chain(16), /hops/15 leads to
      // feed.json; chain(17) turns it towards /hops/16, and that one leads to feed.json.
      const std::string from = i == 0 ? "/agent/latest.json" : "/hops/" + std::to_string(i);
      const std::string to = i + 1 == hops ? "/hops/feed.json" : "/hops/" + std::to_string(i + 1);
      server_->redirect(from, i % 2 ? server_->url(to) : to);  // absolute and relative locations
    }
    return what(Downloader::fetchFeed(session_));
  };
  EXPECT_EQ(chain(1), "ok");
  EXPECT_EQ(chain(16), "ok");
  // The seventeenth redirect ends the fetch with a session failure, not with the message for an
  // unavailable feed.
  EXPECT_EQ(chain(17), "session NSURLErrorDomain -1007");
  // Never down to plain http.
  server_->redirect("/agent/latest.json", "http://localhost:" + server_->port() + "/hops/feed.json");
  EXPECT_EQ(what(Downloader::fetchFeed(session_)), "session NSURLErrorDomain -1022");
  // The server is shared, so this redirect would go on answering for latest.json in tests that run
  // later.
  fs::remove(server_->files() + "/agent/latest.json.redirect");
}

TEST_F(DownloaderTest, TheServersChainAndNameAreChecked) {
  // The artifact's URL uses the address too, since it must be on the same host as the origin set
  // below.
  server_->put("/agent/latest.json", test::feed_json(server_->url("/a.tar.gz", "127.0.0.1"), std::string(64, 'c')));
  // An address is matched against the certificate's addresses.
  env_.set("QUILLMORET_RUNTIME_RELEASE_ORIGIN", server_->origin("127.0.0.1"));
  EXPECT_EQ(what(Downloader::fetchFeed(session_)), "ok");

  env_.set("QUILLMORET_RUNTIME_RELEASE_ORIGIN", server_->origin());
  // The server keeps its certificate and only the trusted authority changes, so the failure comes
  // from the chain and not from the name.
  env_.set("SSL_CERT_FILE", certificates_->stranger_ca());
  auto unknown_ca = Downloader::fetchFeed(session_);
  EXPECT_EQ(what(unknown_ca), "session NSURLErrorDomain -1202");
  EXPECT_NE(describe(std::get<1>(unknown_ca)).find("\u201clocalhost\u201d"), std::string::npos);

  // The right authority is put back first, which leaves the host name as the only thing that can
  // fail for the second server.
  env_.set("SSL_CERT_FILE", certificates_->ca());
  test::RuntimeReleaseServer other_host(*certificates_, "elsewhere");
  ASSERT_TRUE(other_host.ready());
  other_host.put("/agent/latest.json", test::feed_json(other_host.url("/a.tar.gz"), std::string(64, 'c')));
  env_.set("QUILLMORET_RUNTIME_RELEASE_ORIGIN", other_host.origin());
  EXPECT_EQ(what(Downloader::fetchFeed(session_)), "session NSURLErrorDomain -1202");
  // The connection is refused before a request is sent, so the other server never sees the feed's
  // path.
  EXPECT_EQ(other_host.count("/agent/latest.json"), 0);
}

TEST_F(DownloaderTest, StageLeavesTwoExecutablesAndTheirManifest) {
  auto feed = serve_release("/releases/good.tar.gz", test::release_programs("good"));
  // The archive is fetched through a redirect.
  server_->redirect("/releases/moved.tar.gz", "/releases/good.tar.gz");
  // Only the URL is replaced. The checksum stays that of good.tar.gz, which is what the redirect
  // finally delivers.
  feed.artifacts[kTargetTriple].url = server_->url("/releases/moved.tar.gz");
  auto staged = Downloader::stage(feed, staging(), session_);
  ASSERT_EQ(what(staged), "ok");
  const auto& manifest = std::get<0>(staged);
  EXPECT_EQ(manifest.schemaVersion, 2);
  EXPECT_EQ(manifest.version, "1.2.3");
  EXPECT_EQ(manifest.commit, "0123abc");
  EXPECT_EQ(manifest.target, "x86_64-apple-darwin");
  ASSERT_EQ(manifest.files.size(), 2u);
  // The programs are made again from the same label and must equal those packed above, as sizes
  // and digests are taken from this second copy. The archive holds them at its root, and stage
  // puts them under bin.
  for (const auto& member : test::release_programs("good")) {
    const std::string relative = "bin/" + member.name;
    struct stat st {};
    // lstat does not follow a link, so the mode checked is that of the entry itself.
    ASSERT_EQ(::lstat((staging() + "/" + relative).c_str(), &st), 0) << relative;
    // The mask also covers the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(manifest.files.at(relative).size, static_cast<int64_t>(member.contents.size()));
    EXPECT_EQ(manifest.files.at(relative).sha256, platform::sha256_hex(member.contents));
  }
  EXPECT_FALSE(fs::exists(staging() + "/.unpacked"));
  EXPECT_EQ(leftovers(), 0);
  const auto requests = server_->requests();
  // The newest request is the one for the redirect's target, which shows that the User-Agent is
  // sent again after the redirect.
  const auto& last = *std::find_if(requests.rbegin(), requests.rend(), [](const Json& r) { return r.contains("headers"); });
  EXPECT_EQ(last["path"], "/releases/good.tar.gz");
  EXPECT_EQ(last["headers"]["User-Agent"], "Quillmoret.dev");
}

TEST_F(DownloaderTest, StageFailuresLeaveNoArchiveAndNoUnpackingFolder) {
  auto programs = test::release_programs("x");
  struct Case {
    std::string label;
    std::vector<test::ArchiveMember> members;
    std::string sha;  // empty: the archive's own
    std::string expected;
  };
  // Each case fails at a different point: a well-formed but wrong digest, programs one folder too
  // deep, one program absent, and a link in place of a program. The link unpacks without trouble
  // and is caught only when the files are verified, hence its different message.
  const std::vector<Case> cases = {
      {"checksum", programs, std::string(64, 'e'),
       "The Quillmoret CLI could not be downloaded: the download does not match its published checksum."},
      {"under bin", {{"bin/quillmoret", "a"}, {"bin/quillmoret-code-mode-host", "b"}}, "", kUnpackFailed},
      {"missing member", {programs[0]}, "", kUnpackFailed},
      {"symbolic link", {{"quillmoret", "/bin/sh", true}, programs[1]}, "",
       "The downloaded Quillmoret CLI could not be verified: bin/quillmoret."},
  };
  for (const auto& c : cases) {
    // A new staging folder for every case keeps files of one failure from influencing the next.
    fs::remove_all(staging());
    fs::create_directories(staging());
    // The position in the list gives each case its own path, from /releases/0.tar.gz to
    // /releases/3.tar.gz.
    auto feed = serve_release("/releases/" + std::to_string(&c - cases.data()) + ".tar.gz", c.members, c.sha);
    EXPECT_EQ(what(Downloader::stage(feed, staging(), session_)), c.expected) << c.label;
    EXPECT_FALSE(fs::exists(staging() + "/.unpacked")) << c.label;
    EXPECT_EQ(leftovers(), 0) << c.label;
  }

  // Bytes that are no archive, with the right checksum.
  server_->put("/releases/garbage.tar.gz", "not gzip at all");
  QuillmoretReleaseFeed feed;
  feed.version = "1";
  feed.commit = "c";
  feed.artifacts[kTargetTriple] = {server_->url("/releases/garbage.tar.gz"), platform::sha256_hex("not gzip at all")};
  // The checksum matches these bytes, so the failure must come from unpacking.
  EXPECT_EQ(what(Downloader::stage(feed, staging(), session_)), kUnpackFailed);
  feed.artifacts[kTargetTriple].url = server_->url("/releases/absent.tar.gz");
  EXPECT_EQ(what(Downloader::stage(feed, staging(), session_)),
            "The Quillmoret CLI could not be downloaded: the release archive is unavailable.");
  EXPECT_EQ(leftovers(), 0);
  feed.artifacts.clear();
  // The feed is not empty but names another target only, so stage must look for its own triple and
  // not take whatever artifact there is.
  feed.artifacts["aarch64-apple-darwin"] = {server_->url("/releases/garbage.tar.gz"), std::string(64, 'a')};
  EXPECT_EQ(what(Downloader::stage(feed, staging(), session_)),
            "This release does not publish an Quillmoret CLI for x86_64-apple-darwin.");
}

TEST(UuidText, UpperCaseVersionFour) {
  const std::string a = platform::new_uuid_string(), b = platform::new_uuid_string();
  EXPECT_NE(a, b);
  // 32 hexadecimal digits and four hyphens. The assertion stops the test before the index 14 below
  // could run past a shorter text.
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      // Lower-case a to f fails here, which is how the upper-case form is enforced.
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
  // Index 14 is the first digit of the third group, where a UUID carries its version.
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace qm::runtime_launcher
