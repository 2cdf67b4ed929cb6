// Where the browser host keeps its files. Computed at each call, so a changed
// environment is always seen.
#pragma once

#include <string>

#include "base/json.h"

namespace qm::browser {

// QUILLMORET_BROWSER_HOME when set and not empty, else $HOME/.quillmoret/browser;
// with HOME unset the relative path ".quillmoret/browser". Never fails.
std::string browser_home_dir();

// The host's default socket: "browser-host.sock" in the browser home.
std::string browser_host_socket_path();

// The worktree a browser request names: "worktree_path" when it is a string,
// else "cwd" when it is a string, else the empty text.
std::string request_worktree_path(const Json& params);

}  // namespace qm::browser
