/*
 * Gathers the file or folder named in a publish command into the request's params, and adds the
 * artifact folder to a worktree's git exclude list. complete_publish_params makes the path
 * canonical and uses it as the root of a Walk; walk_folder recurses and collect_file reads, both
 * working on that one Walk so that the limits hold for the whole tree. exclude_artifact_folder is
 * a separate step for afterwards: it takes the relative path left in the params and finds the git
 * folder through git_common_dir.
 */
#include "artifact_cli/publish_payload.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "base/text.h"

namespace qm::artifact_cli {

namespace {

constexpr const char* kPageExtensions[] = {"html", "htm",     "md",  "markdown", "mmd", "mermaid",
                                           "svg",  "png",     "jpg", "jpeg",     "gif", "webp"};

std::string too_large_message() {
  return "An artifact published from a remote host holds at most " + std::to_string(kMaxPublishBytes / 1048576) +
         " MB; shrink its images or publish fewer files.";
}

std::optional<std::string> canonical_path(const std::string& path, int* err) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    *err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

// True when `root` is a leading part of `path`, component by component.
bool lies_under(const std::string& path, const std::string& root) {
  auto p = path_components(path);
  auto r = path_components(root);
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

// The slash text of the components of `path` after those of `root`.
std::string relative_slash_text(const std::string& path, const std::string& root) {
  auto p = path_components(path);
  const size_t skip = path_components(root).size();
  std::string out;
  for (size_t i = skip; i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += to_valid_utf8(p[i]);
  }
  return out;
}

// Reads a regular file, never more than `limit` + 1 bytes, so a file that
// grew since its size was read cannot carry the request past its limit.
int read_regular_file(const std::string& path, uint64_t size_hint, uint64_t limit, std::string& out) {
  out.clear();
  // Without O_NONBLOCK the open of a named pipe would wait for a writer. The type is then read
  // from the open descriptor, so it describes the very file that is read.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // Read straight into `out`, which grows only for a file that grew.
  out.resize(static_cast<size_t>(std::min<uint64_t>(size_hint, limit) + 1));
  size_t have = 0;
  while (have <= limit) {
    // The buffer starts one byte larger than the expected size: a file of 100 bytes fills 100 of
    // 101, and the next read finds the end without growth. When it is full, have is at most limit,
    // so the new size is larger and a read of 0 still means the end of the file.
    if (have == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, out.size() * 2 + 65536)));
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return errno;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return 0;
}

// State shared by the whole walk: root is a canonical path, and total counts bytes before base64,
// which makes the content sent about a third larger.
struct Walk {
  std::string root;
  Json files = Json::array();
  uint64_t total = 0;
};

Json collected_file(const std::string& name, const std::string& bytes) {
  Json file = Json::object();
  file["path"] = name;
  file["content_base64"] = encode_base64(bytes);
  return file;
}

// Adds the file at `path` (`rel`: its name in the artifact), whose size
// before reading is `size`.
std::optional<std::string> collect_file(Walk& walk, const std::string& path, const std::string& rel, uint64_t size) {
  // The reported size is counted first, so a file too large is refused unopened; the count is then
  // set right from the bytes read. With 10 bytes so far and a reported 5 that turn out to be 7,
  // total goes to 15 and then 17. The second limit test catches a file that grew, as the reader
  // may return one byte more than allowed.
  walk.total += size;
  if (walk.files.size() >= kMaxPublishFiles) {
    return "An artifact holds at most " + std::to_string(kMaxPublishFiles) + " files.";
  }
  if (walk.total > kMaxPublishBytes) return too_large_message();
  const uint64_t before = walk.total - size;
  std::string bytes;
  if (int e = read_regular_file(path, size, kMaxPublishBytes - before, bytes); e != 0) {
    return "cannot read " + rel + ": " + system_error_text(e);
  }
  walk.total = before + bytes.size();
  if (walk.total > kMaxPublishBytes) return too_large_message();
  walk.files.push_back(collected_file(rel, bytes));
  return std::nullopt;
}

std::optional<std::string> walk_folder(Walk& walk, const std::string& dir) {
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return "cannot read " + dir + ": " + system_error_text(errno);
    while (struct dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  // Sorted because readdir gives no fixed order; the same folder then yields the same file list.
  // The folder was closed before the recursion, so a deep tree doesn't hold one open per level.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name[0] == '.') continue;
    const std::string path = join_path(dir, name);
    const std::string rel = relative_slash_text(path, walk.root);
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return "cannot read " + rel + ": " + system_error_text(errno);
    const bool link = S_ISLNK(own.st_mode);
    std::string target = path;
    if (link) {
      int e = 0;
      auto resolved = canonical_path(path, &e);
      if (!resolved) return rel + " is a broken link.";
      if (!lies_under(*resolved, walk.root)) return rel + " links outside the artifact folder.";
      target = *resolved;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return "cannot read " + rel + ": " + system_error_text(errno);
    if (S_ISDIR(st.st_mode)) {
      // Linked folders are passed over, since a link to a parent would make the recursion endless.
      // A linked file is read, and listed under the link's own name.
      if (link || name == "node_modules" || name == "__pycache__") continue;
      if (auto failed = walk_folder(walk, path)) return failed;
    } else if (S_ISREG(st.st_mode)) {
      if (auto failed = collect_file(walk, target, rel, static_cast<uint64_t>(st.st_size))) return failed;
    }
  }
  return std::nullopt;
}

bool is_page_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A leading dot alone starts a name, not an extension.
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* page : kPageExtensions) {
    if (ext == page) return true;
  }
  return false;
}

}  // namespace

// Reads everything before it adds a member, so on a failure params is as it was. A single file has
// to be a page by its name, while the files in a folder are taken whatever their type.
std::optional<std::string> complete_publish_params(Json& params, const std::string& working_dir,
                                                   const std::optional<std::string>& worktree_path) {
  const Json* path_member = json_member(params, "path");
  if (!path_member || !path_member->is_string()) {
    return "Name the file or folder to publish: dev artifact publish <path>";
  }
  const std::string joined = resolve_relative_path(working_dir, path_member->get<std::string>());
  int e = 0;
  auto source = canonical_path(joined, &e);
  if (!source) return "No file or folder at " + joined + ": " + system_error_text(e);
  struct stat st {};
  if (::stat(source->c_str(), &st) != 0) return "cannot read " + *source + ": " + system_error_text(errno);

  Walk walk;
  walk.root = *source;
  if (S_ISREG(st.st_mode)) {
    const std::string name = to_valid_utf8(file_name(*source));
    if (!is_page_name(name)) {
      return name + " is not a page. Publish an .html, .md, .mmd or image file, or a folder with an index.html.";
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxPublishBytes) return too_large_message();
    if (auto failed = collect_file(walk, *source, name, static_cast<uint64_t>(st.st_size))) {
      // A single file names itself in its read error.
      return failed;
    }
  } else {
    if (auto failed = walk_folder(walk, *source)) return failed;
    if (walk.files.empty()) return *source + " has no files to publish.";
  }
  params["files"] = std::move(walk.files);
  params["source_path"] = to_valid_utf8(*source);

  if (worktree_path) {
    // The source is canonical, so the worktree must be too: on macOS `/tmp/w` resolves to
    // `/private/tmp/w` and would not match as typed. A worktree that can't be resolved just leaves
    // relative_path out.
    if (auto root = canonical_path(*worktree_path, &e); root && lies_under(*source, *root)) {
      std::string rel = relative_slash_text(*source, *root);
      if (!rel.empty()) params["relative_path"] = std::move(rel);
    }
  }
  return std::nullopt;
}

namespace {

// In a main checkout `.git` is the folder itself. In a linked worktree it is a file: a line
// `gitdir: /r/.git/worktrees/w` leads to a folder whose commondir file, say `../..`, leads on to
// `/r/.git`. That shared folder is the one whose info/exclude git reads.
std::optional<std::string> git_common_dir(const std::string& worktree) {
  const std::string dot_git = join_path(worktree, ".git");
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  std::string git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = dot_git;
  } else {
    std::string text;
    if (read_file_prefix(dot_git, 65536, text, true) != 0) return std::nullopt;
    size_t at = 0;
    while (at <= text.size() && git_dir.empty()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + at, end - at);
      if (line.starts_with("gitdir:")) {
        std::string_view rest = trim_ascii(line.substr(7));
        if (rest.empty()) return std::nullopt;
        git_dir = resolve_relative_path(worktree, rest);
        break;
      }
      at = end + 1;
    }
    if (git_dir.empty()) return std::nullopt;
  }
  std::string common;
  if (read_file_prefix(join_path(git_dir, "commondir"), 65536, common, true) == 0) {
    std::string_view trimmed = trim_ascii(common);
    if (!trimmed.empty()) return resolve_relative_path(git_dir, trimmed);
  }
  return git_dir;
}

}  // namespace

// Works on a best effort: a failure is not reported, so publishing goes on. The prefix ends in a
// slash, so the path must lie inside the artifact folder; the folder itself, or a sibling with a
// longer name, does not match.
void exclude_artifact_folder(const std::string& worktree_path, const std::string& relative_path) {
  if (worktree_path.empty() || !relative_path.starts_with(std::string(kArtifactFolder) + "/")) return;
  auto dir = git_common_dir(worktree_path);
  if (!dir) return;
  // Only a real git folder gets the line; anything else named by `.git`
  // is left alone.
  struct stat head {};
  if (::stat(join_path(*dir, "HEAD").c_str(), &head) != 0) return;
  const std::string exclude = join_path(join_path(*dir, "info"), "exclude");
  std::string text;
  if (read_file_prefix(exclude, 16777216, text, true) != 0) text.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Finding the line ends the work with no write, so repeated publishes don't add it again.
    if (trim_ascii(std::string_view(text.data() + at, end - at)) == kArtifactExcludeLine) return;
    at = end + 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(join_path(*dir, "info"), ec);
  if (ec) return;
  // Without this the line would be glued to a last pattern that lacks a newline, and neither would
  // match.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kArtifactExcludeLine;
  text += '\n';
  struct stat old {};
  // Keeps the permission bits of a file that exists; a new one gets 0644.
  const mode_t mode = ::stat(exclude.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644;
  (void)write_file_atomically(exclude, text, mode);
}

}  // namespace qm::artifact_cli
