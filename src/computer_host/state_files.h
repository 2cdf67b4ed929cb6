// Where the computer host keeps its files, and the private folders and
// atomically replaced private files it writes them with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::computer {

// QUILLMORET_COMPUTER_HOME when set and not empty, else $HOME/.quillmoret/computer
// (".quillmoret/computer" with HOME unset).
std::string computer_home_dir();
// "computer-host.sock" in the computer home.
std::string computer_host_socket_path();

// Makes sure `path` is a private folder of this user. Missing folders (and
// missing parents) are created 0700; an existing one is never chmod-ed: it
// must be a real directory of the effective user ("Computer state must be a
// directory owned by this user") without group or other bits ("Computer
// state must be a private directory: {path}"). Gives the error text or nullopt.
std::optional<std::string> ensure_private_state_dir(const std::string& path);

// write_file_atomically with mode 0600: a private temporary file beside
// `path`, synced and renamed over it. Gives the system's error text or
// nullopt; a failure leaves no temporary file and the old target unchanged.
std::optional<std::string> write_private_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace qm::computer
