#include "watcher/file_watcher.h"

namespace qm::watcher {

class FileWatcher {};

std::shared_ptr<FileWatcher> new_file_watcher() { return std::make_shared<FileWatcher>(); }

}  // namespace qm::watcher
