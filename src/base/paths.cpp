/*
 * Turns path text into usable paths, reads the environment settings behind them and creates
 * folders for their owner's use. Joining and splitting are pure text work that leaves ".." alone;
 * only resolve_absolute_path and ensure_user_dir ask the system about real folders. home_dir feeds
 * both "~" expansion and the state folder, and ensure_user_dir climbs with parent_path to create
 * missing levels from the top down.
 */
#include "base/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/log.h"

namespace qm {

std::optional<std::string> home_dir() {
  const char* h = std::getenv("HOME");
  if (!h) return std::nullopt;
  return std::string(h);
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string temp_dir() {
  if (auto t = env_nonempty("TMPDIR")) return *t;
  return "/tmp";
}

std::optional<std::chrono::milliseconds> test_duration_setting(const char* name) {
  const char* testing = std::getenv("QUILLMORET_RUNNING_TESTS");
  const char* value = std::getenv(name);
  if (!testing || std::string_view(testing) != "1" || !value || !*value) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  // The whole value must be a number: "500" gives 500 ms, while "500ms", "0" and "-5" count as not
  // set.
  if (*end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string quillmoret_state_dir() {
  if (auto h = home_dir()) return join_path(*h, ".quillmoret");
  return join_path(temp_dir(), ".quillmoret");
}

std::string expand_home_path(std::string_view text) {
  std::string t(text);
  // Drops the slash so both spellings share the code below: with HOME=/h, "/~/x" becomes "~/x" and
  // then "/h/x". A name like "~bob" matches neither form and stays as it is.
  if (t == "/~" || t.rfind("/~/", 0) == 0) t.erase(0, 1);
  auto home = home_dir();
  if (!home) return t;
  if (t == "~") return to_valid_utf8(*home);
  if (t.rfind("~/", 0) == 0) return to_valid_utf8(*home) + t.substr(1);
  return t;
}

std::optional<std::string> resolve_absolute_path(std::string_view text, std::string* error) {
  std::string p = expand_home_path(text);
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) {
      if (error) *error = "Failed to resolve current directory: " + os_error_text(errno);
      return std::nullopt;
    }
    p = join_path(buf, p);
  }
  char resolved[PATH_MAX];
  // realpath fails for a path that does not exist yet; the joined text is then returned with its
  // links and ".." steps unresolved.
  if (::realpath(p.c_str(), resolved)) return to_valid_utf8(resolved);
  return to_valid_utf8(p);
}

// Unlike join_path, an empty base still gets a slash: "" and "x" give "/x" here but "x" there.
std::string resolve_relative_path(std::string_view base, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

// An absolute `b` replaces `a` altogether, and an empty `b` leaves a trailing slash: "/a" and ""
// give "/a/".
std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (!b.empty() && b[0] == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path[0] == '/') parts.emplace_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    // A "." is kept only as the first part: "./a" gives ".", "a", while "/a/./b//" gives "/", "a",
    // "b".
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// Trailing slashes are removed first, so "/a/b/" gives "/a"; the root is its own parent.
std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

// "/a/b/" gives "b", and "/" gives an empty string.
std::string file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

bool ensure_user_dir(const std::string& dir, unsigned refused_bits, std::string* why) {
  struct stat st;
  // lstat does not follow a link at `dir`, so a link to a folder fails the directory test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      if (why) *why = "cannot inspect " + dir + ": " + system_error_text(errno);
      return false;
    }
    std::string parent = parent_path(dir);
    if (parent != dir && parent != "." && parent != "/") {
      struct stat pst;
      if (::stat(parent.c_str(), &pst) != 0) {
        // Missing parents are created with the same private mode.
        if (!ensure_user_dir(parent, refused_bits, why)) return false;
      }
    }
    // EEXIST is accepted because another process may create the folder first; the second lstat
    // puts it through the same checks.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      if (why) *why = "cannot create " + dir + ": " + system_error_text(errno);
      return false;
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      if (why) *why = "cannot inspect " + dir + ": " + system_error_text(errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why) *why = dir + " is not a real directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    if (why) *why = dir + " is not owned by the current user";
    return false;
  }
  // Mode 0755 has bits 055 in common with 077 and is refused, but none with 022, so it passes
  // there.
  if ((st.st_mode & refused_bits) != 0) {
    const std::string mode = std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                             std::to_string(st.st_mode & 7);
    if (why) {
      *why = (refused_bits & 044) != 0 ? dir + " is accessible by other users (mode " + mode + "); make it private (chmod 700)"
                                       : dir + " is writable by other users (mode " + mode + "); remove their write access (chmod go-w)";
    }
    return false;
  }
  return true;
}

bool ensure_private_dir(const std::string& dir, std::string* why) { return ensure_user_dir(dir, 077, why); }

}  // namespace qm
