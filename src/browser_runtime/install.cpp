// The runtime's status, the install request, the installation thread and the
// ready wait.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "browser_host/host_service.h"
#include "browser_remote/paths.h"
#include "browser_runtime/libraries.h"
#include "browser_runtime/runtime.h"
#include "browser_runtime/tools.h"

namespace qm::browser {
namespace {

constexpr uint64_t kDownloadSeconds = 900;
constexpr uint64_t kUnzipSeconds = 120;
constexpr uint64_t kVersionSeconds = 15;
// The tool limits add up to 900 + 120 + 15 = 1035 s, before any time spent on the lock or the
// libraries, so this wait can end while the installation is still running.
constexpr auto kReadyWait = std::chrono::seconds(960);

// The installation this process runs or ran last; absent until the first.
struct RuntimeInstallState {
  // The key of the record: setters and readers compare it with their own folder, so progress of
  // one runtime is not shown for another.
  std::string runtime_dir;
  std::string operation_id;
  std::string phase;
  std::optional<std::string> error;
  // Set on success and on failure, with error telling which. Until it is set, a new request for
  // the same folder joins this installation instead of starting one.
  bool finished = false;
};

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}
// The reference leads to shared state, so callers hold install_mutex for as long as they use it.
std::optional<RuntimeInstallState>& install_record() {
  static std::optional<RuntimeInstallState> record;
  return record;
}

// Hands out a copy, so status and the ready wait can look at it without holding the lock during
// file access.
std::optional<RuntimeInstallState> copy_install_record() {
  std::lock_guard<std::mutex> lock(install_mutex());
  return install_record();
}

void set_install_phase(const std::string& runtime_dir, const char* phase) {
  std::lock_guard<std::mutex> lock(install_mutex());
  auto& record = install_record();
  // A thread whose record was replaced by an installation into another folder finds no match, and
  // its phase is dropped.
  if (record && record->runtime_dir == runtime_dir) record->phase = phase;
}

void finish_install(const std::string& runtime_dir, const std::optional<std::string>& failure) {
  std::lock_guard<std::mutex> lock(install_mutex());
  auto& record = install_record();
  if (!record || record->runtime_dir != runtime_dir) return;
  record->finished = true;
  record->phase = failure ? "failed" : "ready";
  record->error = failure;
}

Json runtime_document_for(const char* state) { return Json{{"state", state}, {"status", state}}; }

// Text that the conversion would alter is not valid UTF-8.
bool is_utf8(const std::string& text) { return to_valid_utf8(text) == text; }

// Removes a tree without following links: a link in place of a folder is
// unlinked, never entered.
void remove_tree_nofollow(const std::string& path) {
  // A failed removal leaves files behind but does not change the outcome of the installation.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The staging folder of one installation, removed whatever the outcome.
class StagingFolder {
 public:
  // Takes over a folder that already exists. Copying is deleted, since a second owner would remove
  // the folder while the first still uses it.
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  ~StagingFolder() { remove_tree_nofollow(path_); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The copies of the runtime moved aside by earlier installs.
void remove_older_previous_copies(const std::string& version_dir, const std::string& platform) {
  // For a platform p the prefix is ".p-previous-", which matches neither the lock file
  // ".p.install.lock" nor a staging folder ".p." plus UUID.
  const std::string prefix = "." + platform + "-previous-";
  std::unique_ptr<DIR, CloseDir> listing(::opendir(version_dir.c_str()));
  if (!listing) return;
  // Paths are gathered first and removed after the listing is closed, because changing a folder
  // during readdir leaves it open which entries are still returned.
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string path = join_path(version_dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    doomed.push_back(path);
  }
  listing.reset();
  for (const auto& path : doomed) remove_tree_nofollow(path);
}

// Runs with the installation lock held. Everything up to the marker happens inside staging, so a
// failed download, check or unpack leaves the current runtime_dir untouched.
std::optional<std::string> unpack_and_publish(const RuntimeSelection& s, const std::string& version_dir,
                                              const std::string& staging) {
  const Artifact& artifact = s.artifact;
  const std::string& runtime_dir = s.runtime_dir;
  const std::string archive = join_path(staging, "chrome.zip");
  set_install_phase(runtime_dir, "downloading");
  if (!is_utf8(archive)) return std::string("Non-UTF8 download path");
  // The -f option turns an HTTP error status into a failure instead of saving the error page as
  // the archive. --proto-redir holds redirects to https as well. The 900 given to curl equals
  // kDownloadSeconds; change them together.
  ToolOutcome fetched = run_install_tool("curl",
                                         {"-fsSL", "--proto", "=https", "--proto-redir", "=https", "--connect-timeout",
                                          "30", "--max-time", "900", "--retry", "2", "-o", archive, artifact.url},
                                         staging, kDownloadSeconds);
  if (!fetched.ok) return fetched.error;

  set_install_phase(runtime_dir, "verifying");
  {
    ScopedFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return "Cannot open the browser runtime archive: " + os_error_text(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return "Cannot read the browser runtime archive: " + os_error_text(errno);
    // The length costs one fstat, so a truncated download is refused before the whole file is
    // hashed.
    if (static_cast<uint64_t>(st.st_size) != artifact.size) {
      return std::string("Browser runtime archive size does not match the pinned manifest");
    }
    std::string error;
    auto digest = sha256_hex_of_fd(fd.get(), &error);
    if (!digest) return "Cannot read the browser runtime archive: " + error;
    // Compared before unzip runs, so an archive with another digest is not unpacked at all.
    if (*digest != artifact.sha256) return std::string("Browser runtime SHA-256 does not match the pinned manifest");
  }

  const std::string unpacked = join_path(staging, "unpacked");
  if (::mkdir(unpacked.c_str(), 0700) != 0) return "Cannot create the unpack folder: " + os_error_text(errno);
  set_install_phase(runtime_dir, "extracting");
  if (!is_utf8(archive)) return std::string("Non-UTF8 archive path");
  if (!is_utf8(unpacked)) return std::string("Non-UTF8 runtime path");
  ToolOutcome unzipped = run_install_tool("unzip", {"-q", archive, "-d", unpacked}, staging, kUnzipSeconds);
  if (!unzipped.ok) return unzipped.error;
  const std::string executable = join_path(unpacked, artifact.executable);
  if (!is_executable_file(executable)) return std::string("Verified browser archive contains no executable");

  set_install_phase(runtime_dir, "checking");
  // Comes before the version check, because the browser cannot start while shared libraries it
  // needs are absent.
  if (auto failed = install_browser_libraries(executable)) return failed;
  ToolOutcome version = run_browser_tool(executable, {"--version"}, unpacked, kVersionSeconds);
  if (!version.ok) return version.error;
  // The version only has to occur somewhere in the output, so a product name before it or a suffix
  // after it does no harm.
  if (to_valid_utf8(version.output).find(s.manifest.version) == std::string::npos) {
    return std::string(
        "Downloaded browser executable did not report its pinned version; check required system libraries");
  }

  // Written after the checks and before the rename, so the marker arrives together with the
  // complete folder. Written into runtime_dir afterwards, it would leave a moment when the folder
  // is there without it.
  if (int e = write_file_atomically(join_path(unpacked, ".verified-sha256"), artifact.sha256 + "\n", 0600); e != 0) {
    return "Cannot write the browser runtime marker: " + os_error_text(e);
  }
  std::string previous;
  struct stat st {};
  // rename cannot replace a folder that has entries, so an existing runtime is moved aside first.
  // lstat also finds a dangling link in its place, which would be moved in the same way.
  if (::lstat(runtime_dir.c_str(), &st) == 0) {
    // Only the copy moved aside now stays (a running browser may still use
    // it); older ones go first, so that once the new runtime shows as ready
    // the folder holds its final set.
    remove_older_previous_copies(version_dir, artifact.platform);
    previous = join_path(version_dir, "." + artifact.platform + "-previous-" + new_uuid_v4());
    if (::rename(runtime_dir.c_str(), previous.c_str()) != 0) {
      return "Cannot publish browser runtime: " + os_error_text(errno);
    }
  }
  // Staging lies inside version_dir, so this stays on one filesystem and the whole tree appears in
  // a single step.
  if (::rename(unpacked.c_str(), runtime_dir.c_str()) != 0) {
    return "Cannot publish browser runtime: " + os_error_text(errno);
  }
  return std::nullopt;
}

std::optional<std::string> install_runtime(const RuntimeSelection& s) {
  const std::string& runtime_dir = s.runtime_dir;
  // For a runtime_dir of /h/r/1.2/p, version_dir is /h/r/1.2, and the folders made private are the
  // browser home, /h/r and /h/r/1.2, outermost first.
  const std::string version_dir = parent_path(runtime_dir);
  if (runtime_dir.find('/') == std::string::npos || version_dir.empty()) return std::string("Invalid runtime path");
  // The home and each folder under it: private, made 0700, never chmod-ed.
  for (const std::string& dir : {browser_home_dir(), parent_path(version_dir), version_dir}) {
    if (auto refused = ensure_browser_state_dir(dir)) return refused;
  }
  // The lock file sits beside runtime_dir because that folder is itself renamed. It is left in
  // place after use: if it were unlinked, two processes could hold locks on two different files of
  // the same name.
  const std::string lock_path = join_path(version_dir, "." + s.artifact.platform + ".install.lock");
  ScopedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.ok()) return "Cannot lock browser installation: " + os_error_text(errno);
  set_install_phase(runtime_dir, "waiting");
  // Waits without a time limit while another process installs; a signal only restarts the wait.
  // Closing the descriptor releases the lock, so every return below gives it up.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return "Cannot lock browser installation: " + os_error_text(errno);
  }
  // Another process may have finished it while this one waited.
  if (read_verified_sha256(runtime_dir, s.artifact)) return std::nullopt;

  const std::string staging_path = join_path(version_dir, "." + s.artifact.platform + "." + new_uuid_v4());
  if (::mkdir(staging_path.c_str(), 0700) != 0) {
    return "Cannot create the browser staging folder: " + os_error_text(errno);
  }
  // Created only once mkdir has succeeded, and declared after the lock, so the folder is removed
  // while the lock is still held. By then a published tree has been moved out of it.
  StagingFolder staging(staging_path);
  return unpack_and_publish(s, version_dir, staging.path());
}

// Takes the selection by value, since the detached thread outlives the request that started it.
// finish_install runs on success and failure alike; without it later requests would join an
// installation that had ended.
void download_browser_runtime(RuntimeSelection selection) {
  set_current_thread_name("browser-runtime-install");
  const auto failure = install_runtime(selection);
  if (failure) log_line("browser runtime installation failed: " + *failure);
  finish_install(selection.runtime_dir, failure);
}

// The runtime itself is in place here, so the library phase alone decides the word. Any phase
// other than running or failed reads as "ready".
Json verified_status(const RuntimeSelection& s, const std::string& executable, const LibraryInstallState& libraries) {
  using Phase = LibraryInstallState::Phase;
  Json out;
  if (libraries.phase == Phase::kRunning) {
    out = runtime_document_for("installing");
    out["phase"] = "libraries";
  } else if (libraries.phase == Phase::kFailed) {
    out = runtime_document_for("failed");
    out["phase"] = "libraries";
    out["error"] = libraries.message;
  } else {
    out = runtime_document_for("ready");
    out["executable"] = executable;
  }
  out["version"] = s.manifest.version;
  return out;
}

}  // namespace

// The sources are asked in order: an override, the selected artifact, the files on disk, this
// process's record, and at last "missing". An override therefore hides the state of the managed
// runtime.
Json browser_runtime_status() {
  if (auto chosen = browser_executable_override()) {
    if (!chosen->error.empty()) {
      Json out = runtime_document_for("failed");
      out["error"] = chosen->error;
      return out;
    }
    Json out = runtime_document_for("ready");
    out["source"] = "override";
    out["executable"] = chosen->path;
    return out;
  }
  auto selected = select_browser_runtime_artifact();
  if (auto* failure = std::get_if<SelectionFailure>(&selected)) {
    if (failure->unsupported) {
      Json out = runtime_document_for("unsupported");
      out["error"] = failure->message;
      return out;
    }
    Json out = runtime_document_for("missing");
    out["version"] = failure->version;
    out["download_bytes"] = failure->download_bytes;
    return out;
  }
  const auto& s = std::get<RuntimeSelection>(selected);
  const LibraryInstallState libraries = library_install_state();
  // The disk is asked before the record, so a runtime finished by another process shows as in
  // place even when this process's own attempt failed.
  if (auto executable = read_verified_sha256(s.runtime_dir, s.artifact)) return verified_status(s, *executable, libraries);
  if (auto record = copy_install_record(); record && record->runtime_dir == s.runtime_dir) {
    const char* word = record->error ? "failed" : "installing";
    Json out = runtime_document_for(word);
    const bool libraries_running = libraries.phase == LibraryInstallState::Phase::kRunning;
    // Libraries are installed within the "checking" phase, so the more exact word replaces it
    // while they run. After a failure the record's own phase, "failed", stays.
    out["phase"] = (!record->error && libraries_running) ? std::string("libraries") : record->phase;
    out["operation_id"] = record->operation_id;
    out["error"] = record->error ? Json(*record->error) : Json(nullptr);
    out["version"] = s.manifest.version;
    return out;
  }
  Json out = runtime_document_for("missing");
  out["version"] = s.manifest.version;
  out["download_bytes"] = s.artifact.size;
  return out;
}

std::variant<Json, std::string> start_browser_runtime_install() {
  if (auto chosen = browser_executable_override()) {
    if (!chosen->error.empty()) return chosen->error;
    return browser_runtime_status();
  }
  auto selected = select_browser_runtime_artifact();
  if (auto* failure = std::get_if<SelectionFailure>(&selected)) return failure->message;
  auto& s = std::get<RuntimeSelection>(selected);

  if (auto executable = read_verified_sha256(s.runtime_dir, s.artifact)) {
    using Phase = LibraryInstallState::Phase;
    const auto phase = library_install_state().phase;
    // Running means a thread is already at work and done means nothing is left to do. Any other
    // phase, a failed one included, goes on, so asking again is how a failed library step is
    // retried.
    if (phase == Phase::kRunning || phase == Phase::kDone) return browser_runtime_status();
    // When the browser starts and fonts are present, the libraries are marked done without an
    // installer thread.
    if (!check_browser_runtime_starts(*executable) && fonts_present()) {
      set_library_install_state({Phase::kDone, {}});
      return browser_runtime_status();
    }
    // Set before the thread starts, so the status returned below already shows "installing" and a
    // quick thread's final state is not overwritten.
    set_library_install_state({Phase::kRunning, {}});
    try {
      std::thread(install_browser_libraries_thread, *executable).detach();
    } catch (const std::system_error& e) {
      set_library_install_state({Phase::kFailed, "Cannot start the browser library installer: " +
                                                     os_error_text(e.code().value())});
    }
    return browser_runtime_status();
  }

  {
    // The check and the new record share one lock, so two requests cannot both start a thread. The
    // block ends before browser_runtime_status, which takes the same mutex through
    // copy_install_record and would deadlock inside it.
    std::lock_guard<std::mutex> lock(install_mutex());
    auto& record = install_record();
    if (record && record->runtime_dir == s.runtime_dir && !record->finished) {
      // A second request joins the running installation.
    } else {
      record = RuntimeInstallState{s.runtime_dir, new_uuid_v4(), "queued", std::nullopt, false};
      try {
        // The thread may run at once, but its first phase change waits until this block releases
        // the mutex.
        std::thread(download_browser_runtime, s).detach();
      } catch (const std::system_error& e) {
        const std::string error = "Cannot start browser runtime installer: " + os_error_text(e.code().value());
        // No thread exists to finish this record, so it is closed here; left open, each later
        // request would join an installation that does not run.
        record->finished = true;
        record->phase = "failed";
        record->error = error;
        return error;
      }
    }
  }
  return browser_runtime_status();
}

BrowserRuntimeReady ensure_browser_runtime_ready() {
  if (auto chosen = browser_executable_override()) return {chosen->path, chosen->error};
  auto selected = select_browser_runtime_artifact();
  if (auto* failure = std::get_if<SelectionFailure>(&selected)) return {{}, failure->message};
  const auto& s = std::get<RuntimeSelection>(selected);
  // Shared by the quick path and the wait: a runtime on disk is handed out only after its
  // libraries are installed too, and a failure there gives an error with no path.
  auto ready_with = [](const std::string& executable) -> BrowserRuntimeReady {
    if (auto failed = install_browser_libraries(executable)) return {{}, *failed};
    return {executable, {}};
  };
  if (auto executable = read_verified_sha256(s.runtime_dir, s.artifact)) return ready_with(*executable);

  auto started = start_browser_runtime_install();
  if (auto* error = std::get_if<std::string>(&started)) return {{}, *error};
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  for (;;) {
    // Looks at the disk on each turn, so a runtime published by another process ends the wait as
    // well, even if this process's record holds an error.
    if (auto executable = read_verified_sha256(s.runtime_dir, s.artifact)) return ready_with(*executable);
    if (auto record = copy_install_record(); record && record->runtime_dir == s.runtime_dir && record->error) {
      return {{}, *record->error};
    }
    // Ends only this wait: the installation thread goes on, and a later call finds the finished
    // runtime or joins the same installation.
    if (std::chrono::steady_clock::now() >= deadline) {
      return {{}, "Browser runtime installation is still running; inspect dev browser runtime status"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qm::browser
