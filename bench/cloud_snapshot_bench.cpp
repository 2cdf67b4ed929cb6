// Source snapshot speed against the tools that bound it, in one run:
//   1. capture of an unchanged 50,000-file checkout against
//      `git ls-files --cached --others --exclude-standard -z` plus an lstat of
//      every listed file (target <= 2x);
//   2. first capture of 1 GiB in 10,000 files against `sha256sum` of the same
//      files (target <= 1.2x);
//   3. cloud.bridge.read of a 64 MiB blob chunk by chunk through the daemon
//      (target >= 100 MB/s).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cloud_bridge/snapshot/capture.h"
#include "support/test_client.h"

using namespace qm;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The best of `runs` runs.
template <typename F>
double best_of(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

double listing_floor(const std::string& root) {
  return best_of(3, [&] {
    FILE* pipe = ::popen(("git -C '" + root + "' ls-files --cached --others --exclude-standard -z").c_str(), "r");
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    size_t start = 0;
    struct stat st;
    while (start < out.size()) {
      size_t end = out.find('\0', start);
      ::lstat((root + "/" + out.substr(start, end - start)).c_str(), &st);
      start = end + 1;
    }
  });
}

void unchanged_checkout(const std::string& dir) {
  const std::string root = dir + "/checkout";
  for (int i = 0; i < 50000; ++i) {
    write_file(root + "/d" + std::to_string(i / 500) + "/s" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".c",
               "int f" + std::to_string(i) + ";\n");
  }
  run("cd '" + root + "' && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm base");
  const std::string store = dir + "/store-checkout";
  auto first = cloud_bridge::capture_source_snapshot(root, store, "e", 1, {});
  if (!first.ok()) {
    std::fprintf(stderr, "capture failed: %s\n", first.error().c_str());
    std::exit(1);
  }
  uint64_t revision = 2;
  const double capture = best_of(3, [&] { (void)cloud_bridge::capture_source_snapshot(root, store, "e", revision++, {}); });
  const double floor = listing_floor(root);
  std::printf("unchanged 50,000-file checkout: capture %.3f s, git ls-files + lstat %.3f s, ratio %.2fx (target <= 2x)\n",
              capture, floor, capture / floor);
}

void first_capture(const std::string& dir) {
  const std::string root = dir + "/gib";
  std::string content(107374, '\0');
  for (int i = 0; i < 10000; ++i) {
    for (size_t j = 0; j < content.size(); j += 64) content[j] = static_cast<char>(i + j);
    std::snprintf(content.data(), 16, "%08d", i);
    write_file(root + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i), content);
  }
  run("sync");
  // Both read the files from the page cache: a warm-up pass first.
  run("find '" + root + "' -type f -print0 | xargs -0 cat > /dev/null");
  // One capture: each syncs 10,000 new blobs to the disk, which takes long
  // on a shared machine; the floor is cheap enough for two runs.
  const double floor = best_of(2, [&] { run("find '" + root + "' -type f -print0 | xargs -0 sha256sum > /dev/null"); });
  int round = 0;
  const double capture = best_of(1, [&] {
    const std::string store = dir + "/store-gib-" + std::to_string(round++);
    auto snapshot = cloud_bridge::capture_source_snapshot(root, store, "e", 1, {});
    if (!snapshot.ok()) std::fprintf(stderr, "capture failed: %s\n", snapshot.error().c_str());
  });
  std::printf("first capture of 1 GiB in 10,000 files: capture %.3f s, sha256sum %.3f s, ratio %.2fx (target <= 1.2x)\n",
              capture, floor, capture / floor);
}

void blob_reads(const std::string& dir) {
  const std::string root = dir + "/blob";
  std::string content(64 << 20, '\0');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
  write_file(root + "/big.bin", content);
  const std::string workspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
  test::TestDaemon daemon({"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + dir + "/outbox"});
  if (!daemon.ready()) std::exit(1);
  auto mac = daemon.client("mac-bench");
  mac.call("cloud.bridge.register",
           {{"workspace_id", workspace}, {"root", root}, {"token", std::string(32, 't')}, {"device", "bench"}});
  auto snapshot = mac.call("cloud.bridge.capture", {{"workspace_id", workspace}}, std::chrono::seconds(120));
  if (!snapshot || !snapshot->contains("result")) std::exit(1);
  const Json& entry = (*snapshot)["result"]["files"][0];
  const double seconds = best_of(2, [&] {
    uint64_t offset = 0;
    while (offset < content.size()) {
      auto chunk = mac.call("cloud.bridge.read", {{"workspace_id", workspace},
                                                  {"generation", (*snapshot)["result"]["generation"]},
                                                  {"digest", entry["digest"]},
                                                  {"offset", offset}});
      if (!chunk || !chunk->contains("result")) std::exit(1);
      offset = (*chunk)["result"]["next_offset"].get<uint64_t>();
    }
  });
  std::printf("read of a 64 MiB blob in chunks through the daemon: %.3f s, %.0f MB/s (target >= 100 MB/s)\n", seconds,
              content.size() / seconds / 1e6);
}

}  // namespace

// With arguments, only the named parts run: checkout, gib, read.
int main(int argc, char** argv) {
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  const std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](const char* part) { return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end(); };
  test::TempDir dir{"qmsb"};
  // The quick parts first: the checkout's setup (50,000 files, their first
  // capture) takes the longest.
  if (wanted("read")) blob_reads(dir.path());
  if (wanted("gib")) first_capture(dir.path());
  if (wanted("checkout")) unchanged_checkout(dir.path());
  return 0;
}
