// A prepare of a 200 MB release into an empty runtime store, from a loopback
// HTTPS release host, against a shell script that runs curl, sha256sum and
// tar on the same archive; both in one run, with the ratio (goal: at most
// 1.1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/encoding.h"
#include "platform/url_session.h"
#include "runtime_launcher/runtime_downloader.h"
#include "runtime_launcher/runtime_installation.h"
#include "runtime_launcher/runtime_store.h"
#include "support/fake_daemon.h"
#include "support/runtime_release_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; the five
// rounds here give index 2, the true middle.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// set -e stops at the first failing step, so a bad download or digest shows as a non-zero status.
// The echo builds the "digest, two spaces, path" line that sha256sum -c expects. Both programs are
// named to tar, so it unpacks nothing else.
const char* kPeerScript = R"SH(set -e
curl -fsS --proto =https --cacert "$CA" -o "$WORK/release.tar.gz" "$URL"
echo "$SHA  $WORK/release.tar.gz" | sha256sum -c --status
mkdir "$WORK/unpacked"
tar -xzf "$WORK/release.tar.gz" -C "$WORK/unpacked" --no-same-owner quillmoret quillmoret-code-mode-host
)SH";

}  // namespace

int main() {
  using namespace qm::runtime_launcher;
  auto& host = qm::test::shared_release_server();
  if (!host.ready()) {
    std::fprintf(stderr, "the release host did not start\n");
    return 1;
  }
  qm::test::TempDir work("qmbenchprep");
  std::vector<qm::test::ArchiveMember> members = qm::test::release_programs("bench");
  {
    // Random bytes do not compress: the archive is about 200 MB.
    std::string& big = members[1].contents;
    // 200,000,000 bytes, in decimal megabytes like the size printed below, which is divided by
    // 1e6.
    big.resize(200 * 1000 * 1000);
    qm::secure_random_bytes(big.data(), big.size());
  }
  const std::string archive = work.file("big.tar.gz");
  // One digest serves both sides: it goes into the feed for prepare and into SHA for the script,
  // so each checks the same archive.
  const std::string sha = qm::test::pack_archive(archive, members);
  // Frees the 200 MB of contents before anything is timed.
  members.clear();
  // A rename cannot cross file systems and would throw, so the work folder and the host's folder
  // must share one.
  fs::rename(archive, host.files() + "/big.tar.gz");
  const std::string url = host.url("/big.tar.gz");
  host.put("/agent/latest.json", qm::test::feed_json(url, sha));
  std::printf("archive: %.1f MB\n", static_cast<double>(fs::file_size(host.files() + "/big.tar.gz")) / 1e6);

  ::setenv("QUILLMORET_RUNTIME_RELEASE_ORIGIN", host.origin().c_str(), 1);
  ::setenv("SSL_CERT_FILE", qm::test::shared_certificates().ca().c_str(), 1);
  ::setenv("TMPDIR", work.path().c_str(), 1);
  // Created after the variables above are set, and used for the feed and the archive in all
  // rounds.
  const qm::platform::UrlSession session;
  constexpr int kRounds = 5;
  std::vector<double> ours, peer;
  for (int round = 0; round < kRounds; ++round) {
    // Each round gets its own root, so prepare never finds a runtime left by an earlier round.
    const std::string root = work.file("store-" + std::to_string(round));
    auto start = Clock::now();
    auto feed = QuillmoretRuntimeDownloader::fetchFeed(session);
    // Index 1 holds the error. Only past this check may the feed be read with std::get<0>, which
    // would throw otherwise.
    if (feed.index() == 1) {
      std::fprintf(stderr, "fetchFeed failed: %s\n", describe(std::get<1>(feed)).c_str());
      return 1;
    }
    auto prepared = QuillmoretRuntimeStore::prepare(std::get<0>(feed), root, std::chrono::system_clock::now(), session);
    // The clock is read before the result is checked. A failed prepare ends the program, so its
    // time never reaches the median.
    ours.push_back(ms_since(start));
    if (prepared.index() == 1) {
      std::fprintf(stderr, "prepare failed: %s\n", describe(std::get<1>(prepared)).c_str());
      return 1;
    }
    // Removed outside the timed span, so that clean-up costs neither side anything and the disk
    // does not fill with one unpacked release per round.
    fs::remove_all(root);

    const std::string dir = work.file("peer-" + std::to_string(round));
    fs::create_directories(dir);
    start = Clock::now();
    // The script sees only the variables listed here, and its URL and digest are those published
    // in the feed.
    auto run = qm::test::run_program_once({"/bin/sh", "-c", kPeerScript},
                                          {"PATH=/usr/bin:/bin", "CA=" + qm::test::shared_certificates().ca(),
                                           "WORK=" + dir, "URL=" + url, "SHA=" + sha},
                                          "", std::chrono::seconds(300));
    peer.push_back(ms_since(start));
    if (run.status != 0) {
      std::fprintf(stderr, "the peer script failed: %s\n", run.err.c_str());
      return 1;
    }
    fs::remove_all(dir);
  }
  // The median keeps one slow round from deciding the result. For example, 1100 ms against 1000 ms
  // prints a ratio of 1.100, just within the goal.
  const double ours_ms = median(ours), peer_ms = median(peer);
  std::printf("fetchFeed + prepare:                  %8.1f ms (median of %d)\n", ours_ms, kRounds);
  std::printf("sh: curl + sha256sum + tar:           %8.1f ms (median of %d)\n", peer_ms, kRounds);
  std::printf("ratio: %.3f (goal <= 1.1)\n", ours_ms / peer_ms);
  return 0;
}
