/*
 * Gives an agent run its own git worktree on a new branch. make_run_worktree drives the steps in
 * order: pick the base branch, turn it into a start point, name the branch, find a free directory,
 * then let git create both. A failed fetch is only logged and local refs are used instead, while a
 * missing base, folder or worktree ends the step with an error text. A start point that came from
 * a fetch carries a temporary ref, which each later exit asks git to delete.
 */
#include "scheduled_tasks/terminal_worktree.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "git/git_command.h"
#include "scheduled_tasks/terminal_watch.h"

namespace qm::scheduled_tasks {
namespace {

constexpr size_t kSlugLimit = 48;
constexpr const char* kWellKnownBranches[] = {"main", "master", "develop", "dev", "trunk", "development"};

// Uses lstat, so a dangling symlink also counts as taken.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One pass that does not look again at what it inserted: ".." to "." turns "..." into "..", so
// callers repeat it. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A git ref may not hold a component that starts with ".", a "..", or a
// component ending in ".lock"; empty components go too.
std::string as_ref_component_path(const std::string& slug) {
  std::string text = slug;
  while (text.find("..") != std::string::npos) text = replace_all(text, "..", ".");
  // Rebuilt component by component: "a//.b.lock" becomes "a/b", with the empty part skipped and
  // the leading dot and the ".lock" ending cut.
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    while (!part.empty() && part.front() == '.') part.erase(0, 1);
    while (part.size() >= 5 && part.ends_with(".lock")) part.resize(part.size() - 5);
    if (!part.empty()) out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  while (!out.empty() && (out.back() == '-' || out.back() == '/' || out.back() == '.')) out.pop_back();
  return out;
}

// Whether the name is a branch name git accepts; a name that is not never
// reaches a refspec (a ":" or "*" there would change what is fetched).
bool valid_branch_name(const std::string& repo, const std::string& name) {
  if (name.empty() || looks_like_git_option(name)) return false;
  // By default check-ref-format refuses a name without a slash, so the full refs/heads/ form is
  // tested.
  return run_git(repo, {"check-ref-format", "refs/heads/" + name}).ok;
}

}  // namespace

void append_quillmoret_line(RunLog& log, const std::string& text) { append_run_log_line(log, "[quillmoret] " + text); }

// Tried in order: the spec's own branch, origin's HEAD, the well-known names, the branch checked
// out now. The spec's value is not looked up here; resolve_worktree_base reports it when no ref
// matches.
std::optional<std::string> resolve_base_branch(const std::optional<std::string>& spec_base, const std::string& repo) {
  if (spec_base) {
    std::string base(trim_unicode_white_space(*spec_base));
    if (!base.empty()) {
      // Later code puts "origin/" or "refs/heads/" in front itself, so "origin/main" must be
      // reduced to "main".
      if (base.starts_with("origin/")) base.erase(0, 7);
      return base;
    }
  }
  auto head = run_git(repo, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (head.ok) {
    const std::string text = trim_git_text(head.output);
    if (text.size() > 7 && text.starts_with("origin/")) return text.substr(7);
  }
  for (const char* name : kWellKnownBranches) {
    if (git_commit_exists(repo, std::string("refs/heads/") + name) ||
        git_commit_exists(repo, std::string("refs/remotes/origin/") + name)) {
      return std::string(name);
    }
  }
  auto current = run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (current.ok) {
    const std::string text = trim_git_text(current.output);
    // With a detached HEAD git prints the word HEAD, which names no branch.
    if (!text.empty() && text != "HEAD") return text;
  }
  return std::nullopt;
}

WorktreeBaseResult resolve_worktree_base(const std::string& repo, const std::string& base, bool fetch, RunLog& log) {
  WorktreeBaseResult result;
  if (fetch && run_git(repo, {"remote", "get-url", "origin"}).ok) {
    if (!valid_branch_name(repo, base)) {
      append_quillmoret_line(log, "fetch of origin/" + base + " failed (not a valid branch name); using local refs");
    } else {
      auto fetched = fetch_worktree_base_ref(repo, "origin", base);
      if (fetched.value) {
        append_quillmoret_line(log, "fetched origin/" + base + " at " + fetched.value->commit);
        // The fetched ref is both start point and comparison ref, so the caller must delete it,
        // but only after the worktree is made.
        result.value = WorktreeBase{fetched.value->reference, "origin/" + base, fetched.value->reference};
        return result;
      }
      append_quillmoret_line(log, "fetch of origin/" + base + " failed (" + trim_git_text(fetched.error) +
                                      "); using local refs");
    }
  }
  // The remote-tracking ref is preferred to a local branch of that name. Full ref names keep a tag
  // called the same from being picked.
  if (git_commit_exists(repo, "refs/remotes/origin/" + base)) {
    result.value = WorktreeBase{"refs/remotes/origin/" + base, "origin/" + base, std::nullopt};
  } else if (git_commit_exists(repo, "refs/heads/" + base)) {
    result.value = WorktreeBase{"refs/heads/" + base, base, std::nullopt};
  } else {
    result.error = "Base branch " + base + " was not found in " + repo + ".";
  }
  return result;
}

std::string branch_slug(std::string_view source) {
  const std::string lower = unicode_to_lower(trim_unicode_white_space(source));
  std::string slug;
  bool last_separator = false;
  size_t count = 0;  // characters, not bytes
  // A run of other characters becomes one "-", and none is written at the front: "Fix: Login
  // Page!" gives "fix-login-page-", whose last "-" is cut below. A "-" in the source takes the
  // same path, so "a--b" gives "a-b".
  for (size_t i = 0; i < lower.size() && count < kSlugLimit;) {
    const unsigned char c = static_cast<unsigned char>(lower[i]);
    size_t len = 1;
    if (c >= 0x80) {
      while (i + len < lower.size() && (static_cast<unsigned char>(lower[i + len]) & 0xC0) == 0x80) ++len;
    }
    const bool kept = c < 0x80 && (std::isalnum(c) || c == '.' || c == '/' || c == '_');
    if (kept) {
      slug += static_cast<char>(c);
      last_separator = false;
      ++count;
    } else if (!slug.empty() && !last_separator) {
      slug += '-';
      last_separator = true;
      ++count;
    }
    i += len;
  }
  // One pass is not enough: "a////b" becomes "a//b" first and "a/b" on the second round. Each
  // replacement shortens the text, so the loop ends.
  for (;;) {
    std::string next = replace_all(replace_all(replace_all(slug, "-/", "/"), "/-", "/"), "//", "/");
    if (next == slug) break;
    slug = std::move(next);
  }
  while (!slug.empty() && (slug.back() == '-' || slug.back() == '/' || slug.back() == '.')) slug.pop_back();
  slug = as_ref_component_path(slug);
  return slug.empty() ? "task" : slug;
}

std::string make_run_branch_name(const std::optional<std::string>& branch_base, const std::string& task_name,
                                 const Instant& now, const absl::TimeZone& zone) {
  std::string source = branch_base ? std::string(trim_unicode_white_space(*branch_base)) : std::string();
  if (source.empty()) source = task_name;
  const absl::Time t = absl::FromUnixSeconds(now.seconds);
  // The four UUID digits make a clash unlikely for runs named in the same second. The suffix adds
  // 25 characters to a slug of at most 48, so a name can reach 73.
  return branch_slug(source) + "-job-" + absl::FormatTime("%Y%m%d-%H%M%S", t, zone) + "-" + new_uuid_v4().substr(0, 4);
}

// Only looks for a free path and creates nothing, so the caller's repository lock must cover the
// gap until git makes the directory.
std::string choose_worktree_path(const std::string& repo, const std::string& branch,
                                 const std::optional<std::string>& parent_path_spec) {
  std::string parent;
  if (parent_path_spec) parent = std::string(trim_unicode_white_space(*parent_path_spec));
  if (!parent.empty()) {
    parent = expand_home_path(parent);
  } else {
    std::filesystem::path repo_path(repo);
    std::string name = repo_path.filename().string();
    if (name.empty()) name = "repository";
    // A repository /src/app gets /src/app-worktrees beside it. The root directory is its own
    // parent, so there the folder goes inside it.
    std::filesystem::path above = repo_path.has_parent_path() && repo_path.parent_path() != repo_path
                                      ? repo_path.parent_path()
                                      : repo_path;
    parent = (above / (name + "-worktrees")).string();
  }
  std::string name;
  // Separators are flattened so that the worktree sits directly in the parent folder. Branches
  // "a/b" and "a-b" then want the same directory, which the numbers below resolve, from -2 up.
  for (char c : branch) name += (c == '/' || c == '\\') ? '-' : c;
  const std::string first = join_path(parent, name);
  if (!path_exists(first)) return first;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = first + "-" + std::to_string(n);
    if (!path_exists(candidate)) return candidate;
  }
  return first + "-" + new_uuid_v4();
}

void delete_comparison_ref(const WorktreeBase& base, const std::string& repo) {
  if (base.comparison_ref) run_git(repo, {"update-ref", "-d", *base.comparison_ref});
}

RunWorktreeResult make_run_worktree(const std::string& repo, const AgentLaunchSpec& spec, const std::string& task_name,
                                    const Instant& now, const absl::TimeZone& zone, RunLog& log) {
  // Runs of one repository make their worktrees one at a time.
  std::lock_guard<std::mutex> one_at_a_time(repository_config_lock(repo));
  RunWorktreeResult result;
  auto base_branch = resolve_base_branch(spec.base_branch, repo);
  if (!base_branch) {
    result.error = kNoBaseBranch;
    return result;
  }
  auto base = resolve_worktree_base(repo, *base_branch, spec.fetch_base_before_run, log);
  if (!base.value) {
    result.error = base.error;
    return result;
  }
  const std::string branch = make_run_branch_name(spec.branch_base, task_name, now, zone);
  const std::string path = choose_worktree_path(repo, branch, spec.worktree_parent_path);
  const std::string parent = parent_path(path);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    delete_comparison_ref(*base.value, repo);
    result.error = "Failed to create " + parent + ": " + ec.message();
    return result;
  }
  // The -b option makes the branch together with the worktree, and "--" keeps the path from being
  // read as an option.
  auto added = run_git(repo, {"worktree", "add", "-b", branch, "--", path, base.value->start_ref});
  if (!added.ok) {
    delete_comparison_ref(*base.value, repo);
    result.error = "git worktree add failed: " + trim_git_text(added.error);
    return result;
  }
  // The label is recorded rather than the start ref, because a fetched ref is deleted next. A
  // failure here is only logged, since the worktree already exists.
  if (auto error = record_comparison_base(repo, branch, base.value->base_label)) {
    append_quillmoret_line(log, "could not record comparison base " + base.value->base_label + ": " + *error);
  }
  // The new branch holds the commit by now, so the fetched ref is no longer needed; deleting it
  // before the add would take away the start point.
  delete_comparison_ref(*base.value, repo);
  append_quillmoret_line(log, "worktree " + path + " on branch " + branch + " from " + base.value->base_label);
  result.value = RunWorktree{path, branch, base.value->base_label};
  return result;
}

}  // namespace qm::scheduled_tasks
