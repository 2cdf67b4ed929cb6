/*
 * Derives the browser home and socket path from the environment and picks the worktree text out of
 * request params.
 */
#include "browser_remote/paths.h"

#include "base/paths.h"

namespace qm::browser {

std::string browser_home_dir() {
  if (auto home = env_nonempty("QUILLMORET_BROWSER_HOME")) return *home;
  if (auto home = home_dir()) return join_path(*home, ".quillmoret/browser");
  return ".quillmoret/browser";
}

std::string browser_host_socket_path() { return join_path(browser_home_dir(), "browser-host.sock"); }

std::string request_worktree_path(const Json& params) {
  if (!params.is_object()) return {};
  // An empty string counts as found: {"worktree_path": "", "cwd": "/a"} gives the empty text, not
  // "/a".
  for (const char* member : {"worktree_path", "cwd"}) {
    const Json* value = json_member(params, member);
    if (value && value->is_string()) return value->get<std::string>();
  }
  return {};
}

}  // namespace qm::browser
