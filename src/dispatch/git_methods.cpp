// The git methods the router answers itself: queries of a repository's state
// and the few changes the app asks for. Every request value reaches git as
// one argument of its own; values git could read as options are refused or
// placed behind "--end-of-options" / "--".
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "git/git_command.h"
#include "base/text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"

namespace qm {

namespace {

// Upper bound on the "maximumOutputBytes" a git/diff request may ask for, 4194304 bytes. A larger
// request is lowered to this value without an error, so a caller asking for 10 MiB is already over
// the limit at 5 MiB of diff.
constexpr size_t kDiffOutputCeiling = 4 * 1024 * 1024;
// Cap on the error text a size-limited diff keeps. A request limit below 65536 bytes lowers it
// further.
constexpr size_t kDiffStderrKeep = 64 * 1024;

// ---- answers --------------------------------------------------------------

RpcResult git_error(std::string text) {
  // Failures of git itself carry a fixed title and put git's own text in the third argument. Bad
  // request values go through invalid_params instead, under another code.
  return RpcResult::failure(rpc_code::kOperationFailed, "Git error", std::move(text));
}

RpcResult invalid_params(std::string message) { return RpcResult::failure(rpc_code::kInvalidParams, std::move(message)); }

RpcResult empty_result() { return RpcResult::success(Json::object()); }

// For runs where the exit code alone is the answer. Callers must not read the output of such a
// run.
GitRunOptions discard_output() { return GitRunOptions{false, false, std::nullopt, 0}; }

// Bytes after the first in a multi-byte UTF-8 character have 10 as their top two bits, so masking
// with 0xC0 leaves 0x80. 0xA9 passes, while an ASCII letter or the first byte of a character does
// not.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// ---- git/status -----------------------------------------------------------

void read_branch_line(std::string_view rest, Json& result) {
  // A repository without commits reports "No commits yet on <branch>".
  for (std::string_view unborn : {"No commits yet on ", "Initial commit on "}) {
    // Dropping the phrase leaves the branch name as the first word, so "No commits yet on main" is
    // read like a plain "main".
    if (rest.rfind(unborn, 0) == 0) {
      rest.remove_prefix(unborn.size());
      break;
    }
  }
  // The line is cut at its first space, as branch names hold none. "main...origin/main [ahead 1,
  // behind 2]" gives the head "main...origin/main" and the tail "[ahead 1, behind 2]". A detached
  // "HEAD (no branch)" gives the branch "HEAD".
  size_t space = rest.find(' ');
  std::string_view head = space == std::string_view::npos ? rest : rest.substr(0, space);
  std::string_view tail = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  // Git forbids ".." inside a reference name, so the first "..." can only be the mark between the
  // branch and its upstream. Without an upstream the whole head is the branch.
  size_t dots = head.find("...");
  result["branch"] = to_valid_utf8(dots == std::string_view::npos ? head : head.substr(0, dots));
  int64_t ahead = 0, behind = 0;
  while (!tail.empty() && (tail.front() == '[' || tail.front() == ']')) tail.remove_prefix(1);
  while (!tail.empty() && (tail.back() == '[' || tail.back() == ']')) tail.remove_suffix(1);
  // With the brackets gone, "ahead 1, behind 2" splits into "ahead 1" and " behind 2"; the second
  // needs its leading space trimmed before the prefix tests below can match. A tail such as "gone"
  // matches neither test and leaves both counts at 0.
  for (std::string_view raw : split_on(tail, ',')) {
    std::string piece = trim_git_text(raw);
    // Called after the prefix has matched, so substr stays within the piece. Text that is empty,
    // has anything after the digits or overflows counts as 0 rather than failing the whole status
    // answer.
    auto number_after = [&](size_t prefix) -> int64_t {
      std::string digits = piece.substr(prefix);
      char* end = nullptr;
      errno = 0;
      long long value = std::strtoll(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0' || errno != 0) return 0;
      return value;
    };
    if (piece.rfind("ahead ", 0) == 0) ahead = number_after(6);
    if (piece.rfind("behind ", 0) == 0) behind = number_after(7);
  }
  result["ahead"] = ahead;
  result["behind"] = behind;
}

// Runs one git status and sorts its records into three lists. The "## " record goes to
// read_branch_line, which overwrites the branch defaults in the same result object. The others are
// two status letters, a space and a path.
RpcResult handle_git_status(const RequestContext& ctx) {
  std::string repo = read_git_repo_param(ctx.params());
  // NUL-separated records carry names exactly as stored: no C quoting, and
  // a rename's two names come as two records instead of "old -> new".
  GitCommand command = new_git_command(repo);
  command.append({"status", "--porcelain=v1", "-b", "-z"});
  GitRun run = run_git_command(command);
  if (!run.started) return git_error(run.start_error);
  if (!run.accepted({})) return git_error(to_valid_utf8(run.stderr_bytes));

  Json result = Json::object();
  // These defaults stand when the output holds no "## " record, so the three fields are present in
  // a successful answer either way.
  result["branch"] = "HEAD";
  result["ahead"] = 0;
  result["behind"] = 0;
  Json staged = Json::array(), unstaged = Json::array(), untracked = Json::array();

  std::vector<std::string_view> records = split_on(run.stdout_bytes, '\0');
  // The index is advanced inside the body as well, when a rename takes up a second record, so this
  // cannot become a plain range loop.
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    if (record.rfind("## ", 0) == 0) {
      read_branch_line(record.substr(3), result);
      continue;
    }
    // Anything shorter than the two letters and the space is no entry, for example an empty piece
    // after the last NUL. The check also guards the fixed positions read below.
    if (record.size() < 3) continue;
    char x = record[0], y = record[1];
    std::string_view path = record.substr(3);
    if (!path.empty() && is_utf8_continuation(path.front())) path = {};
    std::optional<std::string> old_path;
    // With -z the new name comes first and the old name follows as a bare record: "R  new.txt",
    // then "old.txt". The old name must be consumed here, or the next round would read its first
    // two characters as status letters.
    if ((x == 'R' || x == 'C' || y == 'R' || y == 'C') && i + 1 < records.size()) {
      old_path = std::string(records[++i]);
    }
    if (x == '?' && y == '?') {
      untracked.push_back(to_valid_utf8(path));
      continue;
    }
    // The first letter compares the index with HEAD, the second the working tree with the index.
    // The tests are independent, so "MM", a file staged and then edited again, lands in both
    // lists, while " M" is unstaged alone.
    if (x != ' ') staged.push_back(make_git_status_entry(x, path, old_path));
    if (y != ' ') unstaged.push_back(make_git_status_entry(y, path, old_path));
  }
  result["staged"] = std::move(staged);
  result["unstaged"] = std::move(unstaged);
  result["untracked"] = std::move(untracked);
  return RpcResult::success(std::move(result));
}

// ---- git/diff -------------------------------------------------------------

RpcResult handle_git_diff(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string repo = read_git_repo_param(params);
  bool staged = bool_param(params, "staged");
  std::optional<std::string> file = read_git_file_param(params);
  std::optional<std::string> from = optional_string_param(params, "from");
  std::optional<std::string> to = optional_string_param(params, "to");
  // Defaults to git's usual 3 lines and stops at 100, so a request for 5000 is served with 100.
  uint64_t context_lines = std::min<uint64_t>(unsigned_param(params, "contextLines").value_or(3), 100);
  bool no_index = bool_param(params, "noIndex");
  std::optional<size_t> limit;
  if (auto requested = unsigned_param(params, "maximumOutputBytes")) {
    // The minimum is taken in 64 bits before the cast, so a huge request cannot wrap to a small
    // limit where size_t is narrower.
    limit = static_cast<size_t>(std::min<uint64_t>(*requested, kDiffOutputCeiling));
  }

  // The first two options keep external diff programs and text converters set up in the
  // configuration or attributes from running and shaping the output. The last one overrides a
  // configured diff algorithm, so answers do not vary with user settings.
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--diff-algorithm=default"};
  std::string unified = "--unified=" + std::to_string(context_lines);
  bool no_index_diff = false;
  if (no_index) {
    if (!file) return invalid_params("Path is required for no-index diff");
    // Comparing /dev/null with the file shows its whole content as added lines, which gives a diff
    // for a file git does not track yet. In this mode "staged", "from" and "to" have no effect.
    args.insert(args.end(), {"--no-index", unified, "--no-color", "--", "/dev/null", *file});
    no_index_diff = true;
  } else {
    args.push_back("-M");
    if (staged) args.push_back("--staged");
    if (from || to) {
      args.push_back(unified);
      args.push_back("--no-color");
    }
    // Options have to be complete before this point, since git reads what follows
    // "--end-of-options" as revisions. "main" with "dev" becomes "main..dev"; "main" alone
    // compares that commit with the working tree, or with the index when "--staged" was added.
    if (from && !from->empty()) {
      args.push_back("--end-of-options");
      args.push_back(to && !to->empty() ? *from + ".." + *to : *from);
    }
    if (file) {
      args.push_back("--");
      args.push_back(*file);
    }
  }

  if (!limit) {
    // Git exits with 1 when a no-index diff finds differences, which is the normal result here, so
    // that code is allowed. For the other diffs it stays a failure.
    GitOutcome outcome = no_index_diff ? run_git_allowing_codes(repo, args, {1}) : run_git(repo, args);
    if (!outcome.ok) return git_error(outcome.error);
    return RpcResult::success(Json{{"diff", outcome.output}});
  }

  GitCommand command = new_git_command(repo);
  command.append(args);
  GitRunOptions options;
  options.stdout_limit = *limit;
  options.stderr_keep = std::min(*limit, kDiffStderrKeep);
  GitRun run = run_git_command(command, options);
  // The order of these checks decides which cause the caller sees. Pipe, start, size and read
  // problems are named before the exit status is looked at, so a diff that grew too large is
  // reported as such and not by whatever git wrote to its error output.
  if (run.stdout_pipe_failed) return git_error("failed to capture git stdout");
  if (run.stderr_pipe_failed) return git_error("failed to capture git stderr");
  if (!run.started) return git_error(run.start_error);
  if (run.stdout_over_limit) return git_error("git output exceeds requested maximumOutputBytes");
  if (run.read_error != 0) return git_error(system_error_text(run.read_error));
  bool accepted = no_index_diff ? run.accepted({1}) : run.accepted({});
  if (!accepted) return git_error(to_valid_utf8(run.stderr_bytes));
  // Repairing the text and comparing it with the original detects invalid bytes. A limited diff is
  // refused in that case instead of being returned with altered content.
  if (to_valid_utf8(run.stdout_bytes) != run.stdout_bytes) return git_error("git output was not valid UTF-8");
  return RpcResult::success(Json{{"diff", std::move(run.stdout_bytes)}});
}

// ---- git/log --------------------------------------------------------------

RpcResult handle_git_log(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string repo = read_git_repo_param(params);
  std::optional<uint64_t> count = unsigned_param(params, "count");
  std::optional<std::string> from = optional_string_param(params, "from");
  // "targetRef" is a second name for "to" and is read when "to" is missing. A "to" that is present
  // wins even if it is empty.
  std::optional<std::string> to = optional_string_param(params, has_param(params, "to") ? "to" : "targetRef");
  std::optional<std::string> file = read_git_file_param(params);

  // 0x1f cannot occur in names, mails or one-line subjects, unlike "|".
  std::vector<std::string> args = {"log", "--pretty=format:%H%x1f%h%x1f%an%x1f%ae%x1f%at%x1f%s"};
  if (count) args.push_back("-" + std::to_string(*count));
  bool has_range = false;
  // A start without an end runs up to HEAD, so "v1" becomes "v1..HEAD". An end without a start
  // lists the history reachable from it.
  if (from && !from->empty()) {
    args.push_back("--end-of-options");
    args.push_back(*from + ".." + (to && !to->empty() ? *to : std::string("HEAD")));
    has_range = true;
  } else if (to && !to->empty()) {
    args.push_back("--end-of-options");
    args.push_back(*to);
    has_range = true;
  }
  // The default of 20 commits applies when neither a count nor a range bounds the answer; a range
  // without a count is returned whole. No "--end-of-options" has been added in this case, so "-20"
  // is still read as an option.
  if (!count && !has_range) args.push_back("-20");
  if (file) {
    args.push_back("--");
    args.push_back(*file);
  }

  GitOutcome outcome = run_git(repo, args);
  if (!outcome.ok) return git_error(outcome.error);
  Json commits = Json::array();
  for (std::string_view line : split_on(outcome.output, '\n')) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Cuts at the first five separators and leaves the rest of the line as the subject, giving six
    // fields. A line with fewer separators is skipped, which covers the empty line of an empty
    // log.
    while (pieces.size() < 5) {
      size_t cut = line.find('\x1f', start);
      if (cut == std::string_view::npos) break;
      pieces.push_back(line.substr(start, cut - start));
      start = cut + 1;
    }
    if (pieces.size() < 5) continue;
    pieces.push_back(line.substr(start));
    std::string date_text(pieces[4]);
    char* end = nullptr;
    double date = std::strtod(date_text.c_str(), &end);
    // The time is in Unix seconds. Text that is not a number from start to end becomes 0, so one
    // odd commit does not fail the list.
    if (date_text.empty() || *end != '\0') date = 0.0;
    Json commit = Json::object();
    commit["hash"] = pieces[0];
    commit["shortHash"] = pieces[1];
    commit["author"] = pieces[2];
    commit["authorEmail"] = pieces[3];
    commit["date"] = date;
    commit["message"] = pieces[5];
    commits.push_back(std::move(commit));
  }
  return RpcResult::success(Json{{"commits", std::move(commits)}});
}

// ---- branches, remotes, worktrees -----------------------------------------

RpcResult handle_git_branches(const RequestContext& ctx) {
  std::string repo = read_git_repo_param(ctx.params());
  // symbolic-ref names the branch even before its first commit, but fails on a detached HEAD. The
  // rev-parse fallback then answers with the word "HEAD". If both fail, the error of the second is
  // returned.
  GitOutcome current = run_git(repo, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!current.ok) current = run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!current.ok) return git_error(current.error);
  GitOutcome local = run_git(repo, {"branch", "--format=%(refname:short)"});
  if (!local.ok) return git_error(local.error);
  GitOutcome remote = run_git(repo, {"branch", "-r", "--format=%(refname:short)"});
  if (!remote.ok) return git_error(remote.error);

  Json local_list = Json::array(), remote_list = Json::array();
  for (std::string_view line : split_on(local.output, '\n')) {
    if (!line.empty()) local_list.push_back(line);
  }
  for (std::string_view line : split_on(remote.output, '\n')) {
    // A line with " -> " describes a symbolic reference pointing at another branch, not a branch
    // of its own.
    if (!line.empty() && line.find(" -> ") == std::string_view::npos) remote_list.push_back(line);
  }
  Json result = Json::object();
  result["current"] = trim_git_text(current.output);
  result["local"] = std::move(local_list);
  result["remote"] = std::move(remote_list);
  return RpcResult::success(std::move(result));
}

// Git prints separate fetch and push lines for a remote, such as "origin <url> (fetch)". The loop
// gathers them by name, and the answer then has one object per remote.
RpcResult handle_git_remotes(const RequestContext& ctx) {
  std::string repo = read_git_repo_param(ctx.params());
  GitOutcome outcome = run_git(repo, {"remote", "-v"});
  if (!outcome.ok) return git_error(outcome.error);
  struct Urls {
    std::optional<std::string> fetch, push;
  };
  // The map sorts by name, so this list remembers the order in which git first printed the
  // remotes, and the answer follows it.
  std::vector<std::string> order;
  std::map<std::string, Urls> urls;
  for (std::string_view line : split_on(outcome.output, '\n')) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    if (words.size() < 3) continue;
    auto [it, inserted] = urls.try_emplace(words[0]);
    if (inserted) order.push_back(words[0]);
    // The third word tells the two kinds apart; whatever is not "(fetch)" is stored as the push
    // address. A later line of the same kind replaces the earlier one, so of several push
    // addresses the last is reported.
    if (words[2].find("(fetch)") != std::string::npos) {
      it->second.fetch = words[1];
    } else {
      it->second.push = words[1];
    }
  }
  Json remotes = Json::array();
  for (const auto& name : order) {
    const Urls& u = urls[name];
    // Both addresses are required in the answer, so a remote with just one of them is left out.
    if (!u.fetch || !u.push) continue;
    remotes.push_back(Json{{"name", name}, {"fetchURL", *u.fetch}, {"pushURL", *u.push}});
  }
  return RpcResult::success(Json{{"remotes", std::move(remotes)}});
}

RpcResult handle_git_worktree_list(const RequestContext& ctx) {
  std::string repo = read_git_repo_param(ctx.params());
  GitOutcome outcome = run_git(repo, {"worktree", "list", "--porcelain"});
  if (!outcome.ok) return git_error(outcome.error);
  Json worktrees = Json::array();
  for (auto& entry : parse_worktree_list(outcome.output)) worktrees.push_back(std::move(entry));
  return RpcResult::success(Json{{"worktrees", std::move(worktrees)}});
}

// ---- single answers -------------------------------------------------------

RpcResult handle_git_branch_exists(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string name = string_param_either(params, "name", "branch");
  // An empty name is answered with false before the repository is read or git is started.
  bool exists = !name.empty() && check_branch_exists(read_git_repo_param(params), name);
  return RpcResult::success(Json{{"exists", exists}});
}

RpcResult handle_git_reference_exists(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string name = string_param_either(params, "name", "ref");
  // A name git would take as an option names no reference.
  if (looks_like_git_option(name)) return RpcResult::success(Json{{"exists", false}});
  GitCommand command = new_git_command(read_git_repo_param(params));
  command.append({"rev-parse", "--verify", name});
  GitRun run = run_git_command(command, discard_output());
  if (!run.started) return git_error(run.start_error);
  // A non-zero exit is the answer "no", not an error. An error is returned only when git could not
  // be started.
  return RpcResult::success(Json{{"exists", run.exited && run.exit_code == 0}});
}

// Asks for at most one commit reachable from HEAD, so the cost does not grow with the history. In
// a repository without commits HEAD does not resolve, git fails, and the answer is false.
RpcResult handle_git_has_commits(const RequestContext& ctx) {
  GitCommand command = new_git_command(read_git_repo_param(ctx.params()));
  command.append({"rev-list", "-n", "1", "HEAD"});
  GitRun run = run_git_command(command, GitRunOptions{true, false, std::nullopt, 0});
  if (!run.started) return git_error(run.start_error);
  bool has = run.exited && run.exit_code == 0 && !trim_git_text(run.stdout_bytes).empty();
  return RpcResult::success(Json{{"hasCommits", has}});
}

RpcResult handle_git_merge_base(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string ref1 = string_param(params, "ref1");
  std::string ref2 = string_param(params, "ref2");
  // Both names are passed without a separator in front of them, so one that looks like an option
  // has to be refused before git runs.
  if (ref1.empty() || ref2.empty() || looks_like_git_option(ref1) || looks_like_git_option(ref2)) {
    return invalid_params("Both refs are required");
  }
  GitOutcome outcome = run_git(read_git_repo_param(params), {"merge-base", ref1, ref2});
  if (!outcome.ok) return git_error(outcome.error);
  return RpcResult::success(Json{{"value", trim_git_text(outcome.output)}});
}

RpcResult handle_git_commit_sha(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string name = string_param_either(params, "name", "ref");
  if (name.empty() || looks_like_git_option(name)) return invalid_params("Ref is required");
  GitOutcome outcome = run_git(read_git_repo_param(params), {"rev-parse", name});
  if (!outcome.ok) return git_error(outcome.error);
  return RpcResult::success(Json{{"value", trim_git_text(outcome.output)}});
}

// ---- pull requests --------------------------------------------------------

RpcResult handle_git_pull_request_conflict_files(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string repo = read_git_repo_param(params);
  std::string remote = trim_git_text(string_param(params, "remote"));
  uint64_t number = unsigned_param(params, "number").value_or(0);
  std::string base_branch = string_param(params, "baseBranch");
  std::string expected_base = string_param(params, "expectedBaseSHA");
  std::string expected_head = string_param(params, "expectedHeadSHA");

  // The branch name becomes part of a refspec, where a ":" separates source from target. Git's own
  // name check rejects such characters. It starts a process, so the condition below calls it after
  // the cheap tests on number and remote.
  auto valid_base_branch = [&] {
    if (base_branch.empty() || looks_like_git_option(base_branch)) return false;
    GitCommand command = new_git_command(repo);
    command.append({"check-ref-format", "--branch", base_branch});
    GitRun run = run_git_command(command, discard_output());
    return run.started && run.exited && run.exit_code == 0;
  };
  if (number == 0 || remote.empty() || !valid_base_branch() || !is_git_object_id(expected_base) ||
      !is_git_object_id(expected_head)) {
    return invalid_params("Remote, pull request number, valid base branch, and valid base and head SHAs are required");
  }

  // The refs are kept apart by pull request number: for 7 they end in "pull/7/conflicts/base" and
  // "pull/7/conflicts/head".
  std::string prefix = "refs/remotes/quillmoret/pull/" + std::to_string(number) + "/conflicts/";
  std::string base_ref = prefix + "base";
  std::string head_ref = prefix + "head";
  // Removes both refs, whichever of them exist, and returns the text of the first failure. The
  // results of the deletions are ignored so that they cannot hide it. After the fetch has been
  // tried, failures must leave through here and not through git_error.
  auto fail = [&](std::string text) {
    run_git(repo, {"update-ref", "-d", base_ref});
    run_git(repo, {"update-ref", "-d", head_ref});
    return git_error(std::move(text));
  };

  // The leading "+" lets the fetch overwrite refs left by an earlier call even when the remote
  // branch was rewritten. The "--" keeps the remote's name from being read as an option.
  GitOutcome fetched = run_git_fetch(repo, {"fetch", "--no-tags", "--", remote,
                                            "+refs/heads/" + base_branch + ":" + base_ref,
                                            "+refs/pull/" + std::to_string(number) + "/head:" + head_ref});
  if (!fetched.ok) return fail(fetched.error);
  // The remote may have moved since the caller learned the two commits. A value here is the error
  // text, and stopping avoids reporting conflicts for a different pair.
  if (auto moved = rev_parse_commit(repo, base_ref, expected_base, "base branch")) return fail(*moved);
  if (auto moved = rev_parse_commit(repo, head_ref, expected_head, "pull request head")) return fail(*moved);

  GitCommand merge = new_git_command(repo);
  merge.append({"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", base_ref, head_ref});
  GitRun run = run_git_command(merge);
  if (!run.started) return fail(run.start_error);
  // merge-tree exits with 1 when the merge has conflicts, which is a normal answer here. With a
  // clean merge it exits with 0.
  if (!run.accepted({1})) return fail(to_valid_utf8(run.stderr_bytes));

  Json files = Json::array();
  std::vector<std::string_view> pieces = split_on(run.stdout_bytes, '\0');
  // The first piece is the id of the merged tree, so the names start at index 1. "<tree>",
  // "a.txt", "b.txt" gives two files; a clean merge prints the tree alone and gives an empty list.
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) files.push_back(to_valid_utf8(pieces[i]));
  }
  return RpcResult::success(Json{{"files", std::move(files)}});
}

// Fetches one pull request head into the ref that format_pull_request_ref names and verifies it
// against the expected commit. On success the ref stays for the caller to use, and
// git/pullRequestRefDelete removes it later by the same number.
RpcResult handle_git_pull_request_fetch(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string repo = read_git_repo_param(params);
  std::string remote = string_param(params, "remote");
  uint64_t number = unsigned_param(params, "number").value_or(0);
  std::string expected = string_param(params, "expectedSHA");
  if (remote.empty() || number == 0 || !is_git_object_id(expected)) {
    return invalid_params("Remote, pull request number, and valid head SHA are required");
  }
  std::string reference = format_pull_request_ref(number);
  // A ref that failed its check must not stay behind, since its name alone would not show that it
  // holds another commit than the expected one.
  auto fail = [&](std::string text) {
    run_git(repo, {"update-ref", "-d", reference});
    return git_error(std::move(text));
  };
  GitOutcome fetched = run_git_fetch(
      repo, {"fetch", "--no-tags", "--", remote, "+refs/pull/" + std::to_string(number) + "/head:" + reference});
  if (!fetched.ok) return fail(fetched.error);
  if (auto moved = rev_parse_commit(repo, reference, expected, "pull request")) return fail(*moved);
  return RpcResult::success(Json{{"reference", reference}});
}

RpcResult handle_git_pull_request_ref_delete(const RequestContext& ctx) {
  const Json& params = ctx.params();
  uint64_t number = unsigned_param(params, "number").value_or(0);
  if (number == 0) return invalid_params("Pull request number is required");
  GitOutcome outcome = run_git(read_git_repo_param(params), {"update-ref", "-d", format_pull_request_ref(number)});
  if (!outcome.ok) return git_error(outcome.error);
  return empty_result();
}

// ---- worktree bases -------------------------------------------------------

bool is_lower_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

RpcResult handle_git_worktree_base_fetch(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string repo = read_git_repo_param(params);
  std::string remote = string_param(params, "remote");
  std::string branch = string_param(params, "branch");
  // A remote with blanks around it is refused here rather than trimmed, unlike in the conflict
  // query.
  if (remote.empty() || trim_git_text(remote) != remote || !check_ref_format(repo, branch)) {
    return invalid_params("Remote and valid branch name are required");
  }
  WorktreeBaseFetch fetched = fetch_worktree_base_ref(repo, remote, branch);
  // Either a value or an error text comes back. The reference in the answer is what the caller
  // later hands to git/worktreeBaseRefDelete.
  if (!fetched.value) return git_error(fetched.error);
  Json result = Json::object();
  result["reference"] = fetched.value->reference;
  result["commitSHA"] = fetched.value->commit;
  return RpcResult::success(std::move(result));
}

RpcResult handle_git_worktree_base_ref_delete(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string reference = string_param(params, "reference");
  std::string_view prefix = kWorktreeBaseRefPrefix;
  // Limits deletion to refs made of the fixed prefix and a UUID, so a branch or tag cannot be
  // deleted through this method. The prefix is tested first, which also keeps substr within the
  // text.
  if (reference.rfind(prefix, 0) != 0 || !is_lower_hyphenated_uuid(std::string_view(reference).substr(prefix.size()))) {
    return invalid_params("A valid Quillmoret worktree base ref is required");
  }
  GitOutcome outcome = run_git(read_git_repo_param(params), {"update-ref", "-d", reference});
  if (!outcome.ok) return git_error(outcome.error);
  return empty_result();
}

// ---- changes --------------------------------------------------------------

RpcResult handle_git_commit(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string message = string_param(params, "message");
  if (message.empty()) return invalid_params("Commit message required");
  // Git takes the argument after "-m" as the message whatever it starts with, so a message
  // beginning with "-" needs no check.
  GitOutcome outcome = run_git(read_git_repo_param(params), {"commit", "-m", message});
  // "nothing to commit" comes on standard output with nothing on standard
  // error; the answer carries whichever git said.
  if (!outcome.ok) return git_error(trim_git_text(outcome.error).empty() ? outcome.output : outcome.error);
  return RpcResult::success(Json{{"output", outcome.output}});
}

RpcResult handle_git_add(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::vector<std::string> args = {"add", "--"};
  for (auto& p : read_paths_param(params)) args.push_back(std::move(p));
  GitOutcome outcome = run_git(read_git_repo_param(params), args);
  if (!outcome.ok) return git_error(outcome.error);
  return empty_result();
}

RpcResult handle_git_unstage(const RequestContext& ctx) {
  const Json& params = ctx.params();
  // Takes the index entries for these paths back to HEAD and leaves the files themselves alone.
  // With no paths the command is "git reset HEAD --", which unstages everything.
  std::vector<std::string> args = {"reset", "HEAD", "--"};
  for (auto& p : read_paths_param(params)) args.push_back(std::move(p));
  GitOutcome outcome = run_git(read_git_repo_param(params), args);
  if (!outcome.ok) return git_error(outcome.error);
  return empty_result();
}

RpcResult handle_git_checkout(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string branch = string_param_either(params, "branch", "ref");
  if (branch.empty()) return invalid_params("Branch name required");
  // The name stands before the "--", where git still looks for options, so the separator does not
  // cover it.
  if (looks_like_git_option(branch)) return invalid_params("Invalid branch name");
  // The trailing "--" keeps a name that is not a branch from being taken as
  // a path, which would quietly throw away that file's changes.
  std::vector<std::string> args = bool_param(params, "create")
                                      ? std::vector<std::string>{"checkout", "-b", branch, "--"}
                                      : std::vector<std::string>{"checkout", branch, "--"};
  GitOutcome outcome = run_git(read_git_repo_param(params), args);
  if (!outcome.ok) return git_error(outcome.error);
  return RpcResult::success(Json{{"output", outcome.output}});
}

// Creates a worktree with a new branch and, if asked, records the name of the branch it is to be
// compared with. "baseBranch" is the start point given to git, while "baseBranchName" is just
// recorded. If recording fails, worktree and branch are taken back.
RpcResult handle_git_worktree_add(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string repo = read_git_repo_param(params);
  std::string path = string_param(params, "path");
  std::string branch = string_param(params, "branch");
  std::optional<std::string> base_branch = optional_string_param(params, "baseBranch");
  std::optional<std::string> base_name = optional_string_param(params, "baseBranchName");
  // Trimming first makes a name of blanks count as no name, so nothing is recorded for it.
  if (base_name) base_name = trim_git_text(*base_name);
  if (path.empty() || branch.empty()) return invalid_params("Worktree path and branch are required");
  if (looks_like_git_option(branch)) return invalid_params("Invalid branch name");
  if (base_branch && looks_like_git_option(*base_branch)) return invalid_params("Invalid base branch name");

  // git reads a relative worktree path against the repository folder, so the
  // parent folder is made there too.
  // (`-C ""` leaves git in the daemon's folder, so an empty repository is no base.)
  std::string parent = parent_path(repo.empty() ? path : resolve_relative_path(repo, path));
  if (!parent.empty() && parent != ".") {
    std::error_code ec;
    // An existing folder is no error here. The error_code form reports a failure as a value, which
    // becomes a normal answer instead of an exception.
    std::filesystem::create_directories(parent, ec);
    if (ec) return git_error(os_error_text(ec.value()));
  }

  std::vector<std::string> args = {"worktree", "add", "-b", branch, "--", path};
  if (base_branch) args.push_back(*base_branch);
  // Held until the method returns, so adding the worktree, recording the base and undoing both
  // happen under one hold of the repository's lock. The request checks and the folder creation
  // above run without it.
  std::lock_guard<std::mutex> config_writer(repository_config_lock(repo));
  GitOutcome added = run_git(repo, args);
  if (!added.ok) return git_error(added.error);

  if (base_name && !base_name->empty() && check_branch_exists(repo, branch)) {
    if (auto failure = record_comparison_base(repo, branch, *base_name)) {
      // The worktree has to go first, because git refuses to delete a branch that is checked out
      // in one. The results of both commands are ignored, and the caller gets the recording
      // failure.
      run_git(repo, {"worktree", "remove", "--force", "--", path});
      run_git(repo, {"branch", "-D", branch});
      return git_error(*failure);
    }
  }
  return empty_result();
}

RpcResult handle_git_worktree_remove(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string path = string_param(params, "path");
  if (path.empty()) return invalid_params("Worktree path is required");
  std::vector<std::string> args = {"worktree", "remove"};
  // Without "--force" git refuses to remove a worktree that has modified or untracked files, and
  // that refusal reaches the caller as a git error.
  if (bool_param(params, "force")) args.push_back("--force");
  args.push_back("--");
  args.push_back(path);
  GitOutcome outcome = run_git(read_git_repo_param(params), args);
  if (!outcome.ok) return git_error(outcome.error);
  return empty_result();
}

// Clears git's records of worktrees whose folders no longer exist; existing worktree folders are
// left alone.
RpcResult handle_git_worktree_prune(const RequestContext& ctx) {
  GitOutcome outcome = run_git(read_git_repo_param(ctx.params()), {"worktree", "prune"});
  if (!outcome.ok) return git_error(outcome.error);
  return empty_result();
}

// Ties each method name to its handler and to where it runs. Methods that change the repository
// are marked inline, except git/worktreeRemove and git/pullRequestConflictFiles, which run on a
// worker like the queries. A new handler is not reachable until it has a row here.
constexpr MethodRow kGitMethods[] = {
    {"git/status", kExactMatch, kRunsOnWorker, handle_git_status},
    {"git/diff", kExactMatch, kRunsOnWorker, handle_git_diff},
    {"git/log", kExactMatch, kRunsOnWorker, handle_git_log},
    {"git/branches", kExactMatch, kRunsOnWorker, handle_git_branches},
    {"git/remotes", kExactMatch, kRunsOnWorker, handle_git_remotes},
    {"git/commit", kExactMatch, kRunsInline, handle_git_commit},
    {"git/add", kExactMatch, kRunsInline, handle_git_add},
    {"git/stage", kExactMatch, kRunsInline, handle_git_add},  // a second name of git/add
    {"git/unstage", kExactMatch, kRunsInline, handle_git_unstage},
    {"git/checkout", kExactMatch, kRunsInline, handle_git_checkout},
    {"git/worktreeList", kExactMatch, kRunsOnWorker, handle_git_worktree_list},
    {"git/worktreeAdd", kExactMatch, kRunsInline, handle_git_worktree_add},
    {"git/worktreeRemove", kExactMatch, kRunsOnWorker, handle_git_worktree_remove},
    {"git/worktreePrune", kExactMatch, kRunsInline, handle_git_worktree_prune},
    {"git/branchExists", kExactMatch, kRunsOnWorker, handle_git_branch_exists},
    {"git/referenceExists", kExactMatch, kRunsOnWorker, handle_git_reference_exists},
    {"git/hasCommits", kExactMatch, kRunsOnWorker, handle_git_has_commits},
    {"git/mergeBase", kExactMatch, kRunsOnWorker, handle_git_merge_base},
    {"git/commitSHA", kExactMatch, kRunsOnWorker, handle_git_commit_sha},
    {"git/pullRequestFetch", kExactMatch, kRunsInline, handle_git_pull_request_fetch},
    {"git/pullRequestConflictFiles", kExactMatch, kRunsOnWorker, handle_git_pull_request_conflict_files},
    {"git/pullRequestRefDelete", kExactMatch, kRunsInline, handle_git_pull_request_ref_delete},
    {"git/worktreeBaseFetch", kExactMatch, kRunsInline, handle_git_worktree_base_fetch},
    {"git/worktreeBaseRefDelete", kExactMatch, kRunsInline, handle_git_worktree_base_ref_delete},
};

}  // namespace

// The span points at a constant array with static lifetime, so it stays valid for callers that
// keep it.
std::span<const MethodRow> git_methods() { return kGitMethods; }

}  // namespace qm
