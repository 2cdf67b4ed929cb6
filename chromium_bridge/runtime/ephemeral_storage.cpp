/*
 * Manages per-run storage folders whose names carry the process id of their maker. That id is what
 * lets a later run tell leftovers from folders still in use: the sweep parses it and asks the
 * system whether the process exists. Removals go through one serial queue, so a caller can wait
 * for the earlier ones by queueing a block behind them. Because the sweep also counts this
 * process's own id as stale, it has to run before a new root is created.
 */
#include "chromium_bridge/runtime/ephemeral_storage.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "platform/file_manager.h"
#include "platform/system_log.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;

// The leading decimal number of `text` (an optional sign, then digits),
// saturated to the int range; 0 when there is none.
long long leading_integer(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Pinning the value at 2147483648 keeps a long digit string from overflowing: one more digit
    // gives at most 21474836489, which is pinned again, and the result is clamped to INT_MAX
    // below.
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return value;
}

// Signal 0 only probes for existence, and EPERM means the process exists but may not be signalled,
// so its folder stays. Ids of 0 and below are caught first because kill would address process
// groups with them. This process's own id counts as stale, since a folder found under it stems
// from an earlier process with the same id.
bool is_stale(long long pid) {
  if (pid <= 0 || pid == getpid()) return true;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM;
}

}  // namespace

qm::platform::SerialQueue& EphemeralStorageCleanupQueue() {
  // The holder is never deleted, so the queue stays usable while the process exits.
  static auto* queue = new std::shared_ptr<qm::platform::SerialQueue>(
      qm::platform::SerialQueue::create("ai.quillmoret.chromium.session-storage-cleanup"));
  return **queue;
}

Ref<NSURL> CreateEphemeralCacheRootURL(const std::string& cache_root, ErrorOut error) {
  // With root "/c" and process id 4242 the pattern is "/c/.ephemeral-session-4242-XXXXXX"; mkdtemp
  // replaces the X's in place, so the string then names the folder created.
  std::string pattern = cache_root + "/" + kEphemeralRootPrefix + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    PassError(error, Ref<NSError>::adopt(NSError::posix(errno)));
    return nullptr;
  }
  if (chmod(pattern.c_str(), 0700) != 0) {
    // rmdir may change errno, so the chmod failure is kept for the report.
    const int saved = errno;
    rmdir(pattern.c_str());
    PassError(error, Ref<NSError>::adopt(NSError::posix(saved)));
    return nullptr;
  }
  return Ref<NSURL>::adopt(NSURL::file_url(pattern, true));
}

void RemoveStaleEphemeralCacheRoots(const std::string& cache_root) {
  DIR* listing = opendir(cache_root.c_str());
  if (!listing) return;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kEphemeralRootPrefix)) continue;
    std::string_view rest = name.substr(std::string_view(kEphemeralRootPrefix).size());
    // "4242-a1B2c3" is cut to "4242"; a name without a number parses as 0 and so counts as stale.
    rest = rest.substr(0, rest.find('-'));
    if (is_stale(leading_integer(rest))) stale.emplace_back(name);
  }
  closedir(listing);
  for (const std::string& name : stale) {
    const std::string path = cache_root + "/" + name;
    struct stat st{};
    // A link, a plain file or another user's folder that merely bears the prefix is left alone.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      Ref<NSURL> url = Ref<NSURL>::adopt(NSURL::file_url(path, true));
      RemoveEphemeralCacheRootInBackground(url.get());
    }
  }
}

void RemoveEphemeralCacheRootInBackground(const NSURL* url) {
  if (!url) return;
  // The path is copied into the block, so the URL need not outlive this call.
  EphemeralStorageCleanupQueue().async([path = url->path()] {
    Ref<NSError> error;
    if (qm::platform::remove_item(path, &error) || !error || error->code() == kNSFileNoSuchFileError) return;
    qm::platform::system_log("[Chromium] Could not remove session-only browser storage at " + path + ": " +
                             error->localized_description());
  });
}

}  // namespace qm::chromium_bridge
