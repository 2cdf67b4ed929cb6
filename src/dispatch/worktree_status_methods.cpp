// The git/worktreeStatus* methods and git/worktreeComparisonBase: parameter
// reading and answers; the work is done by the worktree status service.
#include <algorithm>
#include <chrono>

#include "dispatch/method_families.h"
#include "dispatch/params.h"
#include "dispatch/server_state.h"
#include "git/git_command.h"
#include "worktree_status/service.h"
#include "worktree_status/status_git.h"

namespace qm {

namespace {

namespace ws = worktree_status;

// Caps the wait that a caller may ask for: `maxWaitMs` 60000 becomes 25000, while 3000 stays 3000.
// It is unsigned to match `unsigned_param`, as `std::min` needs both arguments of one type.
constexpr uint64_t kMaxWaitCapMs = 25000;

// Gives the failures of the worktree service one code and message, with the particular text as
// data.
RpcResult git_error(std::string text) {
  return RpcResult::failure(rpc_code::kOperationFailed, "Git error", std::move(text));
}

ws::WorktreeStatusService& service_of(const RequestContext& ctx) { return *ctx.state.worktree_status_service; }

RpcResult handle_git_worktree_status_snapshot(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string folder = read_git_repo_param(params);
  bool include = bool_param(params, "includeDiffStats", true);
  // With diff stats the answer may wait ten seconds by default, without them not at all. A given
  // `maxWaitMs` replaces either default, even when stats are off.
  uint64_t wait_ms = include ? 10000 : 0;
  if (auto given = unsigned_param(params, "maxWaitMs")) wait_ms = std::min(*given, kMaxWaitCapMs);
  ws::WorktreeStatusOptions options = ws::parse_worktree_status_options(params);

  std::string error;
  // Registration turns the folder into the key that the later service calls use. Options are
  // passed along just when diff stats are wanted.
  auto key = ws::register_worktree_repository(service_of(ctx), folder,
                                              include ? std::optional(options) : std::nullopt, &error);
  if (!key) return git_error(error);
  auto document = ws::answer_worktree_status(service_of(ctx), *key, options, include,
                                             std::chrono::milliseconds(wait_ms), &error);
  if (!document) return git_error(error);
  return RpcResult::success(std::move(*document));
}

// Registers the repository, stores the subscription, builds the first document and records its
// fingerprint, in that order. The key from the first step is needed by all the others.
RpcResult handle_git_worktree_status_subscribe(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string folder = read_git_repo_param(params);
  ws::WorktreeStatusOptions options = ws::parse_worktree_status_options(params);
  std::string error;
  auto key = ws::register_worktree_repository(service_of(ctx), folder, options, &error);
  if (!key) return git_error(error);
  // Stored before the document is built, so the client already counts as a subscriber while its
  // first status is being worked out.
  ws::store_worktree_subscription(service_of(ctx), *key, ctx.client_id(), folder,
                                  ws::get_json_string_field(params, "currentWorktree"));
  // Asks for diff stats but passes a wait of zero, where a snapshot with stats waits up to ten
  // seconds by default.
  auto document =
      ws::answer_worktree_status(service_of(ctx), *key, options, true, std::chrono::milliseconds(0), &error);
  if (!document) return git_error(error);
  // Publications carry no `comparesMainWorktreeToBase`; fingerprint the same
  // shape so that an unchanged status is not sent again right away.
  Json comparable = *document;
  // Erased from the copy alone; the document sent to the client keeps the field.
  comparable.erase("comparesMainWorktreeToBase");
  // The copy was made before `subscribed` is added to the document, so that field stays out of the
  // fingerprint too. Taking the copy later would make the first comparison differ.
  ws::set_subscription_fingerprint(service_of(ctx), *key, ctx.client_id(), ws::fingerprint_json_value(comparable));
  (*document)["subscribed"] = true;
  return RpcResult::success(std::move(*document));
}

RpcResult handle_git_worktree_status_hint(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string error;
  // A hint may be the first call for a repository, so it registers the folder as well, without any
  // status options.
  auto key = ws::register_worktree_repository(service_of(ctx), read_git_repo_param(params), std::nullopt, &error);
  if (!key) return git_error(error);
  ws::WorktreeHint hint;
  // A hint may be partial: fields that are absent leave their part of `hint` at its initial value.
  if (const Json* targets = json_member(params, "targetBranchesByBranch"))
    hint.target_branches = ws::parse_target_branches(*targets);
  hint.current_worktree = ws::get_json_string_field(params, "currentWorktree");
  // Anything but an array is ignored, and items that are not strings are skipped: ["/a", 5, "/b"]
  // yields "/a" and "/b" without an error.
  if (const Json* dirty = json_member(params, "dirtyWorktrees"); dirty && dirty->is_array())
    for (const Json& item : *dirty)
      if (item.is_string()) hint.dirty_worktrees.push_back(item.get<std::string>());
  ws::apply_worktree_hint(service_of(ctx), *key, hint);
  return RpcResult::success(Json{{"ok", true}});
}

RpcResult handle_git_worktree_status_unsubscribe(const RequestContext& ctx) {
  std::string error;
  // Just works out the key and registers nothing, so unsubscribing from an unknown repository does
  // not create an entry for it. The answer is ok whether or not a subscription was there.
  auto param = ws::parse_repository_param(read_git_repo_param(ctx.params()), &error);
  if (!param) return git_error(error);
  ws::remove_worktree_subscription(service_of(ctx), param->key, ctx.client_id());
  return RpcResult::success(Json{{"ok", true}});
}

// Branch names that git's ref-format check rejects, or that could read as an
// option, are refused before any configuration lookup.
bool check_ref_format(const std::string& folder, const std::string& branch) {
  // A name with outer whitespace is refused, not trimmed, because the configuration keys are later
  // built from the name exactly as given.
  if (branch.empty() || branch != trim_git_text(branch) || looks_like_git_option(branch)) return false;
  // By default git's check demands a slash in the name, so a plain "main" would fail alone and
  // passes as "refs/heads/main". Exit status 0 means a valid name.
  return ws::run_git_status_only(folder, {"check-ref-format", "refs/heads/" + branch}) == 0;
}

// A failed run gives nothing, which includes `git config --get` for a key that is not set. A run
// that succeeds without output gives an empty string, so callers still have to check the content.
std::optional<std::string> git_trimmed(const std::string& folder, const std::vector<std::string>& args) {
  ws::StatusGitResult r = ws::run_status_git(folder, args);
  if (!r.ok) return std::nullopt;
  return trim_git_text(to_valid_utf8(r.output));
}

// Reads the base commit stored for a branch, confirms that it exists in the repository and returns
// it with its stored name. Commit and name are given together or not at all.
RpcResult handle_git_worktree_comparison_base(const RequestContext& ctx) {
  const Json& params = ctx.params();
  std::string folder = read_git_repo_param(params);
  std::string branch = string_param(params, "branch");
  if (!check_ref_format(folder, branch)) return RpcResult::failure(rpc_code::kInvalidParams, "Valid branch name required");
  // Having no usable base is a normal answer with both fields null, not an error.
  Json none = Json{{"commitSHA", nullptr}, {"displayName", nullptr}};
  auto stored = git_trimmed(folder, {"config", "--local", "--get", "branch." + branch + ".quillmoret-base-commit"});
  if (!stored || !is_git_object_id(*stored)) return RpcResult::success(none);
  // The `^{commit}` suffix makes git follow an object to its commit and fail when the object is
  // missing or leads to none.
  auto verified = git_trimmed(folder, {"rev-parse", "--verify", "--quiet", *stored + "^{commit}"});
  // The result must be the stored id itself, ignoring case. The id of an annotated tag resolves to
  // another id and is refused. The size test must stay ahead of `std::equal`, which reads as many
  // characters from `stored` as `verified` has. The casts are needed because `tolower` is
  // undefined for negative values.
  if (!verified || !is_git_object_id(*verified) || verified->size() != stored->size() ||
      !std::equal(verified->begin(), verified->end(), stored->begin(),
                  [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
    return RpcResult::success(none);
  auto name = git_trimmed(folder, {"config", "--local", "--get", "branch." + branch + ".quillmoret-base-name"});
  if (!name || !is_printable_name(*name)) return RpcResult::success(none);
  // The id goes out as git printed it, so a stored id in capitals is returned in git's spelling.
  return RpcResult::success(Json{{"commitSHA", *verified}, {"displayName", *name}});
}

// All rows run on a worker: a snapshot may wait up to 25 seconds, and one comparison base request
// can start git four times.
constexpr MethodRow kWorktreeStatusMethods[] = {
    {"git/worktreeStatusSnapshot", kExactMatch, kRunsOnWorker, handle_git_worktree_status_snapshot},
    {"git/worktreeStatusSubscribe", kExactMatch, kRunsOnWorker, handle_git_worktree_status_subscribe},
    {"git/worktreeStatusHint", kExactMatch, kRunsOnWorker, handle_git_worktree_status_hint},
    {"git/worktreeStatusUnsubscribe", kExactMatch, kRunsOnWorker, handle_git_worktree_status_unsubscribe},
    {"git/worktreeComparisonBase", kExactMatch, kRunsOnWorker, handle_git_worktree_comparison_base},
};

}  // namespace

std::span<const MethodRow> worktree_status_methods() { return kWorktreeStatusMethods; }

}  // namespace qm
