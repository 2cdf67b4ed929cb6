/*
 * Runs launches, prepares and pruning against one runtime root at the same time and checks that no
 * agent loses the generation it runs from. Two hosts offer one release each; four threads prepare
 * from them while three others start the launcher. The agents are scripts that compare the
 * manifest's inode at their start and end and append "1 folder" or "0 folder" to a shared log. The
 * order of the setup matters: one old generation must be under lease before the second is seeded
 * and the threads start, and its agent is let go after they have joined.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "platform/sha256.h"
#include "runtime_launcher/runtime_store.h"
#include "support/runtime_release_server.h"

namespace qm::runtime_launcher {
namespace {

namespace fs = std::filesystem;
constexpr time_t kDay = 24 * 60 * 60;

// The agent program of every generation here: it notes whether its own
// generation was whole when it started and is still the same (not
// displaced, not removed) after a while of running under its lease.
const std::string kCheckingAgent = R"SH(#!/bin/sh
dir=${0%/bin/quillmoret}
ok=1
before=$(stat -c %i "$dir/runtime.json" 2>/dev/null)
[ -n "$before" ] && [ -x "$dir/bin/quillmoret-code-mode-host" ] || ok=0
if [ -n "$QM_AGENT_HOLD" ]; then while [ ! -e "$QM_AGENT_HOLD" ]; do sleep 0.02; done; else sleep 0.05; fi
after=$(stat -c %i "$dir/runtime.json" 2>/dev/null)
[ "$before" = "$after" ] && [ -x "$dir/bin/quillmoret-code-mode-host" ] || ok=0
echo "$ok $dir" >> "$QM_STRESS_LOG"
)SH";

// The label sits in a trailing shell comment: it changes the bytes, and with them the digests, but
// not what the scripts do.
std::vector<test::ArchiveMember> checking_programs(const std::string& label) {
  return {{"quillmoret", kCheckingAgent + "# " + label + "\n"}, {"quillmoret-code-mode-host", "#!/bin/sh\n# " + label + "\n"}};
}

// A generation put in place by hand, dated `mtime`.
std::string seed(const std::string& root, char digit, time_t mtime) {
  // Generation folders are named by 64 hex digits, the length of a SHA-256; repeating one digit
  // gives a valid-looking name that is no real digest.
  const std::string dir = root + "/" + std::string(64, digit);
  fs::create_directories(dir + "/bin");
  QuillmoretRuntimeManifest manifest;
  manifest.version = "0.9";
  manifest.commit = "seed";
  for (const auto& member : checking_programs(std::string(1, digit))) {
    const std::string relative = "bin/" + member.name;
    std::ofstream(dir + "/" + relative, std::ios::binary) << member.contents;
    fs::permissions(dir + "/" + relative, fs::perms::owner_all);
    manifest.files[relative] = {platform::sha256_hex(member.contents), static_cast<int64_t>(member.contents.size())};
  }
  EXPECT_EQ(QuillmoretRuntimeStore::writeManifest(manifest, dir).index(), 0u);
  // The date is set last because creating bin and writing the manifest both update the folder's
  // modification time.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, dir.c_str(), times, 0);
  return dir;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StoreStress, PreparesPrunesAndLaunchersInParallel) {
  test::TempDir home("qmstress");
  test::TempDir tmp("qmtmp");
  const std::string root = home.path() + "/Library/Application Support/Quillmoret.dev/AgentRuntimes";
  const std::string log = home.file("agents.log");
  fs::create_directories(root);

  // Two release hosts, one release each.
  const auto& certificates = test::shared_certificates();
  auto& host_a = test::shared_release_server();
  test::RuntimeReleaseServer host_b(certificates);
  ASSERT_TRUE(host_a.ready());
  ASSERT_TRUE(host_b.ready());
  std::map<std::string, std::string> generation_of;
  for (auto* host : {&host_a, &host_b}) {
    const std::string label = host == &host_a ? "a" : "b";
    const std::string archive = home.file(label + ".tar.gz");
    const std::string sha = test::pack_archive(archive, checking_programs(label));
    std::ifstream in(archive, std::ios::binary);
    host->put("/stress/" + label + ".tar.gz", std::string(std::istreambuf_iterator<char>(in), {}));
    host->put("/agent/latest.json", test::feed_json(host->url("/stress/" + label + ".tar.gz"), sha, "3.0." + label));
    generation_of[host->origin()] = root + "/" + sha;
  }

  const time_t now = ::time(nullptr);
  auto launcher_env = [&](const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "QM_STRESS_LOG=" + log};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  // An old generation that an agent program runs throughout: pruning must
  // leave it alone. Then an old one nobody holds, which may go.
  const std::string held = seed(root, 'c', now - 40 * kDay);
  const std::string go = home.file("go");
  test::ChildProcess holder = test::ChildProcess::spawn({QM_RUNTIME_LAUNCHER_PATH}, launcher_env({"QM_AGENT_HOLD=" + go}));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(held + "/.runtime-lease"); }, std::chrono::seconds(20)));
  ASSERT_TRUE(test::eventually(
      [&] {
        // The file's existence does not show that it is locked. A non-blocking exclusive flock
        // fails while another holder has a shared or exclusive lock; if it succeeds, closing the
        // descriptor gives the lock back before the next try.
        const int fd = ::open((held + "/.runtime-lease").c_str(), O_RDWR | O_CLOEXEC);
        const bool busy = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        return busy;
      },
      std::chrono::seconds(20)));
  // Seeded once c is held, not before: until now c was the one generation in the root, so the
  // holder could not have picked another.
  seed(root, 'd', now - 30 * kDay);

  constexpr int kLauncherThreads = 3, kLaunchesEach = 12, kPrepareRounds = 3;
  // Each thread writes to slots of its own, so the vectors need no lock: thread 1, launch 2 goes
  // to 1 * 12 + 2 = 14. A slot left empty does not equal 0 and fails the check below.
  std::vector<std::optional<int>> launch_status(kLauncherThreads * kLaunchesEach);
  std::vector<test::ProgramRun> prepares(kPrepareRounds * 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLauncherThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLaunchesEach; ++i) {
        launch_status[t * kLaunchesEach + i] = test::run_program_once({QM_RUNTIME_LAUNCHER_PATH, "x"}, launcher_env()).status;
      }
    });
  }
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      const auto& host = p % 2 ? host_b : host_a;
      for (int round = 0; round < kPrepareRounds; ++round) {
        // Each prepare is dated later than the last, weeks after the seeds.
        const std::string stamp = std::to_string(now + (30 + round * 4 + p) * kDay);
        // The twelve dates run from 30 days ahead (p 0, round 0) to 41 (p 3, round 2) without a
        // repeat. Seen from them, generation d is 60 to 71 days old and c is 70 to 81.
        prepares[p * kPrepareRounds + round] = test::run_program_once(
            {QM_RUNTIME_HOST_STANDIN_PATH, "prepare", root, "--now", stamp},
            {"PATH=/usr/bin:/bin", "QUILLMORET_RUNTIME_RELEASE_ORIGIN=" + host.origin(),
             "SSL_CERT_FILE=" + certificates.ca(), "TMPDIR=" + tmp.path()},
            "", std::chrono::seconds(120));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& run : prepares) {
    EXPECT_EQ(run.status, 0) << run.err;
    // Either release is accepted, whichever host this prepare asked, since the others run
    // alongside it.
    EXPECT_TRUE(run.out == generation_of[host_a.origin()] + "\n" || run.out == generation_of[host_b.origin()] + "\n") << run.out;
  }
  for (const auto& status : launch_status) EXPECT_EQ(status, 0);

  // Releasing the holder after the join makes its second look at the manifest come after all the
  // pruning.
  std::ofstream(go) << "go";
  EXPECT_EQ(holder.wait(std::chrono::seconds(20)), 0);
  const auto lines = lines_of(log);
  // Each agent writes one line at its very end, so 36 launches and the holder must give 37.
  EXPECT_EQ(lines.size(), launch_status.size() + 1);
  for (const auto& line : lines) EXPECT_EQ(line.substr(0, 2), "1 ") << line;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1 " + held), lines.end());

  // Both releases are whole; nothing staged or set aside is left.
  for (const auto& [origin, generation] : generation_of) {
    EXPECT_EQ(QuillmoretRuntimeStore::readManifest(generation, Verification::full).index(), 0u) << generation;
  }
  EXPECT_TRUE(fs::exists(held));
  // Generation d may be gone or still there, as both pass; a name of another length would be
  // something staged or set aside.
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.size() == 64 || name == ".runtime-lease") << name;
  }
  EXPECT_EQ(fs::directory_iterator(tmp.path()) == fs::directory_iterator(), true);
}

}  // namespace
}  // namespace qm::runtime_launcher
