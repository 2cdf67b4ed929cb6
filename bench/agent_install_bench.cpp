// agent/install of a 64 MiB release archive from a loopback HTTPS origin
// against the same curl, sha256sum and tar run by hand, in one run; the
// ratio is printed (goal: at most 1.1).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "agent_install/install.h"
#include "base/encoding.h"
#include "support/fake_daemon.h"
#include "support/release_host.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  namespace install = qm::agent_install;
  qm::test::ReleaseHost host;
  if (!host.ready()) {
    std::fprintf(stderr, "the release host did not start\n");
    return 1;
  }
  qm::test::TempDir home("qmbenchinst");
  const std::string tree = host.program_tree("9.9.9", "bench");
  {
    // Random bytes do not compress: the archive is about 64 MiB.
    std::ofstream out(tree + "/quillmoret-code-mode-host", std::ios::binary | std::ios::trunc);
    // One block of 1 MiB is filled with new random bytes and written 64 times, so the full 64 MiB
    // never sit in memory.
    std::vector<char> block(1 << 20);
    for (int i = 0; i < 64; ++i) {
      qm::secure_random_bytes(block.data(), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The stream above is closed by the end of its block, so the file is complete before it is
  // packed. The returned sum is what the install is given and what the sha256sum output is
  // compared with.
  const std::string sum = host.pack("big.tar.gz", tree, {"quillmoret-code-mode-host", "quillmoret"});
  const std::string url = host.origin() + "big.tar.gz";
  std::printf("archive: %.1f MiB\n", static_cast<double>(std::filesystem::file_size(host.files() + "/big.tar.gz")) / (1 << 20));

  // The parsed origin is used without a check, so the host's own origin must be one the parser
  // accepts. SSL_CERT_FILE names the host's certificate authority, without which HTTPS to this
  // loopback origin would be refused; the tools run by hand get the same setting.
  install::InstallSettings settings{home.path(), *install::parse_release_origin(host.origin()),
                                    {{"HOME", home.path()}, {"SSL_CERT_FILE", host.ca()}}};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "SSL_CERT_FILE=" + host.ca()};
  constexpr int kRounds = 3;
  double install_ms = 0;
  double by_hand_ms = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto outcome = install::install_agent_runtime({"9.9.9", url, sum}, settings);
    install_ms += ms_since(start);
    // The first alternative of the outcome is success, and the second holds the error text.
    if (outcome.index() != 0) {
      std::fprintf(stderr, "install failed: %s\n", std::get<1>(outcome).c_str());
      return 1;
    }

    // The folder is emptied before the clock starts, so each round unpacks into an empty place and
    // the removal is not counted.
    const std::string dir = home.path() + "/by-hand";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/unpacked");
    start = Clock::now();
    // The three programs run one after the other, each to its end, so their times add up. Their
    // results are looked at only after the clock has stopped.
    auto curl = qm::test::run_program_once(
        {"/usr/bin/curl", "-fsSL", "--proto", "=https", "-o", dir + "/release.tar.gz", url}, env);
    auto digest = qm::test::run_program_once({"/usr/bin/sha256sum", dir + "/release.tar.gz"}, env);
    auto tar = qm::test::run_program_once({"/usr/bin/tar", "-xzf", dir + "/release.tar.gz", "-C", dir + "/unpacked",
                                           "--no-same-owner", "quillmoret-code-mode-host", "quillmoret"},
                                          env);
    by_hand_ms += ms_since(start);
    // sha256sum prints the digest as 64 hex characters followed by the file name, so only the
    // first 64 are compared. Its status is tested first, as a failed run may print less.
    if (curl.status != 0 || digest.status != 0 || tar.status != 0 || digest.out.substr(0, 64) != sum) {
      std::fprintf(stderr, "the tools by hand failed\n");
      return 1;
    }
  }
  install_ms /= kRounds;
  by_hand_ms /= kRounds;
  std::printf("agent/install:                    %8.1f ms\n", install_ms);
  std::printf("curl + sha256sum + tar by hand:   %8.1f ms\n", by_hand_ms);
  // At 1.1, an install takes 1100 ms where the tools take 1000 ms.
  std::printf("ratio: %.3f (goal <= 1.1)\n", install_ms / by_hand_ms);
  return 0;
}
