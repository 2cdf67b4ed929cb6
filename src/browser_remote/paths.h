// Where the browser host keeps its files. Computed at each call, so a changed
// environment is always seen.
#pragma once

#include <string>

namespace qm::browser {

// QUILLMORET_BROWSER_HOME when set and not empty, else $HOME/.quillmoret/browser;
// with HOME unset the relative path ".quillmoret/browser". Never fails.
std::string browser_home_dir();

// The host's default socket: "browser-host.sock" in the browser home.
std::string browser_host_socket_path();

}  // namespace qm::browser
