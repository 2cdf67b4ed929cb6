/*
 * Runs a handful of git commands against one repository and assembles their output into a single
 * RepositoryMetadata, which is handed out as a pointer to const. read_repository_metadata drives
 * the work: the worktree list comes first and is the one step whose failure fails the read, while
 * later steps that fail just leave their fields empty. The main branch is detected last, because
 * it needs the refs and the main worktree's branch gathered before it. A RepositoryCache per key
 * carries the common git directory and confirmed commits from one read to the next.
 */
#include "worktree_status/metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/atomic_file.h"
#include "git/git_command.h"
#include "base/paths.h"
#include "worktree_status/status_git.h"

namespace qm::worktree_status {

namespace fs = std::filesystem;

namespace {

// Works on the text alone, without touching the disk, so symlinks are not followed. "/a/b/../c/"
// becomes "/a/c"; the size check keeps a lone "/" from being stripped to nothing.
fs::path normal_form(const std::string& text) {
  fs::path p = fs::path(text).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// An ordinary checkout has a .git directory, which is returned directly. A linked worktree has a
// regular .git file whose "gitdir:" line names the real directory. A missing or unreadable .git,
// or a file without that line, gives nullopt.
std::optional<std::string> find_git_dir(const std::string& canonical_path) {
  std::string dot_git = join_path(canonical_path, ".git");
  struct stat st{};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return canonical_path_of(dot_git).value_or(dot_git);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string contents;
  std::error_code ec;
  {
    // The "e" sets close-on-exec, so a git child started by another thread does not inherit this
    // descriptor.
    FILE* f = std::fopen(dot_git.c_str(), "rbe");
    if (!f) return std::nullopt;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) contents.append(buf, n);
    // The error state has to be taken before fclose ends the stream. A read that broke off is
    // rejected, since a truncated path could still look valid.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
  }
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t end = contents.find('\n', pos);
    if (end == std::string::npos) end = contents.size();
    std::string_view line(contents.data() + pos, end - pos);
    // For a last line without a newline this puts pos one past the size, which ends the loop.
    pos = end + 1;
    if (line.rfind("gitdir:", 0) != 0) continue;
    // Seven is the length of "gitdir:", so "gitdir: ../x" leaves "../x". The next line reads such
    // a relative value from the worktree's own directory.
    std::string value = trim_git_text(line.substr(7));
    std::string joined = !value.empty() && value.front() == '/' ? value : join_path(canonical_path, value);
    return canonical_path_of(joined).value_or(joined);
  }
  return std::nullopt;
}

std::string decoded_trimmed(const std::string& bytes) { return trim_git_text(to_valid_utf8(bytes)); }

}  // namespace

// realpath allocates the buffer when given null, so it is copied and freed here. It needs the path
// to exist, which is why callers in this file supply a fallback.
std::optional<std::string> canonical_path_of(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool same_path(const std::string& a, const std::string& b) { return normal_form(a) == normal_form(b); }

// Root "/a/b" and path "/a/b/c/d" give {"c", "d"}, while "/a/bc" gives nullopt because whole
// components are compared. Equal paths give an empty list, not nullopt, so callers must tell the
// two apart.
std::optional<std::vector<std::string>> components_below(const std::string& root, const std::string& path) {
  fs::path r = normal_form(root), p = normal_form(path);
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    // The end test comes first, because a path shorter than the root would otherwise be
    // dereferenced past its end.
    if (pi == p.end() || *ri != *pi) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) rest.push_back(pi->string());
  return rest;
}

// A map over its limit is emptied whole instead of evicting single entries. These are memoised
// answers, so the cost is asking again.
void trim_repository_cache(RepositoryCache& cache) {
  if (cache.merge_bases.size() > 4096) cache.merge_bases.clear();
  if (cache.untracked_line_counts.size() > 20000) cache.untracked_line_counts.clear();
  if (cache.commit_exists.size() > 4096) cache.commit_exists.clear();
}

// Only the path is required. Other members that are missing or of the wrong type become absent,
// empty or false and do not reject the record.
std::optional<WorktreeRecord> to_worktree_record(const Json& record) {
  const Json* path = json_member(record, "path");
  if (!path || !path->is_string()) return std::nullopt;
  WorktreeRecord out;
  out.path = path->get<std::string>();
  // A worktree whose directory is gone cannot be resolved, so its listed path stands in and the
  // record survives.
  out.canonical_path = canonical_path_of(out.path).value_or(out.path);
  out.git_dir = find_git_dir(out.canonical_path);
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Json* v = json_member(record, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  auto flag = [&](const char* key) {
    const Json* v = json_member(record, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  out.branch = text("branch");
  out.lock_reason = text("lockReason");
  out.commit = text("commit").value_or("");
  out.is_main = flag("isMain");
  out.is_locked = flag("isLocked");
  out.is_prunable = flag("isPrunable");
  if (const Json* v = json_member(record, "creationDate"); v && v->is_number()) out.creation_date = v->get<double>();
  return out;
}

// Both halves must be present and pass their checks, as a commit without a name, or the reverse,
// is no usable base. The trimmed forms are the ones kept.
std::optional<ComparisonBase> to_comparison_base(const std::optional<std::string>& commit,
                                                 const std::optional<std::string>& name) {
  if (!commit || !name) return std::nullopt;
  std::string c = trim_git_text(*commit), n = trim_git_text(*name);
  if (!is_git_object_id(c) || !is_printable_name(n)) return std::nullopt;
  return ComparisonBase{c, n};
}

// One input line for cat-file --batch-check. The ^{commit} suffix peels an annotated tag down to
// the commit it points at.
std::string commit_line(const std::string& commit) { return commit + "^{commit}\n"; }

std::optional<std::string> resolve_commit_cached(const std::string& folder, const RepositoryMetadata* metadata,
                                                 RepositoryCache& cache, const std::string& name,
                                                 bool lower_priority) {
  if (metadata) {
    auto it = metadata->refs.find(name);
    // The listing wins over the memo, so a ref gathered by the current read is never shadowed by
    // an earlier answer.
    if (it != metadata->refs.end()) return it->second;
  }
  // Local branches are answered from the listing alone: one that is not there counts as missing,
  // and no git process is started.
  if (name.rfind("refs/heads/", 0) == 0) return std::nullopt;
  if (auto it = cache.resolved_names.find(name); it != cache.resolved_names.end()) return it->second;
  std::optional<std::string> commit;
  if (!name.empty() && !looks_like_git_option(name)) {
    StatusGitResult r = run_status_git(folder, {"rev-parse", "--verify", "--quiet", name + "^{commit}"},
                                       {{1, 128}, lower_priority});
    if (r.ok) {
      std::string out = decoded_trimmed(r.output);
      if (is_git_object_id(out)) commit = out;
    }
  }
  // Failures are stored as well, so a missing name costs one git call until the next metadata read
  // empties the memo.
  cache.resolved_names[name] = commit;
  return commit;
}

MetadataReadResult read_repository_metadata(const MetadataReadInput& input, RepositoryCacheMap& caches) {
  RepositoryCache& cache = caches[input.key];
  StatusGitOptions plain{{}, input.lower_priority};
  const std::string& repo = input.path;
  MetadataReadResult result;

  StatusGitResult list = run_status_git(repo, {"worktree", "list", "--porcelain"}, plain);
  if (!list.ok) {
    result.error = list.error;
    return result;
  }
  auto metadata = std::make_shared<RepositoryMetadata>();
  for (const Json& record : parse_worktree_list(to_valid_utf8(list.output)))
    if (auto wt = to_worktree_record(record)) metadata->worktrees.push_back(std::move(*wt));

  // Asked only while the cache has no answer. A failed or empty reply leaves it unset, so the next
  // read tries again.
  if (!cache.git_common_dir) {
    StatusGitResult r = run_status_git(repo, {"rev-parse", "--git-common-dir"}, plain);
    if (r.ok) {
      std::string dir = decoded_trimmed(r.output);
      if (!dir.empty()) {
        // git may print a path relative to where it ran: ".git" for a repository at "/src/app"
        // becomes "/src/app/.git".
        std::string joined = dir.front() == '/' ? dir : join_path(repo, dir);
        cache.git_common_dir = canonical_path_of(joined).value_or(joined);
      }
    }
  }
  metadata->git_common_dir = cache.git_common_dir;

  // The remote goes through the general git runner, not the status one.
  if (GitOutcome r = run_git(repo, {"remote", "get-url", "origin"}); r.ok) {
    std::string url = decoded_trimmed(r.output);
    if (!url.empty()) metadata->remote_url = url;
  }

  if (StatusGitResult r =
          run_status_git(repo, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads", "refs/remotes"},
                         plain);
      r.ok) {
    std::string text = to_valid_utf8(r.output);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + pos, end - pos);
      pos = end + 1;
      // Each line is "<object id> <ref name>", split at the first space. Lines without one, or
      // with a malformed id, are skipped.
      size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      std::string id(line.substr(0, space));
      if (is_git_object_id(id)) metadata->refs[std::string(line.substr(space + 1))] = id;
    }
  }

  // The commit and the name of a branch's base are separate config entries that may come in either
  // order, so they are paired here by branch first.
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> recorded;
  if (StatusGitResult r = run_status_git(
          repo,
          {"config", "-z", "--get-regexp", "^branch\\..*\\.(quillmoret-base-commit|quillmoret-base-name)$"},
          {{1}, input.lower_priority});
      r.ok) {
    constexpr std::string_view kCommitKey = ".quillmoret-base-commit", kNameKey = ".quillmoret-base-name";
    std::string text = to_valid_utf8(r.output);
    size_t pos = 0;
    while (pos < text.size()) {
      // With -z, git ends each entry with NUL and puts a newline between key and value, so a value
      // may itself hold newlines.
      size_t end = text.find('\0', pos);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(pos, end - pos);
      pos = end + 1;
      // An entry with no newline is a key without a value; substr with npos then takes the whole
      // entry as the key.
      size_t nl = entry.find('\n');
      std::string key = entry.substr(0, nl);
      std::string value = nl == std::string::npos ? std::string() : trim_git_text(entry.substr(nl + 1));
      if (key.rfind("branch.", 0) != 0) continue;
      std::string rest = key.substr(7);
      auto ends_with = [&](std::string_view suffix) {
        // Branch names may contain dots, so the suffix is matched from the end:
        // "release.1.quillmoret-base-name" yields the branch "release.1". The strict size test
        // refuses an empty branch name.
        return rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0;
      };
      if (ends_with(kCommitKey))
        recorded[rest.substr(0, rest.size() - kCommitKey.size())].first = value;
      else if (ends_with(kNameKey))
        recorded[rest.substr(0, rest.size() - kNameKey.size())].second = value;
    }
  }
  std::map<std::string, ComparisonBase> candidates;
  for (const auto& [branch, values] : recorded)
    if (auto base = to_comparison_base(values.first, values.second)) candidates[branch] = *base;

  // The set removes duplicates and fixes an order. Requests are written and replies matched in
  // that same order, so it must not change in between.
  std::set<std::string> unconfirmed;
  for (const auto& [branch, base] : candidates) {
    auto it = cache.commit_exists.find(base.commit);
    // Only a positive answer is reused. A commit missing earlier may have been fetched since, so
    // it is asked about again.
    if (it == cache.commit_exists.end() || !it->second) unconfirmed.insert(base.commit);
  }
  if (!unconfirmed.empty()) {
    std::string lines;
    for (const auto& c : unconfirmed) lines += commit_line(c);
    StatusGitResult r = run_status_git(repo, {"cat-file", "--batch-check=%(objectname) %(objecttype)"}, lines, plain);
    if (r.ok) {
      std::string text = to_valid_utf8(r.output);
      size_t pos = 0;
      for (const auto& commit : unconfirmed) {
        // If the output ends early, the remaining commits get no new verdict.
        if (pos >= text.size()) break;
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t space = line.find(' ');
        bool exists = false;
        if (space != std::string::npos) {
          std::string name = line.substr(0, space);
          // A missing object is echoed with its ^{commit} suffix, so its length differs and it
          // fails here. The size test must also precede std::equal, which reads as many characters
          // from the second string. Case is ignored because git prints ids in lower case whatever
          // the config holds.
          exists = name.size() == commit.size() &&
                   std::equal(name.begin(), name.end(), commit.begin(),
                              [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }) &&
                   trim_git_text(line.substr(space + 1)) == "commit";
        }
        cache.commit_exists[commit] = exists;
      }
    }
  }
  // Bases are published only once their commit is confirmed, so later comparisons are not handed a
  // commit this repository lacks.
  for (const auto& [branch, base] : candidates) {
    auto it = cache.commit_exists.find(base.commit);
    if (it != cache.commit_exists.end() && it->second) metadata->comparison_bases[branch] = base;
  }

  // Names can point elsewhere since the last read. Clearing must come before the detection below,
  // which fills the memo again.
  cache.resolved_names.clear();

  std::optional<std::string> canonical_repo = canonical_path_of(repo);
  // Separate from the branch itself: a matched worktree with a detached HEAD has no branch, and
  // that result must not trigger the fallback.
  bool matched = false;
  if (canonical_repo) {
    for (const auto& wt : metadata->worktrees)
      if (same_path(wt.canonical_path, *canonical_repo)) {
        metadata->main_worktree_branch = wt.branch;
        matched = true;
        break;
      }
  }
  // Reached when the registered path is not the root of a listed worktree, for instance a
  // subdirectory of one.
  if (!matched)
    for (const auto& wt : metadata->worktrees)
      if (wt.is_main) {
        metadata->main_worktree_branch = wt.branch;
        break;
      }

  // Lookups go to the refs just read, not to an older snapshot. The raw pointer is used only
  // during detection, before ownership moves into the result.
  const RepositoryMetadata* snapshot = metadata.get();
  metadata->main_branch = detect_base_branch(
      input.options.stored_main_branch, input.options.default_main_branch, metadata->main_worktree_branch,
      [&](const std::string& ref) {
        return resolve_commit_cached(repo, snapshot, cache, ref, input.lower_priority).has_value();
      });
  result.metadata = std::move(metadata);
  return result;
}

}  // namespace qm::worktree_status
