#include "cloud_bridge/snapshot/source_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/encoding.h"
#include "base/json_keyed.h"
#include "base/log.h"
#include "base/process.h"
#include "cloud_bridge/source_paths.h"
#include "cloud_bridge/snapshot/manifest.h"

namespace qm::cloud_bridge {
namespace {

constexpr const char kFileLimitText[] = "Source checkpoint exceeds its file limit";
constexpr const char kNotUtf8Text[] = "Source filenames must be UTF-8";
// A listing longer than this cannot hold 100,000 paths of at most 4 KiB.
constexpr size_t kListingOutputCap = 512U << 20;

struct GitRun {
  bool started = false;
  std::string start_error;
  bool success = false;
  std::string output;
};

GitRun run_git(const std::vector<std::string>& args, const std::string& working_dir) {
  CaptureSpec spec;
  spec.spawn.program = "git";
  spec.spawn.argv.push_back("git");
  spec.spawn.argv.insert(spec.spawn.argv.end(), args.begin(), args.end());
  spec.spawn.env = environment_with({});
  const char* path = std::getenv("PATH");
  spec.spawn.search_path = path ? path : "/usr/local/bin:/usr/bin:/bin";
  spec.spawn.working_dir = working_dir;
  spec.out.keep = kListingOutputCap;
  spec.out.overflow = CaptureSpec::Overflow::kKill;
  spec.err.keep = 64 * 1024;
  CaptureResult result = run_captured(spec);
  GitRun run;
  if (result.failure == CaptureResult::Failure::kStart || result.failure == CaptureResult::Failure::kPipe) {
    run.start_error = os_error_text(result.error);
    return run;
  }
  run.started = true;
  run.success = result.ok() && !result.stdout_overflowed && WIFEXITED(result.wait_status) &&
                WEXITSTATUS(result.wait_status) == 0;
  run.output = std::move(result.stdout_bytes);
  return run;
}

bool lstat_is(const std::string& path, mode_t type) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool has_default_skipped_component(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (is_default_skipped_name(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The policy repository lives only for one listing.
struct PolicyRepository {
  std::string path;
  ~PolicyRepository() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

bool is_default_skipped_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"node_modules", "target", "build",       "dist",
                                                ".build",       "DerivedData", ".next", ".venv",
                                                "__pycache__",  ".cache",      ".DS_Store"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) || name.starts_with("bazel-");
}

TextResult<std::vector<std::string>> list_git_source_files(const std::string& root) {
  using Listing = TextResult<std::vector<std::string>>;
  const std::vector<std::string> listing_args = {"ls-files", "--cached", "--others", "--exclude-standard", "-z"};
  struct stat git_entry;
  const bool checkout = ::lstat((root + "/.git").c_str(), &git_entry) == 0;

  GitRun listed;
  PolicyRepository policy;
  if (checkout) {
    listed = run_git(listing_args, root);
  } else {
    // mkdtemp: a private folder of our own, never one planted at a guessed name.
    std::string pattern = temporary_folder() + "/quillmoret-source-policy-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Listing::failure("Could not initialize source ignore policy: " + os_error_text(errno));
    }
    policy.path = pattern;
    GitRun init = run_git({"init", "--bare", "--quiet", policy.path}, "");
    if (!init.started) return Listing::failure(init.start_error);
    if (!init.success) return Listing::failure("Could not initialize source ignore policy");
    std::vector<std::string> args = {"--git-dir", policy.path, "--work-tree", root};
    args.insert(args.end(), listing_args.begin(), listing_args.end());
    listed = run_git(args, root);
  }
  if (!listed.started) return Listing::failure(listed.start_error);
  if (!listed.success) return Listing::failure("Could not enumerate the cloud Git checkout");

  std::vector<std::string> paths;
  std::string_view output = listed.output;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view piece = output.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (!is_valid_utf8(piece)) return Listing::failure(kNotUtf8Text);
    if (!is_allowed_source_path(piece)) continue;
    const std::string piece_text(piece);
    if (lstat_is(root + "/" + piece_text, S_IFDIR)) {
      // A submodule (or any folder Git lists whole): its own files.
      auto nested = list_git_source_files(root + "/" + piece_text);
      if (!nested.ok()) return nested;
      for (const std::string& inner : nested.value()) paths.push_back(piece_text + "/" + inner);
    } else if (checkout || !has_default_skipped_component(piece)) {
      paths.push_back(piece_text);
    }
  }

  if (lstat_is(root + "/.context", S_IFDIR)) {
    if (auto failed = walk_source_files(root, ".context", paths)) return Listing::failure(*failed);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.size() > kSnapshotFileLimit) return Listing::failure(kFileLimitText);
  return paths;
}

TextError walk_source_files(const std::string& root, const std::string& folder, std::vector<std::string>& list) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((root + "/" + folder).c_str()), ::closedir);
  if (!dir) return os_error_text(errno);
  while (true) {
    errno = 0;
    struct dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return os_error_text(errno);
      return std::nullopt;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = folder + "/" + std::string(name);
    if (!is_valid_utf8(rel)) return std::string(kNotUtf8Text);
    if (!is_allowed_source_path(rel) || is_default_skipped_name(name)) continue;
    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat((root + "/" + rel).c_str(), &st) != 0) return os_error_text(errno);
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      if (auto failed = walk_source_files(root, rel, list)) return failed;
      if (list.size() > kSnapshotFileLimit) return std::string(kFileLimitText);
    } else {
      list.push_back(rel);
      if (list.size() > kSnapshotFileLimit) return std::string(kFileLimitText);
    }
  }
}

TextResult<std::optional<struct stat>> check_source_parent(const std::string& root, const std::string& rel) {
  using Check = TextResult<std::optional<struct stat>>;
  if (!is_allowed_source_path(rel)) return Check::failure("Unsafe source path: " + rel);
  std::string path = root;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const bool last = slash == std::string::npos;
    path += '/';
    path.append(rel, start, last ? std::string::npos : slash - start);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<struct stat>();
      return Check::failure(os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return std::optional<struct stat>();
    if (last) {
      if (S_ISREG(st.st_mode)) return std::optional<struct stat>(st);
      return std::optional<struct stat>();
    }
    if (!S_ISDIR(st.st_mode)) return Check::failure("Source parent is not a directory: " + rel);
    start = slash + 1;
  }
}

}  // namespace qm::cloud_bridge
