/*
 * Checks two limits of the runtime downloader: how large a release archive may be and how long
 * unpacking it may take. The size test has a release server produce bodies of zeros, at the limit
 * and beyond it, and looks at the result, the temporary folder and the server's request log. The
 * time limit takes a pair of tests: the outer one starts this program again in a mount namespace
 * where a stalling script covers /usr/bin/tar, and the inner one calls extract there. They share
 * the folder named by QM_STALL_NOTES, where the script notes its pid and signals.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/sha256.h"
#include "platform/url_session.h"
#include "runtime_launcher/runtime_downloader.h"
#include "support/runtime_release_server.h"
#include "support/scoped_env.h"

namespace qm::runtime_launcher {
namespace {

namespace fs = std::filesystem;
using Downloader = QuillmoretRuntimeDownloader;

// Hashes the zeros in pieces of at most 4 MiB, so a body of hundreds of megabytes never sits in
// memory: 10 MiB goes in as 4, 4 and 2.
std::string zeros_sha256(uint64_t size) {
  platform::Sha256 digest;
  std::vector<char> piece(4 << 20, 0);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    digest.update(piece.data(), n);
    left -= n;
  }
  return digest.hex_digest();
}

int archives_in(const std::string& folder) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().filename().string().rfind("quillmoret-runtime-", 0) == 0;
  return n;
}

TEST(DownloadLimits, TheArchiveMayBeExactly512MiB) {
  auto& server = test::shared_release_server();
  ASSERT_TRUE(server.ready());
  test::TempDir tmp("qmbig");
  test::ScopedEnv env;
  env.set("SSL_CERT_FILE", test::shared_certificates().ca());
  env.set("TMPDIR", tmp.path());
  const uint64_t limit = Downloader::kMaxArchiveBytes;
  const platform::UrlSession session;

  const QuillmoretReleaseFeed::Artifact exact{server.url("/zeros/" + std::to_string(limit)), zeros_sha256(limit)};
  auto fetched = Downloader::download(exact, session);
  ASSERT_EQ(fetched.index(), 0u) << describe(std::get<1>(fetched));
  EXPECT_EQ(fs::file_size(std::get<0>(fetched)), limit);
  struct stat st {};
  ASSERT_EQ(::stat(std::get<0>(fetched).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Removed so that the zero counts in the loop below speak of the refused downloads alone.
  fs::remove(std::get<0>(fetched));

  const std::string too_large = "The Quillmoret CLI could not be downloaded: the release archive is larger than expected.";
  // One byte more, announced by its length or only found while reading: the
  // transfer stops at the limit and nothing is left behind.
  for (const std::string& path : {"/zeros/" + std::to_string(limit + 1), "/zeros/" + std::to_string(2 * limit) + "/chunked"}) {
    // The digest is that of the exact-size body and fits neither of these answers; the expected
    // text shows that the size is what gets reported.
    auto refused = Downloader::download({server.url(path), exact.sha256}, session);
    ASSERT_EQ(refused.index(), 1u) << path;
    EXPECT_EQ(describe(std::get<1>(refused)), too_large) << path;
    EXPECT_EQ(archives_in(tmp.path()), 0) << path;
  }
  // The server saw its chunked answer cut short.
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : server.requests()) {
          if (r["path"] == "/zeros/" + std::to_string(2 * limit) + "/chunked" && r.contains("sent")) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  for (const auto& r : server.requests()) {
    if (r["path"] == "/zeros/" + std::to_string(2 * limit) + "/chunked" && r.contains("sent")) {
      EXPECT_LT(r["sent"].get<uint64_t>(), 2 * limit);
    }
  }
}

// Stands in for tar: shrugs off SIGTERM (noting it) and keeps writing into
// the folder it was given until it is killed.
const char* kStallingTar = R"SH(#!/bin/sh
echo $$ > "$QM_STALL_NOTES/pid"
trap 'echo term >> "$QM_STALL_NOTES/signals"' TERM
dir=
while [ $# -gt 0 ]; do
  if [ "$1" = "-C" ]; then dir=$2; fi
  shift
done
while :; do
  echo x >> "$dir/written"
  sleep 0.02
done
)SH";

// Run inside a private mount namespace where /usr/bin/tar is the stalling
// stand-in; the outer test below starts it.
TEST(TarTimeLimit, InsideTheNamespace) {
  const char* notes = std::getenv("QM_STALL_NOTES");
  if (notes == nullptr) GTEST_SKIP() << "started by TarTimeLimit.ATarThatOutlivesItsLimitIsKilledAndReaped";
  const std::string staging = std::string(notes) + "/stage";
  fs::create_directories(staging);
  std::ofstream(std::string(notes) + "/archive.tar.gz") << "anything";
  auto result = Downloader::extract(std::string(notes) + "/archive.tar.gz", staging, std::chrono::milliseconds(3000));
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(describe(std::get<1>(result)), "The Quillmoret CLI could not be downloaded: unpacking the release archive timed out.");
  // Asked to stop, then killed, and reaped before the folder went.
  EXPECT_EQ(test::slurp(std::string(notes) + "/signals"), "term\n");
  const pid_t pid = static_cast<pid_t>(std::stol(test::slurp(std::string(notes) + "/pid")));
  // Signal 0 sends nothing and merely asks whether the pid exists. A killed but unreaped child
  // would still exist as a zombie, so ESRCH proves the reaping too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(staging + "/.unpacked"));
  EXPECT_FALSE(fs::exists(staging + "/bin"));
}

TEST(TarTimeLimit, ATarThatOutlivesItsLimitIsKilledAndReaped) {
  if (std::getenv("QM_STALL_NOTES")) GTEST_SKIP();
  test::TempDir notes("qmstall");
  const std::string stand_in = notes.file("tar");
  std::ofstream(stand_in) << kStallingTar;
  // The bind mount shows the script with its own mode, so the owner needs execute permission here.
  fs::permissions(stand_in, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  auto probe = test::run_program_once({"/usr/bin/unshare", "-m", "/bin/true"}, {"PATH=/usr/bin:/bin"});
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // In sh -c the word after the script becomes $0, so stand_in is $1 and self is $2. The mount is
  // made inside the new namespace and ends with it, and exec makes the inner test's exit status
  // the one returned here.
  auto run = test::run_program_once(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$1\" /usr/bin/tar && exec \"$2\" --gtest_filter=TarTimeLimit.InsideTheNamespace",
       "sh", stand_in, self},
      {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "QM_STALL_NOTES=" + notes.path()}, "", std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A skipped test also exits with 0, so the status alone would not show that the inner test ran;
  // a skip prints a count of 0 here.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace qm::runtime_launcher
