/*
 * Takes a browser request, answers it locally or prepares its params, and otherwise passes it to
 * the browser host. Both route functions run answer_before_host first, which may change params in
 * place, and only when it gives nothing do they call forward_to_host. The two differ in the form
 * of the result: one parses the host's answer, the other keeps it as JSON text. Nothing is cached
 * here; whether a host is known to be healthy is kept by the host start code.
 */
#include "browser_remote/router.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "browser_host/host_service.h"
#include "browser_remote/host_client.h"
#include "browser_remote/host_start.h"
#include "browser_remote/names.h"
#include "browser_remote/paths.h"
#include "browser_runtime/runtime.h"

namespace qm::browser {

namespace {

bool opens_a_browser(const std::string& method) {
  for (const char* name :
       {"browser.open", "browser.open_split", "browser.tab.new", "browser.session.start", "browser.session.restore"}) {
    if (method == name) return true;
  }
  return false;
}

bool has_git_entry(const std::string& folder) {
  // In a linked Git worktree or a submodule ".git" is a regular file, so both kinds count. With
  // lstat a symbolic link named ".git" does not.
  struct stat st {};
  const std::string entry = join_path(folder, ".git");
  return ::lstat(entry.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
}

// The nearest folder from `canonical` upward that holds ".git", else
// `canonical` itself.
std::string enclosing_checkout(const std::string& canonical) {
  // With /home/u/p/.git present, "/home/u/p/src/lib" climbs two steps and gives "/home/u/p". The
  // nearest entry wins, so a nested checkout is not merged into its outer one. "/" is itself
  // tested before the climb stops.
  std::string folder = canonical;
  for (;;) {
    if (has_git_entry(folder)) return folder;
    if (folder == "/") return canonical;
    folder = parent_path(folder);
    if (folder.empty() || folder == ".") return canonical;
  }
}

}  // namespace

std::optional<std::string> resolve_browser_worktree(Json& params) {
  // Presence decides, not type: {"worktree_path": 5, "cwd": "/a"} picks the number and leaves
  // params unchanged, whereas request_worktree_path would move on to "cwd".
  const char* member = params.contains("worktree_path") ? "worktree_path" : params.contains("cwd") ? "cwd" : nullptr;
  if (!member || !params[member].is_string()) return std::nullopt;
  const std::string value = params[member].get<std::string>();
  if (value.find("://") != std::string::npos) return std::string("Browser worktree_path must be a path on the execution host");
  std::string path = expand_home_path(value);
  if (path.empty() || path[0] != '/') {
    // A relative path is taken from this process's working directory, not from the caller's.
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return os_error_text(errno);
    path = join_path(cwd, path);
  }
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    return "Cannot resolve browser worktree " + path + ": " + os_error_text(errno);
  }
  const std::string canonical(resolved);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::string("Browser worktree must be a directory");
  }
  // The path goes into JSON, which must be UTF-8. "cwd" stays in params as it came, and
  // "worktree_path" is added when only "cwd" was given.
  params["worktree_path"] = to_valid_utf8(enclosing_checkout(canonical));
  return std::nullopt;
}

Json browser_policy_get() {
  return Json{{"unsandboxed_fallback", read_unsandboxed_fallback_policy(browser_home_dir())}};
}

BrowserRouteOutcome browser_policy_set(const Json& params) {
  const Json* value = params.is_object() ? json_member(params, "unsandboxed_fallback") : nullptr;
  if (!value || !value->is_boolean()) return std::string("browser.policy.set requires unsandboxed_fallback");
  const bool allowed = value->get<bool>();
  const std::string home = browser_home_dir();
  if (auto failed = ensure_browser_state_dir(home)) return *failed;
  const Json document{{"unsandboxed_fallback", allowed}};
  if (const int failure = write_file_atomically(join_path(home, "policy.json"), dump_json(document), 0600)) {
    return "Cannot record browser policy: " + os_error_text(failure);
  }
  return document;
}

namespace {

// The methods the daemon answers itself and the refusals it makes before
// the host; nullopt when `params` are ready to go to the host.
std::optional<BrowserRouteOutcome> answer_before_host(const std::string& method, Json& params,
                                                      const std::function<std::string()>& execution_context_id) {
  if (!is_browser_method_name(method)) {
    return std::string("Only browser.* methods are accepted by the browser transport");
  }
  // These four return before the object check, so they need no params object and neither start nor
  // contact a host.
  if (method == "browser.runtime.status") return browser_runtime_status();
  if (method == "browser.runtime.install") return start_browser_runtime_install();
  if (method == "browser.policy.get") return browser_policy_get();
  if (method == "browser.policy.set") return browser_policy_set(params);

  if (!params.is_object()) return std::string("Browser params must be an object");
  // Overwrites a value the caller may have sent, so the host sees the daemon's own id.
  params["execution_context_id"] = execution_context_id();
  if (auto failed = resolve_browser_worktree(params)) return *failed;
  // Comes after the worktree check because it can install the runtime and wait for many minutes; a
  // bad path is refused before that.
  if (opens_a_browser(method)) {
    // The host finds the runtime itself; this only makes sure it is there.
    auto ready = ensure_browser_runtime_ready();
    if (!ready.error.empty()) return ready.error;
  }
  return std::nullopt;
}

BrowserHostTextOutcome forward_to_host(const std::string& method, const Json& params) {
  const std::string socket = browser_host_socket_path();
  // The quick path skips the probe. A failure text from the call is returned as it is; only an
  // empty outcome leads on to ensure_browser_host, which probes again and may start a host.
  if (browser_host_known_healthy(socket)) {
    if (auto outcome = call_browser_host_text_if_listening(socket, method, params)) return std::move(*outcome);
  }
  if (auto failed = ensure_browser_host(socket)) return *failed;
  return call_browser_host_text(socket, method, params);
}

}  // namespace

BrowserRouteOutcome route_browser_request(const std::string& method, Json params,
                                          const std::function<std::string()>& execution_context_id) {
  if (auto answered = answer_before_host(method, params, execution_context_id)) return std::move(*answered);
  return parse_browser_host_outcome(forward_to_host(method, params));
}

BrowserHostTextOutcome route_browser_request_text(const std::string& method, Json params,
                                                  const std::function<std::string()>& execution_context_id) {
  if (auto answered = answer_before_host(method, params, execution_context_id)) {
    // Local answers are Json values, written out here so that the caller gets text in both cases;
    // a refusal stays a plain string.
    if (auto* result = std::get_if<Json>(&*answered)) return BrowserResultText{dump_json(*result)};
    return std::get<std::string>(std::move(*answered));
  }
  return forward_to_host(method, params);
}

}  // namespace qm::browser
