// The pinned browser runtime's installation of a 200 MB archive, in one run:
// - the in-program SHA-256 of the archive against sha256sum of the same file
//   (goal: at least as fast, ratio <= 1.0);
// - a whole "browser.runtime.install" through a daemon from a loopback HTTPS
//   server against a shell script running the same curl, sha256sum and unzip
//   (goal: ratio <= 1.1).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/encoding.h"
#include "base/scoped_fd.h"
#include "browser_runtime/runtime.h"
#include "file_timing.h"
#include "support/runtime_release_server.h"
#include "support/test_client.h"

namespace {

namespace fs = std::filesystem;
using qm::test::ProgramRun;
using qm::test::run_program_once;

const std::string kArchivePath = "/chrome-for-testing-public/156.0.8078.47/linux64/chrome-linux64.zip";

// A zip of a browser script that reports the pinned version and 200 MB of
// random bytes beside it (random bytes do not compress).
std::string build_archive(const std::string& dir) {
  const std::string tree = dir + "/tree/chrome-linux64";
  fs::create_directories(tree);
  {
    std::ofstream script(tree + "/chrome");
    script << "#!/bin/sh\necho 'Chromium 156.0.8078.47'\n";
  }
  fs::permissions(tree + "/chrome", fs::perms::owner_all);
  std::ofstream out(tree + "/payload.bin", std::ios::binary);
  // One block of 1 MiB is refilled and written 200 times, so the payload is 200 * 1,048,576 =
  // 209,715,200 bytes while only 1 MiB is held in memory.
  std::vector<char> block(1 << 20);
  for (int i = 0; i < 200; ++i) {
    qm::secure_random_bytes(block.data(), block.size());
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Closing flushes the stream's buffer; zip runs while `out` is still in scope and could
  // otherwise read a short payload.
  out.close();
  const std::string archive = dir + "/archive.zip";
  // The two paths travel as $1 and $2, so the shell never parses them as code. The cd makes the
  // archive's entries start at chrome-linux64/ instead of carrying the temporary directory's path.
  ProgramRun zip = run_program_once({"/bin/sh", "-c", "cd \"$1\" && /usr/bin/zip -qrX \"$2\" .", "sh", dir + "/tree", archive},
                                    {"PATH=/usr/bin:/bin"}, "", std::chrono::minutes(10));
  fs::remove_all(dir + "/tree");
  return zip.status == 0 ? archive : std::string();
}

}  // namespace

int main() {
  qm::test::TempDir work("qmbenchrt");
  const std::string archive = build_archive(work.path());
  if (archive.empty()) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  const uint64_t size = fs::file_size(archive);
  std::printf("archive: %.1f MB\n", static_cast<double>(size) / 1e6);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  constexpr int kRounds = 5;

  // SHA-256: the program's against sha256sum.
  std::string digest;
  // Opening the file is inside the timed part because sha256sum has to open it too. A failed hash
  // leaves `digest` empty, which the check after both measurements catches.
  const double ours_sha = qm::bench::median_ms(kRounds, [&] {
    qm::ScopedFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    std::string error;
    digest = qm::browser::sha256_hex_of_fd(fd.get(), &error).value_or("");
  });
  std::string tool_digest;
  const double tool_sha = qm::bench::median_ms(kRounds, [&] {
    // sha256sum prints the digest, then the file name; the first 64 characters are the 256 bits in
    // hex.
    tool_digest = run_program_once({"/usr/bin/sha256sum", archive}, env, "", std::chrono::minutes(5)).out.substr(0, 64);
  });
  // The test for empty is needed as well: if both sides failed, two empty strings would compare
  // equal. Past this point `digest` also serves as the expected value for both installations.
  if (digest.empty() || digest != tool_digest) {
    std::fprintf(stderr, "the digests differ: %s %s\n", digest.c_str(), tool_digest.c_str());
    return 1;
  }
  std::printf("SHA-256 in the program:          %8.1f ms\n", ours_sha);
  std::printf("sha256sum:                       %8.1f ms\n", tool_sha);
  std::printf("ratio: %.3f (goal <= 1.0)\n", ours_sha / tool_sha);

  // The whole installation.
  auto& server = qm::test::shared_release_server();
  if (!server.ready()) {
    std::fprintf(stderr, "the release server did not start\n");
    return 1;
  }
  fs::create_directories(fs::path(server.files() + kArchivePath).parent_path());
  // The size and digest were taken before this copy, so the original can be removed and the 200 MB
  // are not kept twice.
  fs::copy_file(archive, server.files() + kArchivePath, fs::copy_options::overwrite_existing);
  fs::remove(archive);
  const std::string url = server.origin() + kArchivePath;
  const std::string ca = qm::test::shared_certificates().ca();
  // The daemon is pointed at the loopback server and told the digest and size of the archive just
  // built. The script side gets the same CA file through its own environment.
  const std::vector<std::string> settings = {
      "CURL_CA_BUNDLE=" + ca, "QUILLMORET_BROWSER_RUNTIME_ORIGIN=" + server.origin(),
      "QUILLMORET_BROWSER_RUNTIME_SHA256=" + digest, "QUILLMORET_BROWSER_RUNTIME_SIZE=" + std::to_string(size)};
  constexpr int kInstallRounds = 3;
  double install_ms = 0, script_ms = 0;
  for (int round = 0; round < kInstallRounds; ++round) {
    {
      // A new daemon for each round, in its own block so that it is destroyed before the script is
      // timed.
      qm::test::TestDaemon daemon(settings);
      if (!daemon.ready()) {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
      }
      auto client = daemon.client("bench");
      std::string state;
      // The clock starts once the daemon is ready and the client exists, so their start-up is not
      // counted.
      const auto start = std::chrono::steady_clock::now();
      client.call("browser.runtime.install", qm::Json::object(), std::chrono::minutes(5));
      // The outcome is read from the status calls, not from the install call's reply. A reply
      // without a result gives an empty state, which keeps the wait going; "failed" ends it early.
      qm::test::eventually(
          [&] {
            auto reply = client.call("browser.runtime.status", qm::Json::object(), std::chrono::minutes(1));
            state = reply && reply->contains("result") ? (*reply)["result"].value("status", "") : "";
            return state == "ready" || state == "failed";
          },
          std::chrono::minutes(10));
      install_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (state != "ready") {
        std::fprintf(stderr, "the install did not finish: %s\n", state.c_str());
        return 1;
      }
    }
    const std::string dir = work.file("by-hand");
    fs::remove_all(dir);
    fs::create_directories(dir + "/unpacked");
    // With set -e a failed download, a digest mismatch or a failed unzip each ends the script with
    // a non-zero status. $1 is the work directory, $2 the URL and $3 the expected digest.
    const std::string script =
        "set -e\n"
        "/usr/bin/curl -fsSL --proto =https --proto-redir =https --connect-timeout 30 --max-time 900 --retry 2 "
        "-o \"$1/chrome.zip\" \"$2\"\n"
        "test \"$(/usr/bin/sha256sum \"$1/chrome.zip\" | cut -c1-64)\" = \"$3\"\n"
        "/usr/bin/unzip -q \"$1/chrome.zip\" -d \"$1/unpacked\"\n";
    const auto start = std::chrono::steady_clock::now();
    ProgramRun by_hand = run_program_once({"/bin/sh", "-c", script, "sh", dir, url, digest},
                                          {"PATH=/usr/bin:/bin", "CURL_CA_BUNDLE=" + ca}, "", std::chrono::minutes(10));
    script_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (by_hand.status != 0) {
      std::fprintf(stderr, "the script failed: %s\n", by_hand.err.c_str());
      return 1;
    }
    fs::remove_all(dir);
  }
  // These are means over the rounds, unlike the medians of the SHA-256 part: totals of 9000 and
  // 8400 ms become 3000 and 2800 ms, a ratio of 1.071.
  install_ms /= kInstallRounds;
  script_ms /= kInstallRounds;
  std::printf("browser.runtime.install:         %8.1f ms\n", install_ms);
  std::printf("curl + sha256sum + unzip script: %8.1f ms\n", script_ms);
  std::printf("ratio: %.3f (goal <= 1.1)\n", install_ms / script_ms);
  return 0;
}
