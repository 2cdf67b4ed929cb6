// The runtime launcher against its floors, each side in the same run:
// starting the agent program through the launcher with 10 generations in the
// store against exec'ing bin/quillmoret directly (goal: under 3 ms added),
// and hashFile of a 1 GiB file against sha256sum (goal: at least as fast).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/encoding.h"
#include "platform/sha256.h"
#include "runtime_launcher/runtime_store.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using qm::runtime_launcher::QuillmoretRuntimeManifest;
using qm::runtime_launcher::QuillmoretRuntimeStore;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string file_sha(const std::string& path) {
  return std::get<0>(QuillmoretRuntimeStore::hashFile(path));
}

}  // namespace

int main() {
  qm::test::TempDir home("qmbenchlaunch");
  const std::string root = home.path() + "/Library/Application Support/Quillmoret.dev/AgentRuntimes";
  std::string newest;
  for (int i = 0; i < 10; ++i) {
    // 63 letters and one digit make a 64-character folder name, as long as a SHA-256 in hex. The
    // ten names differ only in their last character, from 0 to 9.
    const std::string dir = root + "/" + std::string(63, 'a') + "0123456789"[i];
    fs::create_directories(dir + "/bin");
    // /bin/true exits at once with status 0, so a run costs little beyond process start and the
    // launcher's own work stands out.
    fs::copy_file("/bin/true", dir + "/bin/quillmoret");
    fs::copy_file("/bin/true", dir + "/bin/quillmoret-code-mode-host");
    QuillmoretRuntimeManifest manifest;
    manifest.version = "1";
    manifest.commit = "c";
    for (const auto& relative : QuillmoretRuntimeManifest::requiredFiles()) {
      // Digest and size are taken from the copies just made, so the manifest matches what is on
      // disk.
      manifest.files[relative] = {file_sha(dir + "/" + relative), static_cast<int64_t>(fs::file_size(dir + "/" + relative))};
    }
    QuillmoretRuntimeStore::writeManifest(manifest, dir);
    newest = dir;
  }
  // HOME is the temporary folder above the store, which keeps the runs away from the user's own
  // home.
  const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  constexpr int kRuns = 200;
  double launcher_ms = 0;
  double direct_ms = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    // The two sides alternate within each pass, so a change in machine load falls on both and
    // largely cancels in the difference.
    auto via = qm::test::run_program_once({QM_RUNTIME_LAUNCHER_PATH}, env);
    launcher_ms += ms_since(start);
    start = Clock::now();
    auto direct = qm::test::run_program_once({newest + "/bin/quillmoret"}, env);
    direct_ms += ms_since(start);
    if (via.status != 0 || direct.status != 0) {
      std::fprintf(stderr, "a run failed: %s\n", via.err.c_str());
      return 1;
    }
  }
  std::printf("launcher, 10 generations:  %7.3f ms per start\n", launcher_ms / kRuns);
  std::printf("bin/quillmoret directly:   %7.3f ms per start\n", direct_ms / kRuns);
  // The difference of the means: totals of 500 ms and 300 ms over 200 runs give 1.000 ms added per
  // start.
  std::printf("added by the launcher:     %7.3f ms (goal < 3 ms)\n", (launcher_ms - direct_ms) / kRuns);

  const std::string big = home.path() + "/big";
  {
    // The inner scope closes the stream, which flushes the last bytes; hashing before that could
    // read a short file.
    std::ofstream out(big, std::ios::binary);
    // 16 << 20 is 16 MiB, and 64 writes of it make 1 GiB. One random block is repeated, so the
    // memory needed stays small.
    std::vector<char> block(16 << 20);
    qm::secure_random_bytes(block.data(), block.size());
    for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto start = Clock::now();
  const std::string ours = file_sha(big);
  const double hash_ms = ms_since(start);
  start = Clock::now();
  // This time includes starting the tool, while hashFile ran inside this process.
  auto theirs = qm::test::run_program_once({"/usr/bin/sha256sum", big}, env, "", std::chrono::seconds(120));
  const double tool_ms = ms_since(start);
  // sha256sum prints 64 hex digits and then the file name. Empty output from a failed run also
  // differs from our digest, so it ends here too.
  if (theirs.out.substr(0, 64) != ours) {
    std::fprintf(stderr, "the digests differ\n");
    return 1;
  }
  std::printf("hashFile, 1 GiB:           %8.1f ms\n", hash_ms);
  std::printf("sha256sum, 1 GiB:          %8.1f ms\n", tool_ms);
  std::printf("ratio: %.3f (goal <= 1.0)\n", hash_ms / tool_ms);
  return 0;
}
