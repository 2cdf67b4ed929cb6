/*
 * Keeps versioned copies of the running program in a managed folder under the home directory and
 * steers the `dev` commands to the right one. Daemon start-up copies the program there, points the
 * managed links at the copy, and adds a link in the user's own bin folder if nothing is there; the
 * refresh does only the managed part, and only when the link is missing or behind. Managed copies
 * and links are built under temporary names and renamed into place. The hand-off learns the
 * daemon's version, looks for the copy of that name and becomes it, or gives nullopt so that this
 * program carries on.
 */
#include "remote_dev_cli/shims.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "wire/daemon_client.h"
#include "wire/rpc.h"

namespace qm::dev {

namespace {

std::string err_text(int e) { return system_error_text(e); }

std::string managed_dir(const std::string& home) { return join_path(join_path(home, ".quillmoret"), "bin"); }

// Every missing level with `mode` (before the umask); an existing folder is
// fine as it is.
bool make_dirs(const std::string& dir, mode_t mode, int* error) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = ENOTDIR;
    return false;
  }
  std::string parent = parent_path(dir);
  // Parents come first: with only the home folder present, `.local` is made by the inner call and
  // `bin` by this one. The recursion ends at an existing level, "/" or ".".
  if (parent != dir && parent != "." && parent != "/" && !make_dirs(parent, mode, error)) return false;
  // EEXIST counts as success because another process may have made the folder since the stat
  // above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    *error = errno;
    return false;
  }
  return true;
}

std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> read_link(const std::string& path, int* error) {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the length must come from its result. The text is the
  // link's own, not resolved further, which lets callers compare it with the target they would
  // write.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    *error = errno;
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// The copy is not synced: every daemon start writes it again, and the rename
// over the old copy is ordered after the data by the file system.
std::optional<std::string> copy_file(int from, int to) {
  for (;;) {
    // Null offsets make the kernel advance both descriptors' own positions, so each round, and the
    // fallback below, continues where the last one stopped. A result of 0 is the end of the
    // source.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    // These errors mean that this kernel or pair of files does not support the call, not that the
    // copy is lost; plain reads and writes take over.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    if (n < 0) return err_text(errno);
    if (n == 0) return std::nullopt;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err_text(errno);
    if (n == 0) break;
    size_t done = 0;
    // A write may take fewer bytes than asked, so the rest of the block is offered again until it
    // is all out.
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return err_text(errno);
      done += static_cast<size_t>(w);
    }
  }
  return std::nullopt;
}

// A link to `target` made beside `link` and renamed over it: `link` is never
// missing, and two processes replacing it at once both succeed. Gives the
// errno of the failed step, or 0.
int swap_in_link(const std::string& link, const std::string& target) {
  std::string name = file_name(link);
  if (name.empty() || name == "/") name = "dev";
  // The pid keeps two processes from sharing a temporary name. A leftover of an earlier process
  // with the same pid is unlinked first, as symlink would fail on it with EEXIST.
  const std::string temp = join_path(parent_path(link), "." + name + "." + std::to_string(::getpid()) + ".link");
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return errno;
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // Saved before the clean-up, whose unlink may overwrite errno.
    int e = errno;
    ::unlink(temp.c_str());
    return e;
  }
  return 0;
}

}  // namespace

// The "dev-" prefix is relied on elsewhere: the refresh cuts off these four characters to read the
// version, the folder scan looks for them, and the hand-off builds its candidate's name with them.
std::string managed_cli_file_name() { return std::string("dev-") + kServerVersion; }

std::optional<std::vector<uint64_t>> parse_dotted_version(std::string_view text) {
  text = trim_ascii(text);
  std::vector<uint64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    // Refuses empty text, a leading or trailing dot, "1..2" and a lone "+".
    if (piece.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so the value cannot wrap. 18446744073709551615 passes, as its
      // first 19 digits equal (UINT64_MAX - 5) / 10; with a last digit of 6 the bound is one lower
      // and the text is refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<std::string> resolve_daemon_executable(std::string* error) {
  struct stat st {};
  // lstat looks at the link itself, not at the file it names. Opening this path reaches the
  // running program even after its file was renamed or deleted, as an upgrade may do.
  if (::lstat("/proc/self/exe", &st) == 0) return std::string("/proc/self/exe");
  int e = 0;
  if (auto path = read_link("/proc/self/exe", &e)) return path;
  if (error) *error = "failed to resolve daemon executable: " + err_text(e);
  return std::nullopt;
}

std::optional<std::string> install_managed_cli(const std::string& program, const std::string& managed_path) {
  const std::string parent = parent_path(managed_path);
  if (managed_path.find('/') == std::string::npos || parent.empty()) {
    return "managed CLI path has no parent: " + managed_path;
  }
  const std::string temp = join_path(parent, ".dev-" + std::to_string(::getpid()) + ".new");
  ::unlink(temp.c_str());
  // Every failure from here on goes through this, so that no half-written temporary file stays
  // behind.
  auto fail = [&](std::string message) -> std::optional<std::string> {
    ::unlink(temp.c_str());
    return message;
  };
  ScopedFd from(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.get() < 0) return fail("failed to copy running daemon from " + program + " to " + temp + ": " + err_text(errno));
  // O_EXCL makes the open fail if the name exists again after the unlink, so the copy goes only
  // into a file created here.
  ScopedFd to(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (to.get() < 0) return fail("failed to copy running daemon from " + program + " to " + temp + ": " + err_text(errno));
  if (auto failed = copy_file(from.get(), to.get())) {
    return fail("failed to copy running daemon from " + program + " to " + temp + ": " + *failed);
  }
  // The mode given to open is narrowed by the umask; this sets it in full.
  if (::fchmod(to.get(), 0700) != 0) {
    return fail("failed to make managed CLI executable at " + temp + ": " + err_text(errno));
  }
  // Linux refuses to execute a file that is open for writing (ETXTBSY), so the descriptor is
  // closed before the copy gets its final name.
  to.reset();
  // The rename swaps the directory entry only: processes still running the old copy keep their
  // file.
  if (::rename(temp.c_str(), managed_path.c_str()) != 0) {
    return fail("failed to install managed CLI at " + managed_path + ": " + err_text(errno));
  }
  return std::nullopt;
}

std::optional<std::string> replace_user_cli_link(const std::string& link, const std::string& target) {
  struct stat st {};
  // lstat also finds a link whose target is gone, so a dangling link is replaced like any other.
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno != ENOENT) return "failed to inspect " + link + ": " + err_text(errno);
  } else if (!S_ISLNK(st.st_mode)) {
    return link + ": already exists and is not a symlink; leaving it unchanged";
  }
  // Swapped in by a rename rather than removed and made again, so a terminal
  // never finds `dev` missing while a daemon starts.
  if (int e = swap_in_link(link, target); e != 0) {
    return "failed to link " + link + " to " + target + ": " + err_text(e);
  }
  return std::nullopt;
}

std::optional<std::string> replace_cli_link_atomically(const std::string& link, const std::string& target) {
  struct stat st {};
  // A failed lstat is not reported here; the swap then either makes the link or gives the errno of
  // its own failed step.
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return link + " is not a symlink; leaving it";
  if (int e = swap_in_link(link, target); e != 0) return err_text(e);
  return std::nullopt;
}

void install_host_dev_cli() {
  auto fail = [](const std::string& message) { log_line("managed remote dev CLI unavailable: " + message); };
  auto home = home_dir();
  if (!home) return fail("HOME is not set");
  const std::string bin = managed_dir(*home);
  std::string why;
  if (!ensure_user_dir(bin, 022, &why)) return fail("failed to create managed CLI directory " + bin + ": " + why);
  std::string error;
  auto program = resolve_daemon_executable(&error);
  if (!program) return fail(error);
  const std::string managed = join_path(bin, managed_cli_file_name());
  // The copy must be in place before the links are moved, or they would name a file that does not
  // exist yet. A failure here leaves the old links as they were.
  if (auto failed = install_managed_cli(*program, managed)) return fail(*failed);
  for (const char* name : {"dev", "da2"}) {
    if (auto failed = replace_user_cli_link(join_path(bin, name), managed)) return fail(*failed);
  }

  const std::string user_bin = join_path(join_path(*home, ".local"), "bin");
  int e = 0;
  if (!make_dirs(user_bin, 0755, &e)) {
    log_line("could not create user CLI directory " + user_bin + ": " + err_text(e));
    return;
  }
  const std::string user_link = join_path(user_bin, "dev");
  // This link names the managed `dev` link, not the versioned copy: user `dev` to managed `dev` to
  // `dev-<version>`. A later version therefore moves only the managed link.
  const std::string target = join_path(bin, "dev");
  struct stat st {};
  if (::lstat(user_link.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail("failed to inspect " + user_link + ": " + err_text(errno));
    // A plain symlink, not the swap: if something has appeared at the name since the lstat, this
    // fails with EEXIST instead of replacing it.
    if (::symlink(target.c_str(), user_link.c_str()) != 0) {
      return fail("failed to link " + user_link + " to " + target + ": " + err_text(errno));
    }
  } else if (S_ISLNK(st.st_mode)) {
    auto points_at = read_link(user_link, &e);
    if (!points_at) return fail("failed to inspect " + user_link + ": " + err_text(e));
    // Compares the link's text, so a link that reaches the same program by another path also
    // counts as the user's own and is kept.
    if (*points_at != target) log_line("leaving existing user CLI unchanged: " + user_link);
  } else {
    log_line("leaving existing user CLI unchanged: " + user_link);
  }
}

void refresh_host_dev_cli() {
  auto home = home_dir();
  if (!home) return;
  const std::string bin = managed_dir(*home);
  const std::string link = join_path(bin, "dev");
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    // From here to the end of the branch, each return leaves the link alone: it is no link, cannot
    // be read, does not name a "dev-" copy, or is not older than this program.
    if (!S_ISLNK(st.st_mode)) return;
    int e = 0;
    auto target = read_link(link, &e);
    if (!target) return;
    const std::string name = file_name(*target);
    if (name.rfind("dev-", 0) != 0) return;
    auto ours = parse_dotted_version(kServerVersion);
    if (!ours) return;
    auto installed = parse_dotted_version(std::string_view(name).substr(4));
    // Lists compare number by number, so 1.10.0 is newer than 1.9.0 although it sorts earlier as
    // text. An equal or newer copy is kept; an unreadable version counts as outdated and is
    // replaced.
    if (installed && !(*ours > *installed)) return;
  } else if (errno != ENOENT) {
    return;
  }

  auto fail = [](const std::string& message) { log_line("could not refresh the host dev CLI: " + message); };
  std::string error;
  auto program = resolve_daemon_executable(&error);
  if (!program) return;
  std::string why;
  if (!ensure_user_dir(bin, 022, &why)) return fail("failed to create managed CLI directory " + bin + ": " + why);
  const std::string managed = join_path(bin, managed_cli_file_name());
  struct stat copy {};
  // Unlike daemon start-up, an existing regular file of this version is taken as it is and not
  // written again; only the links are then moved.
  if (!(::lstat(managed.c_str(), &copy) == 0 && S_ISREG(copy.st_mode))) {
    if (auto failed = install_managed_cli(*program, managed)) return fail(*failed);
  }
  for (const char* name : {"dev", "da2"}) {
    if (auto failed = replace_cli_link_atomically(join_path(bin, name), managed)) return fail(*failed);
  }
}

bool has_other_managed_cli_version(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as holding no other version, so the hand-off ends
  // without asking the daemon.
  if (!d) return false;
  const std::string own = managed_cli_file_name();
  bool found = false;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    // The size test comes before the look at name[4] below. Temporary copies start with a dot and
    // so never match.
    if (name == own || name.size() < 5 || name.substr(0, 4) != "dev-") continue;
    if (name[4] >= '0' && name[4] <= '9') {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<std::string> exec_matching_daemon_cli(const std::vector<std::string>& args) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const std::string bin = managed_dir(*home);
  std::string version;
  // A version given in the environment skips both the folder scan and the call to the daemon.
  if (auto given = env_nonempty("QUILLMORET_DAEMON_VERSION")) {
    version = *given;
  } else {
    // With no other copy there is nothing to hand over to, so the cost of a daemon call is spared.
    if (!has_other_managed_cli_version(bin)) return std::nullopt;
    auto answer = call_daemon_rpc("session/info", Json::object(), std::chrono::seconds(2));
    const Json* info = std::get_if<Json>(&answer);
    if (!info || !info->is_object()) return std::nullopt;
    const Json* v = json_member(*info, "version");
    if (!v || !v->is_string()) return std::nullopt;
    version = v->get<std::string>();
  }
  // Only a dotted version may become part of a path.
  auto parsed = parse_dotted_version(version);
  // The parser ignores surrounding white space, so text that differs from its trimmed form is
  // refused here. What remains holds only digits, dots and plus signs, hence no slash.
  if (!parsed || version != trim_ascii(version)) return std::nullopt;
  if (version == kServerVersion) return std::nullopt;
  auto running = canonical("/proc/self/exe");
  if (!running) return std::nullopt;

  const std::string candidate = join_path(bin, "dev-" + version);
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  auto resolved = canonical(candidate);
  // If both paths lead to the same file, the exec would only start this program again, so it
  // carries on instead.
  if (!resolved || *resolved == *running) return std::nullopt;

  std::vector<std::string> argv{"dev"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Returns only when the exec failed; on success the lines below are never reached.
  int e = replace_process(candidate, argv, environment_with({}));
  return "cannot run " + candidate + ": " + err_text(e);
}

}  // namespace qm::dev
