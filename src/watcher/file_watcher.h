#pragma once

#include <memory>

namespace qm::watcher {

class FileWatcher;

// Creates the empty FileWatcher held by ServerState.
std::shared_ptr<FileWatcher> new_file_watcher();

}  // namespace qm::watcher
