/*
 * Builds git command lines, runs them as child processes and turns the results into outcomes, ref
 * names and JSON records. A command starts from new_git_command, gains arguments and environment
 * overrides, then passes through run_git_command, which gives the raw GitRun. The run_git family
 * reduces that to a GitOutcome, while the yes/no checks read the exit status directly. Above these
 * sit pure text rules for names and refs, the multi-step operations that fetch or record a
 * worktree's base, and the parsers for git's listings.
 */
#include "git/git_command.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/keyed_mutex.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/process.h"
#include "base/text.h"

namespace qm {

namespace {

// Splits the value at colons and takes the first folder holding an executable git, so folder order
// decides. Empty entries are skipped: "/a::/b" tries /a/git, then /b/git. When the last piece is
// taken, start becomes size + 1, which ends the loop.
std::string find_git_on_path(const std::string& path_value) {
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/git";
    if (is_executable_file(candidate)) return candidate;
  }
  return "git";
}

}  // namespace

// Replaces the value of a name already set, so a name occurs at most once among the overrides
// added here and the last call wins.
GitCommand& GitCommand::env(std::string name, std::string value) {
  for (auto& kv : env_overrides) {
    if (kv.first == name) {
      kv.second = std::move(value);
      return *this;
    }
  }
  env_overrides.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Never destroyed: detached workers may still start git while the process
// runs its exit handlers.
const std::string& git_executable() {
  // The lookup runs on the first call only, so a PATH that changes later does not alter the chosen
  // executable.
  static const std::string& path = *new std::string(find_git_on_path(extend_login_path()));
  return path;
}

// The repository arguments go in first because git reads -C as a global option, which must precede
// the subcommand the caller appends.
GitCommand new_git_command(const std::string& repo) {
  GitCommand command;
  command.executable = git_executable();
  command.env("PATH", extend_login_path());
  command.args = {"-C", repo};
  return command;
}

// Exit code 0 is accepted whatever the list holds, so {1} accepts 0 and 1. A run that never
// started or was ended by a signal is refused before its code is looked at.
bool GitRun::accepted(std::initializer_list<int> codes) const {
  if (!started || !exited) return false;
  if (exit_code == 0) return true;
  return std::find(codes.begin(), codes.end(), exit_code) != codes.end();
}

GitRun run_git_command(const GitCommand& command, const GitRunOptions& options) {
  GitRun run;
  // Reported as a failed start with the text for EINVAL, so callers handle it like any other
  // command that could not be launched.
  if (holds_nul_argument(command.args)) {
    run.start_error = system_error_text(EINVAL);
    return run;
  }

  CaptureSpec capture;
  SpawnSpec& spec = capture.spawn;
  spec.program = command.executable;
  spec.argv.push_back(command.executable);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.env = environment_with(command.env_overrides);
  // The PATH override goes to the spawn's own search path as well as to the child's environment,
  // since the executable may be the bare name "git", which has to be looked up.
  for (const auto& [name, value] : command.env_overrides) {
    if (name == "PATH") spec.search_path = value;
  }
  capture.out.capture = options.capture_stdout;
  // One byte past the limit tells an overflow; more than that ends git.
  capture.out.keep = options.stdout_limit && *options.stdout_limit < SIZE_MAX ? *options.stdout_limit + 1 : SIZE_MAX;
  capture.out.overflow = CaptureSpec::Overflow::kKill;
  capture.err.capture = options.capture_stderr;
  capture.err.keep = options.stderr_keep;

  CaptureResult captured = run_captured(capture);
  using Failure = CaptureResult::Failure;
  // With either failure there is no git run to describe, so started stays false and only the error
  // text and the failed stream (1 for stdout, 2 for stderr) are filled in.
  if (captured.failure == Failure::kPipe || captured.failure == Failure::kStart) {
    run.stdout_pipe_failed = captured.failure == Failure::kPipe && captured.failed_stream == 1;
    run.stderr_pipe_failed = captured.failure == Failure::kPipe && captured.failed_stream == 2;
    run.start_error = system_error_text(captured.error);
    return run;
  }
  run.started = true;
  // A read failure does not end the function: the bytes gathered and the wait status are still
  // passed on beside the errno.
  if (captured.failure == Failure::kRead) run.read_error = captured.error;
  // With a limit of 100, up to 101 bytes are kept: 101 sets the flag, exactly 100 does not. The
  // extra byte stays in stdout_bytes.
  run.stdout_over_limit = options.stdout_limit && captured.stdout_bytes.size() > *options.stdout_limit;
  run.stdout_bytes = std::move(captured.stdout_bytes);
  run.stderr_bytes = std::move(captured.stderr_bytes);
  // Without a wait status nothing is known about how git ended, so exited stays false and
  // accepted() refuses the run.
  if (captured.failure == Failure::kWait) return run;
  if (WIFEXITED(captured.wait_status)) {
    run.exited = true;
    run.exit_code = WEXITSTATUS(captured.wait_status);
  } else if (WIFSIGNALED(captured.wait_status)) {
    run.term_signal = WTERMSIG(captured.wait_status);
  }
  return run;
}

namespace {

// Standard error becomes the error text only when the run is not accepted. With accepted codes
// {1}, exit 1 gives ok, exit_code 1 and an empty error, so callers can still tell it from 0. A run
// ended by a signal gives exit_code -1.
GitOutcome outcome_of(const GitRun& run, std::initializer_list<int> accepted_codes) {
  GitOutcome outcome;
  outcome.exit_code = run.exited ? run.exit_code : -1;
  if (!run.started) {
    outcome.error = run.start_error;
    return outcome;
  }
  outcome.ok = run.accepted(accepted_codes);
  outcome.output = to_valid_utf8(run.stdout_bytes);
  if (!outcome.ok) outcome.error = to_valid_utf8(run.stderr_bytes);
  return outcome;
}

}  // namespace

GitOutcome run_git_command_allowing_codes(const GitCommand& command, std::initializer_list<int> accepted_codes) {
  return outcome_of(run_git_command(command), accepted_codes);
}

GitOutcome run_git_allowing_codes(const std::string& repo, const std::vector<std::string>& args,
                                  std::initializer_list<int> accepted_codes) {
  GitCommand command = new_git_command(repo);
  command.append(args);
  return run_git_command_allowing_codes(command, accepted_codes);
}

GitOutcome run_git(const std::string& repo, const std::vector<std::string>& args) {
  // The empty list leaves exit code 0 as the only success.
  return run_git_allowing_codes(repo, args, {});
}

GitOutcome run_git_fetch(const std::string& repo, const std::vector<std::string>& args) {
  GitCommand command = new_git_command(repo);
  command.env("GIT_TERMINAL_PROMPT", "0");
  command.append(args);
  return run_git_command_allowing_codes(command, {});
}

std::string trim_git_text(std::string_view text) { return std::string(trim_ascii(text)); }

// The full refs/heads/ name keeps a tag or remote branch of the same name from matching. False
// also covers a git that could not start or failed for another reason, not just a missing branch.
bool check_branch_exists(const std::string& repo, const std::string& branch) {
  GitCommand command = new_git_command(repo);
  command.append({"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
  // Only the exit status matters here, so neither stream is captured.
  GitRun run = run_git_command(command, GitRunOptions{false, false, std::nullopt, 0});
  return run.started && run.exited && run.exit_code == 0;
}

// Tests the spelling of a branch name; the branch need not exist. Names with surrounding
// whitespace are turned down before git runs, because other functions here trim names and would
// then be working with a different one.
bool check_ref_format(const std::string& repo, const std::string& branch) {
  if (branch.empty() || trim_git_text(branch) != branch) return false;
  // git accepts "refs/heads/-x" as a ref, but such a branch could only ever
  // be handed to git as an option.
  if (looks_like_git_option(branch)) return false;
  GitCommand command = new_git_command(repo);
  command.append({"check-ref-format", "refs/heads/" + branch});
  GitRun run = run_git_command(command, GitRunOptions{false, false, std::nullopt, 0});
  return run.started && run.exited && run.exit_code == 0;
}

// Takes full ids only, 40 hex digits for SHA-1 or 64 for SHA-256, in either letter case.
// Abbreviated ids fail, and whether the object exists is not checked.
bool is_git_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_printable_name(std::string_view text) {
  if (text.empty()) return false;
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the final limit is
    // 1024 characters rather than bytes: "é" (C3 A9) counts as one.
    if ((c & 0xC0) != 0x80) ++characters;
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return characters <= 1024;
}

// A branch may contain dots, as in "branch.v1.2.quillmoret-base-name": git ends the section at the
// first dot and starts the variable after the last, so the key itself must hold no dot.
std::string format_branch_config_key(std::string_view branch, std::string_view key) {
  return "branch." + std::string(branch) + "." + std::string(key);
}

std::string format_pull_request_ref(uint64_t number) {
  return "refs/remotes/quillmoret/pull/" + std::to_string(number) + "/head";
}

// Lists the full refs a short name may mean, local branch first. "topic" gives refs/heads/topic,
// refs/remotes/origin/topic and topic; "origin/main" gives refs/heads/origin/main,
// refs/remotes/origin/main and origin/main. A name already under refs/ stands for itself alone,
// and a blank one gives an empty list.
std::vector<std::string> parse_ref_name(std::string_view name) {
  std::string trimmed = trim_git_text(name);
  if (trimmed.empty()) return {};
  if (trimmed.rfind("refs/", 0) == 0) return {trimmed};
  std::vector<std::string> out;
  out.push_back("refs/heads/" + trimmed);
  if (trimmed.find('/') != std::string::npos) {
    out.push_back("refs/remotes/" + trimmed);
  } else {
    out.push_back("refs/remotes/origin/" + trimmed);
  }
  out.push_back(trimmed);
  return out;
}

// Asks about the candidates in order and stops at the first hit. A blank name has no candidates,
// so it answers false without calling the test.
bool any_ref_candidate_exists(const RefExistsTest& exists, std::string_view name) {
  for (const auto& candidate : parse_ref_name(name)) {
    if (exists(candidate)) return true;
  }
  return false;
}

// Gives the names to try in order: with prefer_remote, "main" becomes "origin/main", then "main".
// Object ids and full refs already say exactly what they mean and get no remote form.
std::vector<std::string> qualify_remote_ref(std::string_view name, bool prefer_remote) {
  std::string trimmed = trim_git_text(name);
  if (trimmed.empty()) return {};
  if (!prefer_remote || is_git_object_id(trimmed) || trimmed.rfind("refs/", 0) == 0) return {trimmed};
  return {"origin/" + trimmed, trimmed};
}

// Tries the two preferences, then the usual branch names, then the fallback. The answer is the
// trimmed name as given, not the full ref that matched, so a caller needing the ref must resolve
// it again.
std::optional<std::string> detect_base_branch(const std::optional<std::string>& preferred,
                                              const std::optional<std::string>& second_preferred,
                                              const std::optional<std::string>& fallback,
                                              const RefExistsTest& exists) {
  for (const auto* name : {&preferred, &second_preferred}) {
    if (!*name) continue;
    std::string trimmed = trim_git_text(**name);
    if (!trimmed.empty() && any_ref_candidate_exists(exists, trimmed)) return trimmed;
  }
  for (const char* standard : {"main", "master", "develop", "dev", "trunk", "development"}) {
    if (any_ref_candidate_exists(exists, standard)) return std::string(standard);
  }
  // The fallback is not put to the exists test, so the returned name may have no ref behind it.
  // "HEAD" is refused because it names no particular branch.
  if (fallback) {
    std::string trimmed = trim_git_text(*fallback);
    if (!trimmed.empty() && trimmed != "HEAD") return trimmed;
  }
  return std::nullopt;
}

// Fetches the branch into a ref of its own, named with a fresh UUID, so that concurrent fetches do
// not overwrite each other's result. On success the ref is left in place and keeps the commit
// reachable; removing it is up to the caller.
WorktreeBaseFetch fetch_worktree_base_ref(const std::string& repo, const std::string& remote,
                                          const std::string& branch) {
  WorktreeBaseFetch result;
  std::string reference = std::string(kWorktreeBaseRefPrefix) + new_uuid_v4();
  // The options confine the fetch to that one ref: the empty refmap stops updates of
  // remote-tracking branches, and tags, pruning, submodules and FETCH_HEAD are left out. The "--"
  // keeps a remote starting with a dash from being read as an option.
  GitOutcome fetched = run_git_fetch(repo, {"fetch", "--no-tags", "--no-prune", "--no-recurse-submodules",
                                            "--no-write-fetch-head", "--refmap=", "--", remote,
                                            "+refs/heads/" + branch + ":" + reference});
  GitOutcome resolved;
  if (fetched.ok) resolved = run_git(repo, {"rev-parse", "--verify", reference + "^{commit}"});
  if (!fetched.ok || !resolved.ok) {
    // Clears whatever the failed attempt may have left. Its own outcome is ignored, so the error
    // reported stays that of the fetch or the rev-parse.
    run_git(repo, {"update-ref", "-d", reference});
    result.error = fetched.ok ? resolved.error : fetched.error;
    return result;
  }
  result.value = WorktreeBaseRef{reference, trim_git_text(resolved.output)};
  return result;
}

namespace {
// Touches A to Z only, so the result does not depend on the locale.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}
}  // namespace

// Checks that the ref still points at the expected commit. Both ids are lowercased first, so
// letter case cannot cause a mismatch, but expected must be a full id without surrounding spaces:
// an abbreviation would be reported as a change.
std::optional<std::string> rev_parse_commit(const std::string& repo, const std::string& ref,
                                            const std::string& expected, const std::string& description) {
  GitOutcome resolved = run_git(repo, {"rev-parse", "--verify", ref + "^{commit}"});
  if (!resolved.ok) return resolved.error;
  std::string fetched = ascii_lower(trim_git_text(resolved.output));
  std::string wanted = ascii_lower(expected);
  if (fetched == wanted) return std::nullopt;
  return "The " + description + " changed while it was being fetched (expected " + wanted + ", fetched " +
         fetched + "). Retry.";
}

// Stores the branch's current commit and the base's name in the repository's local config. It does
// not take repository_config_lock itself, so the caller must hold it. The commit is written first;
// if writing the name then fails, the commit entry stays.
std::optional<std::string> record_comparison_base(const std::string& repo, const std::string& branch,
                                                  const std::string& base_name) {
  if (!check_ref_format(repo, branch)) return std::string("Cannot record a comparison base for an invalid branch name");
  std::string name = trim_git_text(base_name);
  if (!is_printable_name(name)) return std::string("Cannot record an invalid comparison base name");
  GitOutcome resolved = run_git(repo, {"rev-parse", "--verify", "refs/heads/" + branch + "^{commit}"});
  if (!resolved.ok) return resolved.error;
  std::string commit = trim_git_text(resolved.output);
  if (!is_git_object_id(commit)) return std::string("The new worktree branch did not resolve to a valid commit");
  // The --replace-all option leaves a single value even if the key was present several times,
  // where a plain set would fail.
  GitOutcome wrote = run_git(repo, {"config", "--local", "--replace-all",
                                    format_branch_config_key(branch, kBaseCommitConfigKey), commit});
  if (!wrote.ok) return wrote.error;
  wrote = run_git(repo, {"config", "--local", "--replace-all",
                         format_branch_config_key(branch, kBaseNameConfigKey), name});
  if (!wrote.ok) return wrote.error;
  return std::nullopt;
}

// Letters without a case of their own, such as M or T, are reported as "modified". Paths are raw
// bytes on disk, so both names are made valid UTF-8 before they enter the JSON.
Json make_git_status_entry(char letter, std::string_view path, const std::optional<std::string>& old_path) {
  const char* status = "modified";
  switch (letter) {
    case '?': status = "untracked"; break;
    case 'A': status = "added"; break;
    case 'C': status = "copied"; break;
    case 'D': status = "deleted"; break;
    case 'R': status = "renamed"; break;
    default: break;
  }
  Json entry = Json::object();
  entry["path"] = to_valid_utf8(path);
  entry["status"] = status;
  entry["oldPath"] = old_path ? Json(to_valid_utf8(*old_path)) : Json(nullptr);
  return entry;
}

// "a.txt -> b.txt" gives path b.txt and oldPath a.txt; the 4 skips the arrow and its spaces. The
// split is at the first arrow, and text without one is a single path.
Json encode_git_status_entry(char letter, std::string_view path_text) {
  size_t arrow = path_text.find(" -> ");
  if (arrow == std::string_view::npos) return make_git_status_entry(letter, path_text, std::nullopt);
  return make_git_status_entry(letter, path_text.substr(arrow + 4), std::string(path_text.substr(0, arrow)));
}

namespace {

// A linked worktree has a regular .git file, whose modification time stands in for the creation
// date. A main worktree has a .git folder there, so the time of the worktree folder is used. The
// result is in seconds with a fraction, 1700000000 s and 500000000 ns giving 1700000000.5, or null
// when nothing can be read or the time is before 1970.
Json worktree_creation_date(const std::string& path) {
  struct stat st{};
  std::string dot_git = path + "/.git";
  bool have = stat(dot_git.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!have && stat(path.c_str(), &st) != 0) return nullptr;
  if (st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Gathers the lines of one record until it is closed; without a path no entry is made from it.
struct WorktreeBlock {
  std::optional<std::string> path;
  std::optional<std::string> branch;
  std::string commit;
  bool locked = false;
  std::optional<std::string> lock_reason;
  bool prunable = false;
};

}  // namespace

std::vector<Json> parse_worktree_list(std::string_view porcelain) {
  std::vector<Json> entries;
  WorktreeBlock block;
  // Resetting the block even when nothing was emitted keeps a lock or branch from leaking into the
  // next record, and makes repeated blank lines harmless.
  auto close_block = [&] {
    if (block.path) {
      Json entry = Json::object();
      entry["path"] = *block.path;
      entry["branch"] = block.branch ? Json(*block.branch) : Json(nullptr);
      entry["commit"] = block.commit;
      // Git lists the main worktree first, so this must be evaluated before the entry is added to
      // the list.
      entry["isMain"] = entries.empty();
      entry["isLocked"] = block.locked;
      entry["lockReason"] = block.lock_reason ? Json(*block.lock_reason) : Json(nullptr);
      entry["isPrunable"] = block.prunable;
      entry["creationDate"] = worktree_creation_date(*block.path);
      entries.push_back(std::move(entry));
    }
    block = WorktreeBlock{};
  };
  size_t start = 0;
  while (start < porcelain.size()) {
    size_t end = porcelain.find('\n', start);
    if (end == std::string_view::npos) end = porcelain.size();
    std::string_view line = porcelain.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      close_block();
    } else if (line.rfind("worktree ", 0) == 0) {
      block.path = std::string(line.substr(9));
    } else if (line.rfind("HEAD ", 0) == 0) {
      block.commit = std::string(line.substr(5));
    } else if (line.rfind("branch ", 0) == 0) {
      std::string_view ref = line.substr(7);
      // 11 is the length of "refs/heads/", so "refs/heads/topic" is stored as "topic"; other refs
      // keep their full name.
      if (ref.rfind("refs/heads/", 0) == 0) ref.remove_prefix(11);
      block.branch = std::string(ref);
    } else if (line == "detached") {
      block.branch.reset();
    } else if (line == "locked") {
      block.locked = true;
    } else if (line.rfind("locked ", 0) == 0) {
      block.locked = true;
      block.lock_reason = std::string(line.substr(7));
    } else if (line == "prunable" || line.rfind("prunable ", 0) == 0) {
      block.prunable = true;
    }
  }
  // Closes a last record that no blank line follows. If one did, the block is already empty and
  // nothing is added.
  close_block();
  return entries;
}

std::mutex& repository_config_lock(const std::string& repo) {
  // The table is never freed, so exit handlers cannot destroy a mutex that a worker still holds.
  static auto* locks = new KeyedMutexes();
  return locks->of(repo);
}

}  // namespace qm
