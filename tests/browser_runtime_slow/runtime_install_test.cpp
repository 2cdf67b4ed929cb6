// The pinned browser runtime through the daemon: its status, downloads from a
// loopback HTTPS server (a certificate the daemon's curl trusts through
// CURL_CA_BUNDLE) of zip archives built here, and the system library
// installer. The archives' browser is a script that reports the pinned
// version and otherwise runs Debian's Chromium; apt-get and its companions
// are the stand-ins of tests/fixtures/browser_runtime/stubs, first on PATH.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/runtime_release_server.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Used both as the version the test browser reports and as the folder name on disk. It has to
// equal the version in the daemon's embedded manifest, or a good archive would be refused.
const std::string kVersion = "156.0.8078.47";
// The server stores the archive and counts requests under this path, so it must match the path the
// daemon builds from its manifest.
const std::string kArchivePath = "/chrome-for-testing-public/156.0.8078.47/linux64/chrome-linux64.zip";
const std::string kStubs = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser_runtime/stubs";
const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

// The archive's browser. QM_TEST_CHROME_MODE names a file whose word makes
// "--version" fail ("missing-lib", "silent", "long") or wait for
// <file>.release after creating <file>.held ("hold").
std::string chrome_script(const std::string& version) {
  // The mode file is read at every start, so a test can change the outcome without touching the
  // installed browser. An empty or unknown word falls through to printing the version. The .held
  // and .release files are not deleted, so after one release later starts in hold mode pass
  // straight through. Runs without --version first log the script's own path and then exec
  // Chromium, which keeps the process id the caller started.
  return "#!/bin/sh\n"
         "mode=\n"
         "[ -n \"${QM_TEST_CHROME_MODE:-}\" ] && [ -f \"$QM_TEST_CHROME_MODE\" ] && mode=$(cat \"$QM_TEST_CHROME_MODE\")\n"
         "if [ \"$1\" = --version ]; then\n"
         "  case \"$mode\" in\n"
         "    missing-lib) echo 'chrome: error while loading shared libraries: libnss3.so: cannot open shared object "
         "file: No such file or directory' >&2; exit 127 ;;\n"
         "    silent) exit 1 ;;\n"
         "    long) printf '%0700d\\n' 0 | tr 0 x >&2; exit 1 ;;\n"
         "    hold) : >\"$QM_TEST_CHROME_MODE.held\"; while [ ! -e \"$QM_TEST_CHROME_MODE.release\" ]; do sleep 0.02; "
         "done ;;\n"
         "  esac\n"
         "  echo 'Chromium " + version + "'\n"
         "  exit 0\n"
         "fi\n"
         "[ -n \"${QM_TEST_CHROME_LOG:-}\" ] && echo \"$0\" >>\"$QM_TEST_CHROME_LOG\"\n"
         "exec " + chromium_executable() + " \"$@\"\n";
}

// A zip archive of `members` ({path, contents}; every file executable).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  // The members are laid out in a subfolder and zipped from inside it, so their stored names are
  // relative. The output goes one level up, which keeps the archive from including itself.
  TempDir tree("qmzip");
  for (const auto& [name, contents] : members) {
    const std::string path = tree.file("t/" + name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    // Zip records the Unix mode, so the execute bit set here is what can make the extracted
    // browser runnable.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // The folder is passed as $1, with "sh" filling $0, so its path needs no quoting inside the
  // command text.
  ProgramRun run = run_program_once({"/bin/sh", "-c", "cd \"$1\" && /usr/bin/zip -qrX ../out.zip .", "sh", tree.file("t")},
                                    {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.status, 0) << run.err;
  return slurp(tree.file("out.zip"));
}

std::string runtime_zip(const std::string& version = kVersion) {
  // The top folder must be chrome-linux64, because the manifest's executable path begins with it.
  // The second member lets a test confirm that more than the browser was extracted.
  return make_zip({{"chrome-linux64/chrome", chrome_script(version)}, {"chrome-linux64/resources.pak", "pak"}});
}

std::string sha256_of(const std::string& bytes) {
  TempDir dir;
  std::ofstream(dir.file("f"), std::ios::binary) << bytes;
  // sha256sum prints the digest followed by the file name, so the first 64 characters are the
  // digest. Using a separate tool gives a value that does not depend on the daemon's own hashing.
  return run_checked({"/usr/bin/sha256sum", dir.file("f")}).substr(0, 64);
}

// Makes `path` and its folders up to the browser home, all private.
void make_private_dirs(const std::string& path) {
  fs::create_directories(path);
  // Newly created folders get their mode from the umask, so each one is set explicitly, walking
  // upwards. The walk stops after the folder named "browser" and leaves the daemon's home above it
  // alone. The path therefore has to contain such a folder; otherwise the loop would go on to the
  // root.
  for (fs::path p = path; p.has_relative_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all);
    if (p.filename() == "browser") break;
  }
}

// Stand-ins, state and files shared by the daemons of one test.
class RuntimeWorld {
 public:
  RuntimeWorld() {
    // The folders are made up front because the daemon's variables and PATH refer to them from its
    // start.
    fs::create_directories(state());
    fs::create_directories(bin());
  }
  RuntimeReleaseServer& server() { return shared_release_server(); }
  std::string state() const { return dir_.file("stub-state"); }
  std::string bin() const { return dir_.file("bin"); }
  std::string mode_file() const { return dir_.file("chrome-mode"); }
  std::string chrome_log() const { return dir_.file("chrome.log"); }
  // Truncating replaces the previous word. A running daemon sees the change the next time it
  // starts the browser.
  void set_mode(const std::string& word) const { std::ofstream(mode_file(), std::ios::trunc) << word; }
  // Some of these files act by merely existing, hence the empty default text.
  void put_state(const std::string& name, const std::string& text = "") const {
    std::ofstream(state() + "/" + name, std::ios::trunc) << text;
  }
  std::string path_variable() const { return "PATH=" + bin() + ":" + kStubs + ":/usr/local/bin:/usr/bin:/bin"; }

  // The settings and stand-ins of a daemon expecting the archive `bytes`;
  // `more` adds variables or replaces them.
  std::vector<std::string> env(const std::string& bytes, const std::vector<std::string>& more = {}) {
    // Digest and size are both computed from the expected bytes, independently of what the server
    // holds. A test can therefore serve something else and provoke a mismatch.
    std::vector<std::string> out = {
        "CURL_CA_BUNDLE=" + shared_certificates().ca(),
        "QUILLMORET_BROWSER_RUNTIME_ORIGIN=" + server().origin(),
        "QUILLMORET_BROWSER_RUNTIME_SHA256=" + sha256_of(bytes),
        "QUILLMORET_BROWSER_RUNTIME_SIZE=" + std::to_string(bytes.size()),
        "QM_STUB_STATE=" + state(),
        "QM_TEST_CHROME_MODE=" + mode_file(),
        "QM_TEST_CHROME_LOG=" + chrome_log(),
    };
    for (const auto& entry : more) {
      // The name keeps its "=", so a variable whose name merely begins the same way is not
      // removed. Every entry must contain one: without it, find returns npos, adding 1 wraps to 0,
      // and the empty name would match and erase the whole list.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      // The old value is dropped before the new one is added, so the list does not carry two
      // entries for one variable.
      std::erase_if(out, [&](const std::string& e) { return e.starts_with(name); });
      out.push_back(entry);
    }
    return out;
  }
  // PATH is set by running the daemon through env, named by absolute path so that finding it does
  // not depend on the PATH being replaced.
  std::vector<std::string> prefix() const { return {"/usr/bin/env", path_variable()}; }

 private:
  TempDir dir_{"qmrt"};
};

// Where the daemon keeps its browser files when QUILLMORET_BROWSER_HOME is not set. The test that
// shares one home passes its own path to the helpers below instead.
std::string browser_home(const TestDaemon& daemon) { return daemon.home() + "/.quillmoret/browser"; }
std::string version_dir(const std::string& home) { return home + "/runtimes/" + kVersion; }
std::string runtime_dir(const std::string& home) { return version_dir(home) + "/linux64"; }

// Names in the version folder that start with `prefix`.
std::vector<std::string> entries_with(const std::string& home, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code, a version folder that does not exist yields an empty list and not an
  // exception. An empty result can thus also mean that nothing was ever installed.
  for (const auto& entry : fs::directory_iterator(version_dir(home), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}
std::vector<std::string> staging_folders(const std::string& home) {
  std::vector<std::string> out;
  // The dot after linux64 keeps the "-previous-" copies out of this match. The lock file does
  // match but stays after an installation, so it is left out by name.
  for (const auto& name : entries_with(home, ".linux64.")) {
    if (name != ".linux64.install.lock") out.push_back(name);
  }
  return out;
}

Json call(TestClient& client, const std::string& method, const Json& params = Json::object()) {
  auto reply = client.call(method, params, 120s);
  // A missing reply becomes an error object, so callers have one shape to handle and the failure
  // message names the method.
  return reply ? *reply : Json{{"error", {{"message", "(no reply to " + method + ")"}}}};
}
Json result(TestClient& client, const std::string& method, const Json& params = Json::object()) {
  Json reply = call(client, method, params);
  EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
  // The expectation above does not stop the test, so an empty object is returned and later lookups
  // with defaults still work.
  return reply.value("result", Json::object());
}
std::string error(TestClient& client, const std::string& method, const Json& params = Json::object()) {
  Json reply = call(client, method, params);
  // An unexpected success comes back as text no expected message equals, and it carries the reply,
  // so the failed comparison shows what arrived.
  if (!reply.contains("error")) return "(no error) " + reply.dump();
  return reply["error"].value("message", "");
}
// Asks the daemon anew on each call, which is what lets the polling conditions below see progress.
Json status(TestClient& client) { return result(client, "browser.runtime.status"); }
bool status_is(TestClient& client, const std::string& word) { return status(client).value("status", "") == word; }

// Lays out an installed runtime without downloading it.
void install_by_hand(const std::string& home, const std::string& marker) {
  const std::string dir = runtime_dir(home);
  make_private_dirs(dir);
  fs::create_directories(dir + "/chrome-linux64");
  std::ofstream(dir + "/chrome-linux64/chrome", std::ios::trunc) << chrome_script(kVersion);
  fs::permissions(dir + "/chrome-linux64/chrome", fs::perms::owner_all);
  // The marker is written exactly as given, so a caller can add trailing whitespace or a foreign
  // digest. It need not be the hash of anything here.
  std::ofstream(dir + "/.verified-sha256", std::ios::trunc) << marker;
}

// Ends the browser host a daemon started (and its Chromium processes).
void end_browser_host(const std::string& home) {
  // The browser host answers on a socket of its own and is a separate process from the daemon, so
  // it has to be ended separately. Without a reply or a process id there is nothing to end.
  auto status = browser_host_call(home + "/browser-host.sock", "browser.hostStatus");
  if (!status || !(*status)["result"].contains("pid")) return;
  const pid_t host = (*status)["result"]["pid"].get<pid_t>();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc are named by number alone. Other entries are skipped, which also
    // keeps stol from failing below.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp("/proc/" + name + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so parsing starts after the last one. In "123 (chrome) S 45 ..." skipping two
    // characters leaves "S 45 ...", which gives state S and parent 45.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    // Children go before the host: once it is dead they would get a new parent and could no longer
    // be recognised. This reaches direct children, not deeper descendants.
    if (parent == host) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
  ::kill(host, SIGKILL);
}

// Goes through the override, the incomplete or faulty settings, and then a runtime laid out on
// disk. None of the cases downloads anything.
TEST(BrowserRuntimeStatus, EveryCaseThroughTheDaemon) {
  RuntimeWorld world;
  ASSERT_TRUE(world.server().ready());
  const std::string missing_text = "The browser runtime download is not configured: set QUILLMORET_BROWSER_EXECUTABLE, "
                                   "or QUILLMORET_BROWSER_RUNTIME_ORIGIN and QUILLMORET_BROWSER_RUNTIME_SHA256";
  // Compared as a whole object, so an extra field would fail too. The size shown is the
  // manifest's, even when no download is configured.
  const Json missing = {{"state", "missing"}, {"status", "missing"}, {"version", kVersion}, {"download_bytes", 200206486}};
  {
    // The override: unusable, then usable; it turns the settings off.
    TempDir dir;
    // A folder normally has execute bits, so this shows that the override must be a file as well
    // as executable.
    TestDaemon bad({"QUILLMORET_BROWSER_EXECUTABLE=" + dir.path()}, world.prefix());
    auto client = bad.client("app-1");
    const std::string refused = "QUILLMORET_BROWSER_EXECUTABLE is not an executable file: " + dir.path();
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the argument at its commas.
    EXPECT_EQ(status(client), (Json{{"state", "failed"}, {"status", "failed"}, {"error", refused}}));
    EXPECT_EQ(error(client, "browser.runtime.install"), refused);
    TestDaemon good(world.env("x", {"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()}), world.prefix());
    auto other = good.client("app-1");
    const Json ready = {{"state", "ready"}, {"status", "ready"}, {"source", "override"},
                        {"executable", chromium_executable()}};
    EXPECT_EQ(status(other), ready);
    // With a usable override there is nothing to install, so the request answers with the same
    // ready status.
    EXPECT_EQ(result(other, "browser.runtime.install"), ready);
  }
  struct Unconfigured {
    std::vector<std::string> env;
    std::string install_error;
  };
  const Unconfigured unconfigured[] = {
      {{}, missing_text},
      {{"QUILLMORET_BROWSER_RUNTIME_ORIGIN=https://localhost:1"}, missing_text},
      {{"QUILLMORET_BROWSER_RUNTIME_ORIGIN=http://localhost:1", "QUILLMORET_BROWSER_RUNTIME_SHA256=" + std::string(64, 'a')},
       "QUILLMORET_BROWSER_RUNTIME_ORIGIN must be an https:// origin: http://localhost:1"},
      {{"QUILLMORET_BROWSER_RUNTIME_ORIGIN=https://localhost:1", "QUILLMORET_BROWSER_RUNTIME_SHA256=ABC"},
       "QUILLMORET_BROWSER_RUNTIME_SHA256 must be 64 lower-case hexadecimal digits"},
      {{"QUILLMORET_BROWSER_RUNTIME_ORIGIN=https://localhost:1", "QUILLMORET_BROWSER_RUNTIME_SHA256=" + std::string(64, 'a'),
        "QUILLMORET_BROWSER_RUNTIME_SIZE=12kB"},
       "QUILLMORET_BROWSER_RUNTIME_SIZE must be a whole number of bytes: 12kB"},
  };
  // A faulty setting does not show in the status, which stays "missing". The reason appears when
  // something needs the runtime, that is on install and on open.
  for (const auto& c : unconfigured) {
    TestDaemon daemon(c.env, world.prefix());
    auto client = daemon.client("app-1");
    EXPECT_EQ(status(client), missing) << c.install_error;
    EXPECT_EQ(error(client, "browser.runtime.install"), c.install_error);
    EXPECT_EQ(error(client, "browser.open", {{"url", "about:blank"}}), c.install_error);
    // Refusing a setting must happen before anything is created on disk.
    EXPECT_FALSE(fs::exists(browser_home(daemon)));
  }

  // A runtime on disk: the marker and the execute bit decide.
  const std::string digest = std::string(64, 'b');
  // The one-byte archive "x" sets the expected size to 1, which is why download_bytes is 1 further
  // down. The digest is replaced by one the marker can simply repeat.
  TestDaemon daemon(world.env("x", {"QUILLMORET_BROWSER_RUNTIME_SHA256=" + digest}), world.prefix());
  auto client = daemon.client("app-1");
  const std::string home = browser_home(daemon);
  const std::string executable = runtime_dir(home) + "/chrome-linux64/chrome";
  install_by_hand(home, digest + "  \n\n");
  EXPECT_EQ(status(client), (Json{{"state", "ready"}, {"status", "ready"}, {"version", kVersion},
                                  {"executable", executable}}));
  Json unpinned = missing;
  unpinned["download_bytes"] = 1;  // the size setting
  // The marker is rewritten under a running daemon, and the next status already follows it. The
  // result is therefore read from disk and not remembered from the earlier answer.
  std::ofstream(runtime_dir(home) + "/.verified-sha256", std::ios::trunc) << std::string(64, 'B') << "\n";
  EXPECT_EQ(status(client), unpinned);
  std::ofstream(runtime_dir(home) + "/.verified-sha256", std::ios::trunc) << digest << "\n";
  EXPECT_EQ(status(client)["status"], "ready");
  // The marker is valid again at this point, so the lost execute bit alone turns the runtime back
  // to missing.
  fs::permissions(executable, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(status(client), unpinned);
}

// Follows one download from request to published runtime, opens a page with it, and then
// reinstalls it twice.
TEST(BrowserRuntimeInstall, DownloadsVerifiesPublishesAndOpensPages) {
  RuntimeWorld world;
  ASSERT_TRUE(world.server().ready());
  const std::string archive = runtime_zip();
  world.server().put(kArchivePath, archive);
  // Without the hold the check could finish between two polls, and the "checking" phase might not
  // be observed.
  world.set_mode("hold");
  TestDaemon daemon(world.env(archive), world.prefix());
  ASSERT_TRUE(daemon.ready());
  auto client = daemon.client("app-1");
  const std::string home = browser_home(daemon);

  const Json first = result(client, "browser.runtime.install");
  EXPECT_EQ(first["status"], "installing") << first.dump();
  const std::string operation = first.value("operation_id", "");
  EXPECT_EQ(operation.size(), 36u);
  // A request during a running installation joins it and gets the same operation id, which is also
  // why the download count further down is 1.
  EXPECT_EQ(result(client, "browser.runtime.install")["operation_id"], operation);

  // The phases come in their order; the hold keeps it in "checking".
  const std::vector<std::string> order = {"queued", "waiting", "downloading", "verifying", "extracting", "checking"};
  // Phases are sampled by polling, so short ones may be missed. Repeats are collapsed to one
  // entry.
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually(
      [&] {
        const Json now = status(client);
        const std::string phase = now.value("phase", "");
        if (seen.empty() || seen.back() != phase) seen.push_back(phase);
        // Both conditions are needed: the .held file proves that the script has reached its wait,
        // and the phase proves that the daemon reports it.
        return fs::exists(world.mode_file() + ".held") && phase == "checking";
      },
      60s))
      << status(client).dump();
  // Checks for an ordered subsequence: gaps are allowed, going back is not. After "verifying" the
  // search starts at index 3, so a later "downloading", which sits at index 2, would not be found.
  size_t at = 0;
  for (const auto& phase : seen) {
    auto it = std::find(order.begin() + at, order.end(), phase);
    ASSERT_NE(it, order.end()) << "phase " << phase << " out of order in " << Json(seen).dump();
    at = it - order.begin();
  }
  const Json held = status(client);
  EXPECT_EQ(held, (Json{{"state", "installing"}, {"status", "installing"}, {"phase", "checking"},
                        {"operation_id", operation}, {"error", nullptr}, {"version", kVersion}}));
  // The version check runs while the unpacked files are still in their staging folder. The folder
  // must be gone once the runtime is ready.
  EXPECT_EQ(staging_folders(home).size(), 1u);
  std::ofstream(world.mode_file() + ".release") << "";

  const std::string executable = runtime_dir(home) + "/chrome-linux64/chrome";
  ASSERT_TRUE(eventually([&] { return status_is(client, "ready"); }, 60s)) << status(client).dump();
  EXPECT_EQ(status(client),
            (Json{{"state", "ready"}, {"status", "ready"}, {"version", kVersion}, {"executable", executable}}));
  // The marker holds the archive's digest, not the executable's, followed by a newline.
  EXPECT_EQ(slurp(runtime_dir(home) + "/.verified-sha256"), sha256_of(archive) + "\n");
  EXPECT_EQ(slurp(runtime_dir(home) + "/chrome-linux64/resources.pak"), "pak");
  EXPECT_TRUE(staging_folders(home).empty());
  EXPECT_EQ(world.server().count(kArchivePath), 1);
  struct stat st {};
  // The version folder is closed to other users. The lock file is still there after success,
  // readable and writable by its owner alone.
  ASSERT_EQ(::stat(version_dir(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((version_dir(home) + "/.linux64.install.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The installed runtime opens a page.
  result(client, "browser.policy.set", {{"unsandboxed_fallback", true}});
  LoopbackHttpServer pages(kPages);
  const Json opened = result(client, "browser.open", {{"url", pages.url("/verbs.html")}, {"owner_id", "agent"}});
  EXPECT_FALSE(opened.value("browser_id", "").empty()) << opened.dump();
  // The script logs its own path before handing over to Chromium, so this line proves that the
  // page was opened by the installed copy and not by some other browser.
  EXPECT_THAT(slurp(world.chrome_log()), HasSubstr(executable + "\n"));
  end_browser_host(home);

  // A reinstall moves the runtime aside; only the newest copy stays.
  std::vector<std::string> previous;
  // Two rounds are needed: the first creates a set-aside copy, and the second shows that a newer
  // one replaces it.
  for (int round = 0; round < 2; ++round) {
    // Without its marker the runtime no longer counts as installed, so the request downloads again
    // although the files are still there. The mode is still "hold", but the release file exists,
    // so the check does not wait.
    fs::remove(runtime_dir(home) + "/.verified-sha256");
    const Json again = result(client, "browser.runtime.install");
    EXPECT_NE(again.value("operation_id", ""), operation);
    ASSERT_TRUE(eventually([&] { return status_is(client, "ready"); }, 60s)) << status(client).dump();
    const auto copies = entries_with(home, ".linux64-previous-");
    ASSERT_EQ(copies.size(), 1u) << Json(copies).dump();
    // One copy alone could be the old one left in place, so its name must also be new.
    EXPECT_TRUE(std::find(previous.begin(), previous.end(), copies[0]) == previous.end());
    previous.push_back(copies[0]);
    EXPECT_TRUE(fs::exists(version_dir(home) + "/" + copies[0] + "/chrome-linux64/chrome"));
  }
  // One download for the first installation and one for each of the two rounds.
  EXPECT_EQ(world.server().count(kArchivePath), 3);
}

TEST(BrowserRuntimeInstall, TwoDaemonsOfOneHomeDownloadOnce) {
  RuntimeWorld world;
  ASSERT_TRUE(world.server().ready());
  const std::string archive = runtime_zip();
  world.server().put(kArchivePath, archive);
  world.set_mode("hold");
  TempDir shared("qmbh");
  // A browser home has to be private to its owner, or the daemons would refuse it.
  fs::permissions(shared.path(), fs::perms::owner_all);
  const auto env = world.env(archive, {"QUILLMORET_BROWSER_HOME=" + shared.path()});
  TestDaemon first(env, world.prefix()), second(env, world.prefix());
  auto a = first.client("app-1");
  auto b = second.client("app-2");
  result(a, "browser.runtime.install");
  // The second daemon is asked only after the first is stopped inside its version check. This
  // fixes who comes first and makes "waiting" a state that lasts long enough to be seen.
  ASSERT_TRUE(eventually([&] { return fs::exists(world.mode_file() + ".held"); }, 60s)) << status(a).dump();
  result(b, "browser.runtime.install");
  ASSERT_TRUE(eventually([&] { return status(b).value("phase", "") == "waiting"; }, 30s)) << status(b).dump();
  std::ofstream(world.mode_file() + ".release") << "";
  ASSERT_TRUE(eventually([&] { return status_is(a, "ready") && status_is(b, "ready"); }, 60s))
      << status(a).dump() << status(b).dump();
  // After its wait the second daemon must accept the runtime the first one published and not fetch
  // the archive again.
  EXPECT_EQ(world.server().count(kArchivePath), 1);
  EXPECT_TRUE(staging_folders(shared.path()).empty());
}

// Each case gets a fresh daemon and home, lets one stage of the installation fail, and then tries
// a second time.
TEST(BrowserRuntimeInstall, FailuresLeaveNoStagingFolder) {
  RuntimeWorld world;
  ASSERT_TRUE(world.server().ready());
  const std::string good = runtime_zip();
  std::string flipped = good;
  // Changing one bit keeps the length, so the archive passes the size check and has to be caught
  // by its digest.
  flipped[flipped.size() / 2] ^= 0x01;
  // This archive, like the one with the old version, is both served and expected. Size and digest
  // then match, and the failure comes from the later stage under test.
  const std::string no_browser = make_zip({{"chrome-linux64/README", "nothing to run"}});
  const std::string old_version = runtime_zip("155.0.7000.1");
  // Leaves a working curl first on PATH. When /usr/bin/curl is hidden the installation must still
  // fail, which shows that it uses the fixed path and does not search PATH.
  fs::copy_file("/usr/bin/curl", world.bin() + "/curl");
  struct Case {
    std::string label;
    std::optional<std::string> served;  // nullopt: 404
    std::string expected;               // the archive the daemon is set up for
    std::string error;
    bool hide_curl = false;
  };
  const Case cases[] = {
      {"one flipped byte", flipped, good, "Browser runtime SHA-256 does not match the pinned manifest"},
      {"wrong size", good + "x", good, "Browser runtime archive size does not match the pinned manifest"},
      {"404", std::nullopt, good, "The requested URL returned error: 404"},
      {"no executable", no_browser, no_browser, "Verified browser archive contains no executable"},
      {"wrong version", old_version, old_version,
       "Downloaded browser executable did not report its pinned version; check required system libraries"},
      {"curl hidden", good, good, "Browser installation requires curl on this host", true},
  };
  for (const auto& c : cases) {
    // Removes the previous case's archive, so a case that serves nothing really gets a 404.
    fs::remove(world.server().files() + kArchivePath);
    if (c.served) world.server().put(kArchivePath, *c.served);
    std::vector<std::string> prefix;
    if (c.hide_curl) {
      // A mount namespace of its own keeps the bind mount from hiding curl for the rest of the
      // system. This needs the right to mount. The "sh" at the end fills $0, so "$@" is exactly
      // the command that follows, and if the mount fails the daemon does not start.
      prefix = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null /usr/bin/curl && exec \"$@\"", "sh"};
    }
    for (const auto& word : world.prefix()) prefix.push_back(word);
    TestDaemon daemon(world.env(c.expected), prefix);
    ASSERT_TRUE(daemon.ready()) << c.label;
    auto client = daemon.client("app-1");
    const std::string home = browser_home(daemon);
    const Json started = result(client, "browser.runtime.install");
    ASSERT_TRUE(eventually([&] { return status_is(client, "failed"); }, 60s)) << c.label << status(client).dump();
    const Json failed = status(client);
    EXPECT_EQ(failed["phase"], "failed") << c.label;
    // A failed status keeps the id of its operation, so a client can tell which request it belongs
    // to.
    EXPECT_EQ(failed["operation_id"], started["operation_id"]) << c.label;
    EXPECT_THAT(failed.value("error", ""), HasSubstr(c.error)) << c.label;
    if (c.label == "404") {
      // 22 is curl's exit code for an HTTP error status when it is told to fail on one.
      EXPECT_THAT(failed.value("error", ""), ::testing::StartsWith("Browser runtime tool /usr/bin/curl failed: curl: (22)"));
    }
    EXPECT_TRUE(staging_folders(home).empty()) << c.label << " " << Json(staging_folders(home)).dump();
    // A failed installation must not leave a runtime folder that a later status could take for a
    // finished one.
    EXPECT_FALSE(fs::exists(runtime_dir(home))) << c.label;
    // The ready wait reports the failure of the next attempt, which has an
    // operation of its own.
    const Json next = result(client, "browser.runtime.install");
    EXPECT_NE(next.value("operation_id", ""), started.value("operation_id", "")) << c.label;
    // Opening a page waits for the running installation and passes on its error.
    EXPECT_THAT(error(client, "browser.open", {{"url", "about:blank"}}), HasSubstr(c.error)) << c.label;
    EXPECT_TRUE(eventually([&] { return status_is(client, "failed"); }, 60s)) << c.label;
    EXPECT_TRUE(staging_folders(home).empty()) << c.label;
  }
}

// The runtime is already on disk with a valid marker, so the request goes straight to the start
// check and the library installer. No archive server is needed.
TEST(BrowserRuntimeLibraries, MissingLibrariesAreInstalledBeforeTheBrowserIsAccepted) {
  RuntimeWorld world;
  const std::string digest = std::string(64, 'c');
  world.set_mode("missing-lib");
  world.put_state("uid", "0\n");
  world.put_state("hold-install");
  world.put_state("on-install", "printf '' >'" + world.mode_file() + "'\n");
  TestDaemon daemon(world.env("x", {"QUILLMORET_BROWSER_RUNTIME_SHA256=" + digest}), world.prefix());
  auto client = daemon.client("app-1");
  const std::string home = browser_home(daemon);
  install_by_hand(home, digest + "\n");

  const Json started = result(client, "browser.runtime.install");
  // There is no operation id here, unlike in the reply to a download. Comparing whole objects pins
  // that difference.
  EXPECT_EQ(started, (Json{{"state", "installing"}, {"status", "installing"}, {"phase", "libraries"},
                           {"version", kVersion}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(world.state() + "/install-held"); }, 60s));
  // The status must not say ready while the installation runs, although marker and executable are
  // already in order.
  EXPECT_EQ(status(client), started);
  std::ofstream(world.state() + "/release-install") << "";
  ASSERT_TRUE(eventually([&] { return status_is(client, "ready"); }, 60s)) << status(client).dump();
  EXPECT_THAT(slurp(world.state() + "/calls"), HasSubstr("install -y --no-install-recommends libasound2t64"));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/browser-libraries.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home + "/.libraries.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One daemon serves all the cases, so each request after the first also shows that an earlier
// failure does not block a new attempt.
TEST(BrowserRuntimeLibraries, ABrowserThatStillCannotStartFails) {
  RuntimeWorld world;
  const std::string digest = std::string(64, 'd');
  world.put_state("installed", "");  // nothing installed, and no root or sudo
  TestDaemon daemon(world.env("x", {"QUILLMORET_BROWSER_RUNTIME_SHA256=" + digest}), world.prefix());
  auto client = daemon.client("app-1");
  const std::string home = browser_home(daemon);
  install_by_hand(home, digest + "\n");
  // The reported error joins the browser's reason and the installer's own message, in that order.
  const std::string no_privilege = "Installing the browser's system libraries needs root or passwordless sudo.";
  struct Case {
    std::string mode;
    std::string message;
  };
  // In the "long" case the script prints 700 characters and the message keeps the first 600.
  const Case cases[] = {
      {"missing-lib", "Chrome cannot start on this host: the system library libnss3.so is missing. " + no_privilege},
      {"silent", "Chrome cannot start on this host: it exited without saying why. " + no_privilege},
      {"long", "Chrome cannot start on this host: " + std::string(600, 'x') + ". " + no_privilege},
  };
  for (const auto& c : cases) {
    world.set_mode(c.mode);
    result(client, "browser.runtime.install");
    ASSERT_TRUE(eventually([&] { return status_is(client, "failed"); }, 60s)) << c.mode << status(client).dump();
    const Json failed = status(client);
    // A failure here keeps the phase "libraries", while a failed download reports the phase
    // "failed".
    EXPECT_EQ(failed["phase"], "libraries") << c.mode;
    EXPECT_EQ(failed["version"], kVersion) << c.mode;
    // Only the beginning is compared, so further text after the privilege message is allowed.
    EXPECT_THAT(failed.value("error", ""), ::testing::StartsWith(c.message)) << c.mode;
    // The ready wait tries again and reports the same.
    EXPECT_THAT(error(client, "browser.open", {{"url", "about:blank"}}), ::testing::StartsWith(c.message)) << c.mode;
  }
  // Once the browser starts, the next request accepts it.
  world.set_mode("");
  // No library was installed in between. An empty mode file makes the browser start, and that
  // alone is enough for acceptance.
  result(client, "browser.runtime.install");
  EXPECT_TRUE(eventually([&] { return status_is(client, "ready"); }, 60s)) << status(client).dump();
}

}  // namespace
}  // namespace qm::test
