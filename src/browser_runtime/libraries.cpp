/*
 * Decides whether a browser executable can run on this host and, when it cannot or no font is
 * found, runs a shell installer and tests again. install_browser_libraries drives the rest: a
 * trial start, a font scan, the script, then a second trial start whose result alone decides
 * between done and failed. One mutex guards the shared state just for the length of a copy, while
 * another is held for the whole installation, so the state stays readable meanwhile. A file lock
 * in the browser home keeps other processes out too.
 */
#include "browser_runtime/libraries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "browser_host/host_service.h"
#include "browser_remote/paths.h"
#include "browser_runtime/tools.h"

namespace qm {
std::string_view embedded_browser_libraries_script();
}  // namespace qm

namespace qm::browser {
namespace {

constexpr uint64_t kStartCheckSeconds = 15;
constexpr uint64_t kInstallerSeconds = 600;
constexpr size_t kFontEntriesPerFolder = 4096;
constexpr size_t kErrorLineChars = 600;

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
// Use this only with state_mutex held. Callers outside get a copy, because a reference would still
// be in use after the lock is gone.
LibraryInstallState& state_slot() {
  static LibraryInstallState state;
  return state;
}
// Held for a whole installation: one script run at a time in this process.
std::mutex& installation_mutex() {
  static std::mutex m;
  return m;
}

bool is_done() { return library_install_state().phase == LibraryInstallState::Phase::kDone; }

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes the name by value because it is lowered in place, so "Arial.TTF" matches ".ttf".
bool is_font_name(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* suffix : {".ttf", ".otf", ".ttc", ".pfb", ".pcf.gz"}) {
    if (ends_with(name, suffix)) return true;
  }
  return false;
}

// Cuts UTF-8 text after `count` code points.
std::string first_chars(std::string_view text, size_t count) {
  size_t end = 0, seen = 0;
  while (end < text.size() && seen < count) {
    // Bytes of the form 10xxxxxx continue a code point, so the cut cannot land inside one: for
    // "é!" and a count of 1, end passes both bytes of "é" and stops at 2.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++seen;
  }
  return std::string(text.substr(0, end));
}

// Runs the installer script under the cross-process lock; gives its message
// when something went wrong.
std::optional<std::string> run_installer_script() {
  const std::string home = browser_home_dir();
  if (auto why = ensure_browser_state_dir(home)) return "Cannot create browser home: " + *why;
  const std::string lock_path = join_path(home, ".libraries.lock");
  // The lock lasts as long as this descriptor, so it must stay open until the script has ended.
  // Close-on-exec keeps the script, and whatever it leaves running, from holding the lock further.
  ScopedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.ok()) return "Cannot lock the browser library installation: " + os_error_text(errno);
  // Waits without a time limit while another process installs. A signal can interrupt the wait,
  // and that alone is a reason to try again.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return "Cannot lock the browser library installation: " + os_error_text(errno);
  }
  const std::string script = join_path(home, "browser-libraries.sh");
  // Written on each run and only under the lock, so an older copy left in the home is not what the
  // shell executes.
  if (int e = write_file_atomically(script, browser_libraries_script(), 0700); e != 0) {
    return "Cannot write the browser library installer: " + os_error_text(e);
  }
  ProgramResult run = run_program_with_timeout("/bin/sh", {script}, home, own_environment(), kInstallerSeconds);
  if (const auto* failure = std::get_if<std::string>(&run)) return *failure;
  const auto& output = std::get<ProgramOutput>(run);
  if (output.success()) return std::nullopt;
  return first_error_line(output.stderr_bytes).value_or("The browser library installer failed");
}

}  // namespace

LibraryInstallState library_install_state() {
  std::lock_guard<std::mutex> lock(state_mutex());
  return state_slot();
}

void set_library_install_state(LibraryInstallState state) {
  std::lock_guard<std::mutex> lock(state_mutex());
  state_slot() = std::move(state);
}

std::string_view browser_libraries_script() { return embedded_browser_libraries_script(); }

std::optional<std::string> first_error_line(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  for (auto line : split_on(valid, '\n')) {
    line = trim_unicode_white_space(line);
    if (!line.empty()) return first_chars(line, kErrorLineChars);
  }
  return std::nullopt;
}

std::optional<std::string> check_browser_runtime_starts(const std::string& executable) {
  std::string folder = parent_path(executable);
  // A bare name such as "chrome" has no folder part, so its trial runs in the root folder.
  if (executable.find('/') == std::string::npos) folder = "/";
  ProgramResult run = run_program_with_timeout(executable, {"--version"}, folder, own_environment(), kStartCheckSeconds);
  if (const auto* failure = std::get_if<std::string>(&run)) return *failure;
  const auto& output = std::get<ProgramOutput>(run);
  if (output.success()) return std::nullopt;
  const std::string err = to_valid_utf8(output.stderr_bytes);
  constexpr std::string_view kMarker = "error while loading shared libraries: ";
  // The dynamic loader writes "...shared libraries: libnss3.so: cannot open shared object file",
  // so the name ends at the next colon and "libnss3.so" is left. Without another colon, find gives
  // npos and the whole rest is kept.
  if (size_t at = err.find(kMarker); at != std::string::npos) {
    std::string_view rest = std::string_view(err).substr(at + kMarker.size());
    rest = rest.substr(0, rest.find(':'));
    return "the system library " + std::string(trim_unicode_white_space(rest)) + " is missing";
  }
  return first_error_line(err).value_or("it exited without saying why");
}

bool dir_has_font_files(const std::string& dir, int depth) {
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return false;
  size_t looked = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Entries are counted before stat is called, which bounds the work in a huge folder. A false
    // result can therefore also mean that the font lay beyond the limit.
    if (++looked > kFontEntriesPerFolder) break;
    const std::string path = join_path(dir, name);
    struct stat st {};
    // stat follows links, so a folder linked to its own parent would recurse without end if depth
    // did not fall by one at each level.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (depth > 0 && dir_has_font_files(path, depth - 1)) return true;
      continue;
    }
    if (is_font_name(name)) return true;
  }
  return false;
}

bool fonts_present() {
  const auto home = home_dir();
  const std::string user = home ? *home + "/" : std::string();
  for (const std::string& dir : {std::string("/usr/share/fonts"), std::string("/usr/local/share/fonts"),
                                 user + ".fonts", user + ".local/share/fonts"}) {
    // Depth 4 reaches files in fonts/a/b/c/d but not in a folder below d.
    if (dir_has_font_files(dir, 4)) return true;
  }
  return false;
}

std::optional<std::string> install_browser_libraries(const std::string& executable) {
  if (is_done()) return std::nullopt;
  std::lock_guard<std::mutex> whole(installation_mutex());
  // Asked again because another thread may have finished the installation while this one waited
  // for the mutex.
  if (is_done()) return std::nullopt;

  std::optional<std::string> installer_message;
  // A value from the check is the reason the browser does not start, so "true" means failure here.
  // Fonts are scanned only when the browser does start.
  if (check_browser_runtime_starts(executable) || !fonts_present()) {
    set_library_install_state({LibraryInstallState::Phase::kRunning, {}});
    installer_message = run_installer_script();
  }
  // The script's own failure is not decisive: if the browser starts now, its message is dropped.
  // Fonts are not looked for again either, so a host still without them ends as done.
  auto still = check_browser_runtime_starts(executable);
  if (!still) {
    set_library_install_state({LibraryInstallState::Phase::kDone, {}});
    return std::nullopt;
  }
  // Joins both reasons, for example "Chrome cannot start on this host: the system library
  // libnss3.so is missing. The browser library installer failed".
  std::string error = "Chrome cannot start on this host: " + *still;
  if (installer_message) error += ". " + *installer_message;
  set_library_install_state({LibraryInstallState::Phase::kFailed, error});
  return error;
}

void install_browser_libraries_thread(std::string executable) {
  set_current_thread_name("browser-libraries");
  (void)install_browser_libraries(executable);
}

}  // namespace qm::browser
