/*
 * Writes the embedded scripts to disk and runs them, and holds the wait helpers for attached
 * children. Both runners have stage_script put the text in a folder named after the server version
 * and pass this program's own path to the script in an environment variable. They differ at the
 * end: run_system_script replaces the process and returns just on failure, while
 * run_browser_script starts a child, waits for it and reports its status.
 */
#include "remote_dev_cli/scripts.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "wire/daemon_client.h"
#include "wire/rpc.h"

namespace qm::dev {

namespace {

constexpr std::string_view kVersionPlaceholder = "__QUILLMORET_CLI_VERSION__";

// The version in the path keeps the scripts of different versions apart, so one does not overwrite
// the other's.
std::string cli_folder(const std::string& base) { return join_path(join_path(base, "cli"), kServerVersion); }

bool is_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The fallback serves when PATH is unset; a PATH that is set but empty is passed on as it is.
std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// Whether `path` is a regular file of exactly `text`. Every call checks the
// staged script, so it is compared a page at a time as it is read, with
// nothing copied or allocated.
bool holds_exactly(const std::string& path, std::string_view text) {
  // Without O_NONBLOCK, opening a FIFO at this path would wait for a writer; this way the open
  // returns and the S_ISREG check turns it down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == text.size();
  char buf[4096];
  size_t at = 0;
  while (same) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file counts as a match just when the whole text was compared. A text of 5000 bytes
      // takes reads of 4096, 904 and 0, with `at` at 5000 on the last.
      same = n == 0 && at == text.size();
      break;
    }
    const size_t got = static_cast<size_t>(n);
    // The length test comes first: it keeps memcmp inside `text` if the file grows after fstat,
    // and keeps `at` from passing the size.
    same = got <= text.size() - at && std::memcmp(buf, text.data() + at, got) == 0;
    at += got;
  }
  ::close(fd);
  return same;
}

}  // namespace

// Goes over the source text once and copies the pieces between placeholders, so an inserted
// version is not searched again. Text without a placeholder comes back unchanged.
std::string stamped_system_script(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t at = text.find(kVersionPlaceholder, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(kServerVersion);
    start = at + kVersionPlaceholder.size();
  }
  out.append(text.substr(start));
  return out;
}

// Gives the script's path, and writes the file just when its content differs from `text`.
// `folder_failed` may be null; it tells a caller whether `*error` is about the folder or about the
// file.
std::optional<std::string> stage_script(const std::string& dir, const std::string& name, std::string_view text,
                                        std::string* error, bool* folder_failed) {
  std::string why;
  if (folder_failed) *folder_failed = false;
  if (!ensure_user_dir(dir, 022, &why)) {
    *error = why;
    if (folder_failed) *folder_failed = true;
    return std::nullopt;
  }
  const std::string path = join_path(dir, name);
  if (holds_exactly(path, text)) return path;
  if (int e = write_file_atomically(path, text, 0700); e != 0) {
    *error = system_error_text(e);
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> current_executable_path(std::string* error) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) {
    *error = system_error_text(errno);
    return std::nullopt;
  }
  // readlink adds no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

std::string run_system_script(const std::vector<std::string>& args, std::string_view text) {
  auto home = home_dir();
  if (!home) return "HOME is not set";
  const std::string dir = cli_folder(join_path(*home, ".quillmoret"));
  std::string error;
  bool folder_failed = false;
  auto script = stage_script(dir, "dev-system.bash", stamped_system_script(text), &error, &folder_failed);
  // A folder error is returned as it is, while a failed write gets the prefix.
  if (!script) return folder_failed ? error : "cannot stage the dev CLI: " + error;
  auto program = current_executable_path(&error);
  if (!program) return "cannot locate the dev CLI: " + error;

  // The first existing candidate wins; if there is none, the bare name is left for
  // replace_process, which is given the search path.
  std::string bash = "bash";
  for (const char* candidate : {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash", "/opt/homebrew/bin/bash"}) {
    if (is_regular_file(candidate)) {
      bash = candidate;
      break;
    }
  }
  std::vector<std::string> argv{bash, *script};
  argv.insert(argv.end(), args.begin(), args.end());
  int e = replace_process(bash, argv, environment_with({{"QUILLMORET_DEV_RPC_TRANSPORT", *program}}), search_path());
  return "cannot run the dev CLI script: " + system_error_text(e);
}

// Unlike the system script, this text is staged without stamping a version into it.
std::optional<std::string> run_browser_script(const std::string& browser_home, const std::vector<std::string>& words,
                                              std::string_view text) {
  std::string error;
  auto script = stage_script(cli_folder(browser_home), "dev-browser", text, &error);
  if (!script) return error;
  auto program = current_executable_path(&error);
  if (!program) return error;

  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"/bin/sh", *script};
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  spec.env = environment_with({{"QUILLMORET_BROWSER_RPC_TRANSPORT", *program},
                               {"QUILLMORET_SOCKET_PATH", daemon_client_socket_path()}});
  spec.stdin_fd = STDIN_FILENO;
  spec.stdout_fd = STDOUT_FILENO;
  spec.stderr_fd = STDERR_FILENO;
  spec.own_process_group = false;  // Ctrl-C in the terminal reaches the script
  int e = 0;
  auto pid = spawn_process(spec, &e);
  if (!pid) return "Cannot run browser CLI: " + system_error_text(e);
  int status = 0;
  if (int wait_errno = wait_attached_child(*pid, &status)) return "Cannot run browser CLI: " + system_error_text(wait_errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "Browser command failed (" + wait_status_text(status) + ")";
}

// Returns 0 or the errno of waitpid. The child must already be running: ignored signals stay
// ignored across exec, so setting this up before the spawn would make the child deaf to Ctrl-C as
// well.
int wait_attached_child(pid_t pid, int* wait_status) {
  // The terminal's Ctrl-C is the child's to handle; we only wait for it.
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  pid_t r;
  do {
    r = ::waitpid(pid, wait_status, 0);
  } while (r < 0 && errno == EINTR);
  // Saved before the handlers are restored, because those calls may change errno.
  int wait_errno = r < 0 ? errno : 0;
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  return wait_errno;
}

// Exit code 3 gives `exit status: 3`, and death by signal 9 gives `signal: 9 (SIGKILL)`.
std::string wait_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np gives the name without SIG, such as KILL, and null for an unknown signal, which
    // then shows its number alone.
    if (abbrev) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

}  // namespace qm::dev
