/*
 * Decides for each RPC message of a guest Mac whether it passes, and narrows the parameters of
 * some that do. filter_channel_request first works out the edit right from the admission and the
 * live workspace record, then sorts the message by method name: bridge calls, calls open to every
 * guest, file calls, and the rest, which need the edit right. File calls go on to
 * filter_fs_request, which resolves each path it checks, compares it with the workspace root and
 * puts the resolved form into the request. The order of these branches matters, since the first
 * one that matches settles the answer. A returned text is the refusal; an empty result lets the
 * message through.
 */
#include "cloud_bridge/relay/channel_filter.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "base/paths.h"
#include "cloud_bridge/shared/ids.h"
#include "cloud_bridge/source_paths.h"

namespace qm::cloud_bridge {
namespace {

constexpr char kNotShared[] = "This operation is not available through a shared cloud connection";
constexpr char kNeedsEdit[] = "Use this Mac before controlling the shared agent";
constexpr char kInvalidPath[] = "Invalid source path";

// A method with the `cloud.bridge.` prefix that is missing here is refused even for a Mac with the
// edit right.
constexpr std::array<std::string_view, 9> kSharedBridgeMethods = {
    "cloud.bridge.register", "cloud.bridge.capture", "cloud.bridge.manifest",
    "cloud.bridge.read",     "cloud.bridge.ack",     "cloud.bridge.claim",
    "cloud.bridge.sharedState", "cloud.bridge.presentation.get", "cloud.bridge.presentation.put"};

// These pass without the edit right and without a look at their parameters. `fs/unwatch` has to be
// matched here, before the `fs/` branch, which refuses a request that has neither `path` nor
// `directory`.
constexpr std::array<std::string_view, 10> kAlwaysAllowed = {
    "session/info",     "session/reconnect",  "session/reconnectFresh", "session/ping",
    "terminal/controlResult", "agent/renameResult", "agentChat/list", "terminal/list",
    "terminal/listeningPorts", "fs/unwatch"};

// For a Mac without the edit right, an `fs/` method outside this list counts as a change and is
// refused.
constexpr std::array<std::string_view, 4> kReadOnlyFsMethods = {"fs/readFile", "fs/listDir", "fs/stat", "fs/watch"};

// Paths beside `path` or `directory` that name files: each is confined too.
constexpr std::array<const char*, 3> kOtherPathParams = {"from", "to", "allowedRoot"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Both sides must agree on the same conversation: the admission says `can_edit` is exactly true (1
// or "true" will not do), and the live record has this client as the active one. One such
// conversation gives the right for the whole workspace. A conversation that is editable but active
// on another client gives nothing.
bool has_edit_right(const Json& sessions, const std::string& client_id, const Workspace& live) {
  for (const Json& s : sessions) {
    const Json& id = json_member_or_null(s, "id");
    if (json_member_or_null(s, "can_edit") != Json(true) || !id.is_string()) continue;
    auto it = live.sessions.find(id.get<std::string>());
    if (it != live.sessions.end() && it->second.active_client_id == client_id) return true;
  }
  return false;
}

// With a null buffer realpath allocates the result, which must be released with free, hence the
// copy first.
std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The canonical absolute form of a path that exists, or of a new name in
// a folder that exists.
TextResult<std::string> canonical_source_path(const std::string& path) {
  using Canonical = TextResult<std::string>;
  // The system calls below stop at a NUL, so a longer text would be checked as a different,
  // shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) return Canonical::failure(kInvalidPath);
  struct stat st;
  // stat follows links, so success means the final target exists and realpath can resolve the
  // whole path.
  if (::stat(path.c_str(), &st) == 0) {
    auto resolved = real_path(path);
    if (!resolved) return Canonical::failure("Source path is unavailable");
    return *resolved;
  }
  // A link whose target is missing is not a new name: writing through it
  // would create its target, wherever that is.
  if (::lstat(path.c_str(), &st) == 0) return Canonical::failure("Source path is unavailable");
  // Slashes at the end would leave an empty name: `/w/new//` becomes `/w/new`, which splits into
  // parent `/w` and name `new`.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // The name is joined to the resolved parent without being resolved itself, so `..` would lead
  // out of the folder just checked.
  if (name.empty() || name == "." || name == ".." || trimmed == "/") return Canonical::failure(kInvalidPath);
  // A bare name is looked up in the process's working directory, and `/new` has `/` as its parent.
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  auto resolved_parent = real_path(parent);
  if (!resolved_parent) return Canonical::failure("Source parent is unavailable");
  return join_path(*resolved_parent, name);
}

// The part of `path` below `root`, by whole components; nullopt outside.
std::optional<std::string> relative_to_root(const std::string& path, const std::string& root) {
  if (path == root) return std::string();
  // The added slash keeps siblings out: with root `/w`, `/w/a/b` gives `a/b`, but `/w2/a` is
  // outside. The root `/` already ends in one.
  const std::string prefix = root == "/" ? root : root + "/";
  if (!starts_with(path, prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

bool is_utf8(const std::string& text) { return to_valid_utf8(text) == text; }

// `canonical` goes into the rewritten request; `relative` is what the protected-name test looks
// at, and is empty for the root itself.
struct ConfinedPath {
  std::string canonical;
  std::string relative;
};

// Links are resolved in `path` but not in `root`, which is compared as given and so has to be in
// canonical form already.
TextResult<ConfinedPath> confine(const std::string& path, const std::string& root) {
  using Confined = TextResult<ConfinedPath>;
  auto canonical = canonical_source_path(path);
  if (!canonical.ok()) return Confined::failure(canonical.error());
  auto relative = relative_to_root(canonical.value(), root);
  if (!relative) return Confined::failure("Source access is outside this workspace");
  // Only valid text can be written back into the request.
  if (!is_utf8(canonical.value())) return Confined::failure(kInvalidPath);
  return ConfinedPath{std::move(canonical.value()), std::move(*relative)};
}

// Works on a copy of the parameters and stores it in `message` as the last step, so a refusal
// leaves the message as it came.
TextError filter_fs_request(Json& message, const std::string& method, const Json& params, const Workspace& workspace,
                            bool may_edit) {
  const char* key = nullptr;
  if (json_member_or_null(params, "path").is_string()) {
    key = "path";
  } else if (json_member_or_null(params, "directory").is_string()) {
    key = "directory";
  } else {
    return std::string("Missing source path");
  }
  const std::string& root = workspace.root;
  if (!is_utf8(root)) return std::string(kInvalidPath);
  const bool read_only = one_of(kReadOnlyFsMethods, method);
  // Every path the request names is confined; read-only methods of a Mac
  // without the edit right also stay off protected names.
  auto check = [&](const std::string& given) -> TextResult<ConfinedPath> {
    auto confined = confine(expand_home_path(given), root);
    if (!confined.ok() || may_edit) return confined;
    if (!read_only) return TextResult<ConfinedPath>::failure("Use this Mac before changing cloud files");
    // An empty relative path is the workspace root, which has no name to test.
    if (!confined.value().relative.empty() && !is_allowed_source_path(confined.value().relative)) {
      return TextResult<ConfinedPath>::failure("Protected cloud path");
    }
    return confined;
  };
  auto main_path = check(params[key].get<std::string>());
  if (!main_path.ok()) return main_path.error();
  Json rewritten = params;
  rewritten[key] = main_path.value().canonical;
  for (const char* other : kOtherPathParams) {
    const Json& value = json_member_or_null(params, other);
    if (!value.is_string()) continue;
    auto confined = check(value.get<std::string>());
    if (!confined.ok()) return confined.error();
    rewritten[other] = confined.value().canonical;
  }
  // A link's target stays as written, but must lead into the workspace
  // from the link's folder.
  const Json& target = json_member_or_null(params, "target");
  if (method == "fs/symlink" && target.is_string()) {
    const std::string written = target.get<std::string>();
    // A relative link target counts from the folder that holds the link: for a link at `/w/a/l`,
    // the target `../b` is checked as `/w/b`.
    const std::string from_folder = resolve_relative_path(parent_path(main_path.value().canonical), written);
    auto confined = check(from_folder);
    if (!confined.ok()) return confined.error();
  }
  // Set after the loop above, so it replaces any `allowedRoot` the Mac sent, even one inside the
  // workspace.
  if (method == "fs/readFile") rewritten["allowedRoot"] = root;
  message["params"] = std::move(rewritten);
  return std::nullopt;
}

}  // namespace

TextError filter_channel_request(Json& message, const Json& admission, const Workspace& workspace,
                                 CloudBridgeState& state) {
  const Json& method_value = json_member_or_null(message, "method");
  if (!method_value.is_string()) return std::string("Missing RPC method");
  const std::string method = method_value.get<std::string>();
  // A copy, so the checks keep reading what the Mac sent while the message's own `params` are
  // changed.
  const Json params = json_member_or_null(message, "params");
  const Json& sessions = json_member_or_null(admission, "sessions");
  if (!sessions.is_array()) return std::string("Missing session admission");
  const Json& client = json_member_or_null(admission, "client_id");
  if (!client.is_string()) return std::string("Missing admitted client");
  // The record is looked up for each message, because the edit right depends on which client is
  // active at that time.
  auto live = find_local_bridge(state, workspace.id);
  if (!live.ok()) return live.error();
  const bool may_edit = has_edit_right(sessions, client.get<std::string>(), live.value());

  if (starts_with(method, "cloud.bridge.")) {
    if (!one_of(kSharedBridgeMethods, method)) return std::string(kNotShared);
    const Json& workspace_id = json_member_or_null(params, "workspace_id");
    if (!workspace_id.is_string() || !cloud_ids_equal(workspace_id.get<std::string>(), workspace.id)) {
      return std::string("RPC belongs to another cloud workspace");
    }
    if (starts_with(method, "cloud.bridge.presentation.")) {
      // A conversation must be named: a missing id matches nothing.
      const Json& session_id = json_member_or_null(params, "session_id");
      bool admitted = false;
      for (const Json& s : sessions) admitted = admitted || (session_id.is_string() && json_member_or_null(s, "id") == session_id);
      if (!admitted) return std::string("This conversation is not included in the admission");
    }
    // The Mac does not choose here: any `session_ids` it sent are replaced by the admitted ones.
    // The workspace check above has already found a member in `params`, so it is an object and can
    // take the key.
    if (method == "cloud.bridge.sharedState") {
      Json ids = Json::array();
      for (const Json& s : sessions) ids.push_back(json_member_or_null(s, "id"));
      message["params"]["session_ids"] = std::move(ids);
    }
    return std::nullopt;
  }
  if (one_of(kAlwaysAllowed, method)) return std::nullopt;
  if (starts_with(method, "fs/")) return filter_fs_request(message, method, params, workspace, may_edit);
  // Whatever is left needs the edit right. Methods under `admin/` and `terminal.control` are
  // refused even with it.
  if (!may_edit || starts_with(method, "admin/") || method == "terminal.control") return std::string(kNeedsEdit);
  return std::nullopt;
}

}  // namespace qm::cloud_bridge
