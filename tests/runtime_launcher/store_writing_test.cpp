/*
 * Tests what changes the store: pruning old generations and preparing a release. Pruning works on
 * generations made by hand and dated relative to a fixed present. Preparing goes through a local
 * release server: a feed names an archive, the store downloads and unpacks it into a folder named
 * after the archive's checksum, and the returned installation holds a lease on that folder. Leases
 * that must come from elsewhere are held by child processes, which the tests release before
 * collecting them.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/url_session.h"
#include "runtime_launcher/runtime_downloader.h"
#include "runtime_launcher/runtime_installation.h"
#include "runtime_launcher/store_generations.h"
#include "support/runtime_release_server.h"
#include "support/scoped_env.h"

namespace qm::runtime_launcher {
namespace {

constexpr time_t kDay = 24 * 60 * 60;
// The store is handed this time as the present, and ages are counted back from it, so the results
// do not depend on the clock.
constexpr time_t kNow = 1'800'000'000;

Store::Time at(time_t seconds) { return Store::Time(std::chrono::seconds(seconds)); }

std::string what(const RuntimeResult<QuillmoretRuntimeInstallation>& result) {
  return result.index() == 0 ? "ok" : describe(std::get<1>(result));
}

// Whether an exclusive lease on `directory` could be had right now.
bool free_to_take(const std::string& directory) {
  // Opening creates a missing lease file, which changes the folder's date; tests that depend on
  // dates set them afterwards. A file that cannot be opened counts as not free.
  const int fd = ::open((directory + "/.runtime-lease").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Closing the descriptor gives the probe's lock back at once, so the answer holds for that
  // moment only. Callers that wait for a change ask repeatedly.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Another process holding a shared lease on a generation until it goes.
class LeaseHolder {
 public:
  // The flock tool keeps its shared lock while its command waits for a line of input. The
  // constructor returns after an exclusive lock has been refused, so the lease is in place when
  // the test continues.
  explicit LeaseHolder(const std::string& directory)
      : process_(test::ChildProcess::spawn({"/usr/bin/flock", "-s", directory + "/.runtime-lease", "-c", "read line"},
                                           {"PATH=/usr/bin:/bin"}, true)) {
    EXPECT_TRUE(test::eventually([&] { return !free_to_take(directory); }, std::chrono::seconds(20)));
  }
  // End of input finishes the `read`, and waiting for the process makes sure that the lock is gone
  // before the test moves on.
  ~LeaseHolder() {
    process_.close_stdin();
    process_.wait(std::chrono::seconds(20));
  }

 private:
  test::ChildProcess process_;
};

std::vector<std::string> entries(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  // Listing order is unspecified, so names are sorted to compare with fixed lists; the dot of
  // ".runtime-lease" sorts before the hex digits.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StorePrune, AgesTheFallbackAndLeases) {
  test::TempDir tmp("qmprune");
  const std::string root = tmp.path();
  const std::string keep = make_generation(root, hex_name('0'));
  struct Generation {
    char name;
    time_t age;
    bool valid;
    bool leased;
    bool stays;
  };
  // The limit is 14 days, or 1209600 seconds: generation 5 is exactly that old and stays, while
  // generation 6, at 1209601, goes. Generations 1 and 2 are younger than 3 but invalid, so they
  // cannot be the fallback.
  const std::vector<Generation> table = {
      {'1', 1 * kDay, false, false, false},     // invalid: removed whatever its age
      {'2', 1 * kDay, false, true, true},       // unless leased
      {'3', 3 * kDay, true, false, true},       // the newest other valid one: the fallback
      {'4', 13 * kDay, true, false, true},      //
      {'5', 14 * kDay, true, false, true},      // exactly 14 days is not more
      {'6', 14 * kDay + 1, true, false, false},  //
      {'7', 20 * kDay, true, false, false},     //
      {'8', 100 * kDay, true, true, true},      // leased
  };
  // The holders live until the end of the test, so their leases are still in force during the
  // prune.
  std::vector<std::unique_ptr<LeaseHolder>> holders;
  for (const auto& g : table) {
    const std::string dir = make_generation(root, hex_name(g.name));
    if (!g.valid) fs::remove(dir + "/runtime.json");
    if (g.leased) holders.push_back(std::make_unique<LeaseHolder>(dir));
  }
  // Dates last: taking a lease creates the lease file and touches the folder.
  set_mtime(keep, kNow - 300 * kDay);
  for (const auto& g : table) set_mtime(root + "/" + hex_name(g.name), kNow - g.age);

  Store::prune(root, keep, at(kNow));
  // The kept generation is 300 days old and stays all the same: age does not count for it.
  EXPECT_TRUE(fs::exists(keep));
  for (const auto& g : table) EXPECT_EQ(fs::exists(root + "/" + hex_name(g.name)), g.stays) << g.name;
  for (const auto& name : entries(root)) EXPECT_EQ(name.size(), 64u) << name;  // nothing set aside is left
}

TEST(StorePrune, AnOldOnlyOtherGenerationStaysAsTheFallback) {
  test::TempDir tmp("qmprune");
  const std::string keep = make_generation(tmp.path(), hex_name('0'));
  const std::string old = make_generation(tmp.path(), hex_name('1'));
  // At 90 days it is well past the limit, but as the only other valid generation it is the newest
  // one and so the fallback.
  set_mtime(old, kNow - 90 * kDay);
  Store::prune(tmp.path(), keep, at(kNow));
  EXPECT_TRUE(fs::exists(old));
}

TEST(StorePrune, ALinkInsideAPrunedGenerationIsNotFollowed) {
  test::TempDir tmp("qmprune");
  const std::string root = tmp.file("root");
  const std::string outside = tmp.file("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/precious") << "keep me";
  const std::string keep = make_generation(root, hex_name('0'));
  const std::string broken = make_generation(root, hex_name('1'));
  // Without its manifest the generation is removed whatever its date, so no date has to be set.
  // Only the link inside it may go, not the folder it points to.
  fs::remove(broken + "/runtime.json");
  fs::create_directory_symlink(outside, broken + "/link");
  Store::prune(root, keep, at(kNow));
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_EQ(test::slurp(outside + "/precious"), "keep me");
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assertion that fails here keeps the test body from running.
    ASSERT_TRUE(server_.ready());
    // These settings send the release origin, the certificate authority and temporary files to the
    // test's own resources. They apply to this process; children get theirs in an explicit list.
    env_.set("QUILLMORET_RUNTIME_RELEASE_ORIGIN", server_.origin());
    env_.set("SSL_CERT_FILE", test::shared_certificates().ca());
    env_.set("TMPDIR", tmp_.path());
  }

  // The launcher's store under the test's home.
  std::string root() const { return home_.path() + "/Library/Application Support/Quillmoret.dev/AgentRuntimes"; }

  // Serves a release and the feed naming it.
  QuillmoretReleaseFeed release(const std::string& label) {
    archive_path_ = "/releases/" + label + ".tar.gz";
    const std::string archive = work_.file(label + ".tar.gz");
    // The checksum is remembered because generation() derives the folder's name from it. A second
    // call replaces it, so generation() refers to the latest release.
    sha_ = test::pack_archive(archive, test::release_programs(label));
    std::ifstream in(archive, std::ios::binary);
    server_.put(archive_path_, std::string(std::istreambuf_iterator<char>(in), {}));
    const std::string feed = test::feed_json(server_.url(archive_path_), sha_, "2.0." + label);
    server_.put("/agent/latest.json", feed);
    // The URL must name the host given here, so the feed passes the same check as a real one.
    return std::get<0>(QuillmoretReleaseFeed::decode(feed, "localhost"));
  }

  RuntimeResult<QuillmoretRuntimeInstallation> prepare(const QuillmoretReleaseFeed& feed, time_t now = kNow) {
    return Store::prepare(feed, root(), at(now), session_);
  }

  // Meaningful only after release() has set the checksum.
  std::string generation() const { return root() + "/" + sha_; }

  // Changes one byte of the agent program without changing its size.
  void damage() const {
    // The size stays the same, so a structural check still passes and only the full one finds the
    // damage.
    std::fstream f(generation() + "/bin/quillmoret", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-2, std::ios::end);
    f.put('#');
  }

  // Shared between tests, so each test uses its own label: requests are counted by path, and
  // another test's downloads do not add to them.
  test::RuntimeReleaseServer& server_ = test::shared_release_server();
  test::ScopedEnv env_;
  test::TempDir home_{"qmhome"};
  test::TempDir tmp_{"qmtmp"};
  test::TempDir work_{"qmwork"};
  platform::UrlSession session_;
  std::string archive_path_;
  std::string sha_;
};

TEST_F(PrepareTest, APresentReleaseIsReusedDatedAndLeased) {
  const auto feed = release("a");
  {
    // Prepared one day before the present, so that the later date check can show a change. The
    // block ends the first installation, and its lease with it, before the release is prepared
    // again.
    auto first = prepare(feed, kNow - kDay);
    ASSERT_EQ(what(first), "ok");
    EXPECT_EQ(std::get<0>(first).directory(), generation());
    EXPECT_EQ(std::get<0>(first).manifest().version, "2.0.a");
  }
  EXPECT_EQ(server_.count(archive_path_), 1);
  // Planted to show that pruning also takes place when nothing has to be downloaded.
  const std::string broken = make_generation(root(), hex_name('1'));
  fs::remove(broken + "/runtime.json");

  auto again = prepare(feed);
  ASSERT_EQ(what(again), "ok");
  EXPECT_EQ(server_.count(archive_path_), 1);  // nothing downloaded
  struct stat st {};
  ASSERT_EQ(::stat(generation().c_str(), &st), 0);
  // The date moved from a day earlier to the present. Pruning goes by this date, so a release that
  // is still in use does not age.
  EXPECT_EQ(st.st_mtim.tv_sec, kNow);
  EXPECT_FALSE(fs::exists(broken));  // pruned
  EXPECT_FALSE(free_to_take(generation()));
  again = RuntimeFailure(QuillmoretRuntimeError::notInstalled());  // the installation goes, and its lease
  EXPECT_TRUE(free_to_take(generation()));
  // What remains is the store's own lease file and the one generation; no stage folder is left
  // over.
  EXPECT_EQ(entries(root()), (std::vector<std::string>{".runtime-lease", sha_}));
}

TEST_F(PrepareTest, ADamagedGenerationIsReplacedUnlessItIsInUse) {
  const auto feed = release("b");
  ASSERT_EQ(what(prepare(feed)), "ok");
  damage();

  // An agent program started by the launcher holds the damaged generation.
  const std::string go = work_.file("go");
  // The launcher does not hash, so it starts the damaged program, whose lease then blocks the
  // replacement until the agent ends.
  test::ChildProcess agent = test::ChildProcess::spawn(
      {QM_RUNTIME_LAUNCHER_PATH}, {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "QM_AGENT_HOLD=" + go});
  ASSERT_TRUE(test::eventually([&] { return !free_to_take(generation()); }, std::chrono::seconds(20)));
  EXPECT_EQ(what(prepare(feed)), "The Quillmoret CLI is in use. Close its running sessions and try again.");
  // Index 1 is a failure: the refused attempt left the damaged generation where it was.
  EXPECT_EQ(Store::readManifest(generation(), Verification::full).index(), 1u);  // still the damaged one
  EXPECT_EQ(entries(root()), (std::vector<std::string>{".runtime-lease", sha_}));
  std::ofstream(go) << "go";
  EXPECT_EQ(agent.wait(std::chrono::seconds(20)), 0);

  auto replaced = prepare(feed);
  ASSERT_EQ(what(replaced), "ok");
  // One download for the first preparation, one for the refused attempt and one for the
  // replacement: the refused attempt had fetched the archive before the lease stopped it.
  EXPECT_EQ(server_.count(archive_path_), 3);
  EXPECT_EQ(Store::readManifest(generation(), Verification::full).index(), 0u);
  EXPECT_EQ(entries(root()), (std::vector<std::string>{".runtime-lease", sha_}));
}

TEST_F(PrepareTest, WhatStandsInTheWayIsNamed) {
  const auto feed = release("c");
  fs::create_directories(root());
  // A plain file takes the place of the generation's folder. It is reported by name and left in
  // the store.
  std::ofstream(generation()) << "a file";
  EXPECT_EQ(what(prepare(feed)), "The downloaded Quillmoret CLI could not be verified: " + sha_ + ".");
  EXPECT_EQ(entries(root()), (std::vector<std::string>{".runtime-lease", sha_}));

  const std::string elsewhere = work_.file("real-root");
  fs::create_directories(elsewhere);
  // The root itself may not be a link, even to an empty folder; the message names the link, not
  // its target.
  fs::create_directory_symlink(elsewhere, work_.file("linked-root"));
  EXPECT_EQ(what(Store::prepare(feed, work_.file("linked-root"), at(kNow), session_)),
            "The downloaded Quillmoret CLI could not be verified: linked-root.");

  QuillmoretReleaseFeed other_targets = feed;
  // The same artifact under another target only, so there is nothing for this platform.
  other_targets.artifacts = {{"aarch64-apple-darwin", feed.artifacts.begin()->second}};
  EXPECT_EQ(what(Store::prepare(other_targets, work_.file("fresh/store"), at(kNow), session_)),
            "This release does not publish an Quillmoret CLI for x86_64-apple-darwin.");
  // The missing target is found before any folder is created, so not even the parent exists.
  EXPECT_FALSE(fs::exists(work_.file("fresh")));
}

TEST_F(PrepareTest, TheStandIn) {
  // The returned feed is not needed: the child process is told only the origin and fetches the
  // feed from the server.
  release("d");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUILLMORET_RUNTIME_RELEASE_ORIGIN=" + server_.origin(),
                                  "SSL_CERT_FILE=" + test::shared_certificates().ca(), "TMPDIR=" + tmp_.path()};
  auto run = test::run_program_once({QM_RUNTIME_HOST_STANDIN_PATH, "prepare", root(), "--now", std::to_string(kNow)}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  // On success the output is just the generation's path and a newline, and the date checked next
  // comes from the given --now value.
  EXPECT_EQ(run.out, generation() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(generation().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kNow);

  // With --hold the process keeps its installation, and so the lease, until its input is closed.
  test::ChildProcess holder = test::ChildProcess::spawn({QM_RUNTIME_HOST_STANDIN_PATH, "prepare", root(), "--hold"}, env, true);
  ASSERT_TRUE(test::eventually([&] { return !free_to_take(generation()); }, std::chrono::seconds(20)));
  holder.close_stdin();
  EXPECT_EQ(holder.wait(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(free_to_take(generation()));

  // Without an origin in the environment the program fails with a reason, and its standard output
  // stays empty, so a caller cannot mistake the message for a path.
  auto unconfigured = test::run_program_once({QM_RUNTIME_HOST_STANDIN_PATH, "prepare", root()}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_EQ(unconfigured.out, "");
  EXPECT_EQ(unconfigured.err,
            "runtime-host-standin: The Quillmoret CLI could not be downloaded: the release host is not configured.\n");
}

}  // namespace
}  // namespace qm::runtime_launcher
