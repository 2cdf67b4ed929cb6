/*
 * Produces the sorted, duplicate-free list of source paths under a root, and queries single paths
 * without following links. Git enumerates, through the root's own repository or, where there is
 * none, through a temporary bare one aimed at the folder; .context is walked directly as well.
 * Worker threads classify Git's paths into one slot each, then a single pass in Git's order builds
 * the list, so the first error does not depend on thread timing. SourceWalker keeps handles on the
 * folders of the last path it checked, which makes checking paths in sorted order cheap.
 */
#include "cloud_bridge/snapshot/source_listing.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "cloud_bridge/snapshot/parallel.h"

namespace qm::cloud_bridge {
namespace {

constexpr const char kFileLimitText[] = "Source checkpoint exceeds its file limit";
constexpr const char kNotUtf8Text[] = "Source filenames must be UTF-8";
// A listing longer than this cannot hold 100,000 paths of at most 4 KiB.
constexpr size_t kListingOutputCap = 512U << 20;

// When started is false, start_error says why and the rest is unset. When started is true but
// success is not, Git ran and exited with an error, was killed or wrote too much.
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
  // A listing cut at the cap must not pass for a complete one, so an overflow also makes success
  // false below.
  spec.out.overflow = CaptureSpec::Overflow::kKill;
  spec.err.keep = 64 * 1024;
  CaptureResult result = run_captured(spec);
  GitRun run;
  if (result.failure == CaptureResult::Failure::kStart || result.failure == CaptureResult::Failure::kPipe) {
    run.start_error = os_error_text(result.error);
    return run;
  }
  run.started = true;
  // The exit status means something only after a normal exit, so WIFEXITED has to be tested before
  // it.
  run.success = result.ok() && !result.stdout_overflowed && WIFEXITED(result.wait_status) &&
                WEXITSTATUS(result.wait_status) == 0;
  run.output = std::move(result.stdout_bytes);
  return run;
}

bool lstat_is(const std::string& path, mode_t type) {
  struct stat st;
  // A link to a folder is not a folder here, and a path that cannot be queried is of no type.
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
  // Empty until the folder has been made, so leaving early gives the destructor nothing to delete.
  std::string path;
  ~PolicyRepository() {
    if (path.empty()) return;
    std::error_code ignored;
    // The overload with an error code keeps a failed deletion from throwing out of the destructor.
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
  // Names match exactly and by case, apart from the prefix: bazel-out is skipped, Build is not.
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) || name.starts_with("bazel-");
}

TextResult<std::vector<std::string>> list_git_source_files(const std::string& root, const KnownFiles* known) {
  using Listing = TextResult<std::vector<std::string>>;
  // Tracked files plus untracked ones that no ignore rule covers. With -z each name ends in a NUL
  // and is not quoted, so newlines and non-ASCII bytes arrive as they are.
  const std::vector<std::string> listing_args = {"ls-files", "--cached", "--others", "--exclude-standard", "-z"};
  struct stat git_entry;
  // Existence is enough, whatever the type: in a linked worktree or a submodule .git is a file,
  // not a folder.
  const bool checkout = ::lstat((root + "/.git").c_str(), &git_entry) == 0;

  GitRun listed;
  PolicyRepository policy;
  if (checkout) {
    listed = run_git(listing_args, root);
  } else {
    // mkdtemp: a private folder of our own, never one planted at a guessed name.
    std::string pattern = temporary_folder() + "/quillmoret-source-policy-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the writable buffer, and
    // pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Listing::failure("Could not initialize source ignore policy: " + os_error_text(errno));
    }
    policy.path = pattern;
    // The new repository has no index, so the listing consists of untracked files alone, filtered
    // by the ignore files found in the work tree.
    GitRun init = run_git({"init", "--bare", "--quiet", policy.path}, "");
    if (!init.started) return Listing::failure(init.start_error);
    if (!init.success) return Listing::failure("Could not initialize source ignore policy");
    // These two are options of git itself and have to stand before the ls-files subcommand.
    std::vector<std::string> args = {"--git-dir", policy.path, "--work-tree", root};
    args.insert(args.end(), listing_args.begin(), listing_args.end());
    listed = run_git(args, root);
  }
  if (!listed.started) return Listing::failure(listed.start_error);
  if (!listed.success) return Listing::failure("Could not enumerate the cloud Git checkout");

  // The pieces are judged a few ranges at once (each queried inside the
  // root: fewer lookups than by its path), then taken in their order.
  std::vector<std::string_view> pieces;
  // The pieces are views into listed.output, which must stay alive and unchanged until the paths
  // have been built.
  std::string_view output = listed.output;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\0', start);
    // A last piece without its NUL is still taken. For a, NUL, b/c, NUL the ends are 1 and 5,
    // giving a and b/c, and start then reaches 6, the size.
    if (end == std::string_view::npos) end = output.size();
    if (end > start) pieces.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  enum class Piece : unsigned char { kUnseen, kNotUtf8, kSkipped, kFolder, kFile };
  // Each thread writes only the slots of its own range. Elements of this type are separate memory
  // locations, so no lock is needed.
  std::vector<Piece> kinds(pieces.size(), Piece::kUnseen);
  ScopedFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Comes before the ranges begin, because their threads call is_file at the same time.
  if (known) known->ready();
  // Below 8192 pieces everything stays on the calling thread. 10,000 pieces allow two ranges of
  // 5,000, if the machine has two cores to offer.
  for_each_range(pieces.size(), 4096, [&](size_t, size_t begin, size_t end) {
    std::string piece_text;
    for (size_t i = begin; i < end; ++i) {
      const std::string_view piece = pieces[i];
      if (!is_valid_utf8(piece)) {
        kinds[i] = Piece::kNotUtf8;
        // The rest of this range stays kUnseen, which does no harm: the pass below returns at this
        // piece or an earlier one and never reaches them.
        return;
      }
      if (!is_allowed_source_path(piece)) {
        kinds[i] = Piece::kSkipped;
        continue;
      }
      if (known && known->is_file(piece)) {
        kinds[i] = Piece::kFile;
        continue;
      }
      piece_text.assign(piece);
      bool folder = false;
      if (!root_fd.ok()) {
        folder = lstat_is(root + "/" + piece_text, S_IFDIR);
      } else {
        struct stat st;
        folder = ::fstatat(root_fd.get(), piece_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      // A link to a folder counts as a file and is not descended into. So does a path that cannot
      // be queried, such as a tracked file deleted from disk.
      kinds[i] = folder ? Piece::kFolder : Piece::kFile;
    }
  });
  std::vector<std::string> paths;
  paths.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const Piece kind = kinds[i];
    if (kind == Piece::kNotUtf8) return Listing::failure(kNotUtf8Text);
    if (kind == Piece::kSkipped) continue;
    std::string piece_text(piece);
    if (kind == Piece::kFolder) {
      // A submodule (or any folder Git lists whole): its own files.
      auto nested = list_git_source_files(root + "/" + piece_text);
      // The nested call applies the same rules with its own root, including the choice between a
      // checkout and a policy repository. Its paths are relative to that root, so src/a.c inside
      // lib becomes lib/src/a.c.
      if (!nested.ok()) return nested;
      for (const std::string& inner : nested.value()) paths.push_back(piece_text + "/" + inner);
    } else if (checkout || !has_default_skipped_component(piece)) {
      // In a checkout Git's rules alone decide, so a tracked file under build/ stays; elsewhere
      // the default names are left out as well.
      paths.push_back(std::move(piece_text));
    }
  }

  // Walked even when Git ignores it. A link of this name is not followed.
  if (lstat_is(root + "/.context", S_IFDIR)) {
    if (auto failed = walk_source_files(root, ".context", paths)) return Listing::failure(*failed);
  }
  // Git's output is mostly in order already.
  if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
  // unique drops only neighbours, so it depends on the sort above. Duplicates arise when Git lists
  // files under .context too.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.size() > kSnapshotFileLimit) return Listing::failure(kFileLimitText);
  return paths;
}

// Appends to the list as it goes, so after an error the list holds a partial result. Links and
// special files are listed like files; only real folders are entered.
TextError walk_source_files(const std::string& root, const std::string& folder, std::vector<std::string>& list) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((root + "/" + folder).c_str()), ::closedir);
  if (!dir) return os_error_text(errno);
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each pass because the calls below may set it.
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
      // Some filesystems do not report types. Here DT_REG just means not a folder, as only that
      // distinction is used below.
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      if (auto failed = walk_source_files(root, rel, list)) return failed;
      if (list.size() > kSnapshotFileLimit) return std::string(kFileLimitText);
    } else {
      list.push_back(rel);
      // Tested after the push, so exactly kSnapshotFileLimit paths pass and one more fails. The
      // count includes what the caller had already put in the list.
      if (list.size() > kSnapshotFileLimit) return std::string(kFileLimitText);
    }
  }
}

TextResult<std::optional<struct stat>> check_source_parent(const std::string& root, const std::string& rel) {
  // Opens the root anew for each call and holds nothing afterwards; for many paths, one
  // SourceWalker shares the folder handles between them.
  return SourceWalker(root).check(rel);
}

namespace {
// Deeper folders are queried by their path from the deepest one held.
constexpr size_t kMaxHeldFolders = 64;
}  // namespace

// Queries rel[start, end) without following links, relative to the deepest
// folder held (whose name ends just before `start`, or the root); a folder
// before the last component is opened and held. Gives 0 or the error.
int SourceWalker::query(const std::string& rel, size_t start, size_t end, bool last, struct stat& st) {
  int base = root_fd_.get();
  size_t base_start = 0;
  if (!folders_.empty()) {
    base = folders_.back().fd.get();
    base_start = folders_.back().end + 1;
  }
  // The name runs from the deepest held folder, not from start. With a held in a/b/c.txt,
  // base_start is 2 and the query is for b; past the holding limit it spans several components.
  name_.assign(rel, base_start, end - base_start);
  const bool held = base_start == start && folders_.size() < kMaxHeldFolders;
  if (!last && held) {
    const int fd = ::openat(base, name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      folders_.push_back(Folder{end, ScopedFd(fd)});
      st = {};
      // Only the type is filled in, which is all that check looks at for a folder on the way.
      st.st_mode = S_IFDIR;
      return 0;
    }
    if (errno != ENOTDIR) return errno;
    // A link, file or special file: what it is decides below.
  }
  if (::fstatat(base, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A folder that would not open as one a moment ago: the tree is changing.
  if (!last && held && S_ISDIR(st.st_mode)) return ENOENT;
  return 0;
}

// Gives the stat of a regular file, and an empty value for a missing path, a link, a folder or a
// special file at the end. It fails for a path that is not allowed, a parent that is neither
// folder nor link, and other system errors.
TextResult<std::optional<struct stat>> SourceWalker::check(const std::string& rel, std::vector<std::string>* ignored) {
  using Check = TextResult<std::optional<struct stat>>;
  // A capture looks for links on the way before it judges the path; a plain
  // check judges it first.
  const bool allowed = is_allowed_source_path(rel);
  if (!allowed && !ignored) return Check::failure("Unsafe source path: " + rel);
  struct stat st {};
  int failed = 0;
  bool last = false;
  size_t end = 0;
  if (!root_fd_.ok()) root_fd_ = ScopedFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd_.ok()) {
    failed = errno;
  } else {
    // The folders this path shares with the last one are known.
    size_t known = 0;
    while (known < folders_.size()) {
      const size_t folder_end = folders_[known].end;
      // After src/a/x.c the folders end at 3 and 5. For src/b/y.c the first matches, the second
      // compares src/b with src/a and stops, so one folder is kept and the walk resumes at 4. The
      // slash test keeps src from matching srcs/y.c.
      if (folder_end >= rel.size() || rel[folder_end] != '/' || rel.compare(0, folder_end, last_, 0, folder_end) != 0) {
        break;
      }
      ++known;
    }
    // Closes the handles that are not on the new path. The ends kept in folders_ are offsets into
    // last_, so both must be brought to the new path before the walk adds more.
    folders_.resize(known);
    last_ = rel;
    // One query per component not known yet; the walk stops at the first
    // that is not a folder before the last.
    size_t start = known ? folders_.back().end + 1 : 0;
    while (true) {
      const size_t slash = rel.find('/', start);
      last = slash == std::string::npos;
      end = last ? rel.size() : slash;
      failed = query(rel, start, end, last, st);
      if (failed != 0 || last || !S_ISDIR(st.st_mode)) break;
      start = slash + 1;
    }
  }
  if (failed != 0 && failed != ENOENT) return Check::failure(os_error_text(failed));
  // The recorded path is the component where the walk stopped: for a/link/c.txt it is a/link. This
  // comes before the refusal below, so links on the way to a path that is not allowed are recorded
  // too; two paths through one link record it twice.
  if (failed == 0 && ignored && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) ignored->push_back(rel.substr(0, end));
  if (!allowed) return Check::failure("Unsafe source path: " + rel);
  // A file that vanished after it was listed is no error, just an empty result.
  if (failed == ENOENT || S_ISLNK(st.st_mode)) return std::optional<struct stat>();
  if (!last) return Check::failure("Source parent is not a directory: " + rel);
  if (S_ISREG(st.st_mode)) return std::optional<struct stat>(st);
  return std::optional<struct stat>();
}

}  // namespace qm::cloud_bridge
