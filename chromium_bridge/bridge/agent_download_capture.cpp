/*
 * Holds each browser's downloads in bounded tables and winds them down in two phases. With the
 * mutex held, a lease is turned into a refusal record while its callbacks and staged files are
 * collected; once it is released, the callbacks are cancelled and the files unlinked. Clearing a
 * browser also takes out its refusal record, so neither table keeps an entry for that key. The
 * order queues may hold identifiers already gone from their tables: eviction skips these, and a
 * rebuild sweeps them out once a queue grows long.
 */
#include "chromium_bridge/bridge/agent_download_capture.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "chromium_bridge/bridge/bridge_state.h"

namespace qm::chromium_bridge {
namespace {

AgentDownloadTime (*g_agent_download_clock)() = nullptr;

// Compares with the effective user, whose rights decide file access. Mode 0755 passes and 0775
// fails; others may read the directory but not write to it.
bool IsPrivateDirectoryOfUser(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Rebuilds an order queue with only the identifiers `still` holds.
template <typename Contains>
void CompactOrder(std::deque<uint32_t>& order, Contains still) {
  // Removal from a table leaves its queue entry behind. Waiting for this length keeps the linear
  // rebuild rare, and the rebuild preserves order because eviction takes the front as oldest.
  if (order.size() < kAgentDownloadOrderCompaction) return;
  std::deque<uint32_t> kept;
  for (const uint32_t identifier : order) {
    if (still(identifier)) kept.push_back(identifier);
  }
  order.swap(kept);
}

}  // namespace

std::mutex g_agent_download_mutex;
std::map<AgentDownloadCaptureKey, AgentDownloadCaptureLease> g_agent_download_capture_leases;
std::map<AgentDownloadCaptureKey, RejectedAgentDownloads> g_rejected_agent_downloads;

AgentDownloadTime AgentDownloadNow() {
  return g_agent_download_clock ? g_agent_download_clock() : std::chrono::steady_clock::now();
}

void SetAgentDownloadClockForTesting(AgentDownloadTime (*clock)()) { g_agent_download_clock = clock; }

bool AgentDownloadStagingLedger::Track(const std::string& guid) {
  if (guid.empty()) return false;
  if (guids_.contains(guid)) return true;
  if (guids_.size() >= kAgentDownloadTableBound) return false;
  guids_.insert(guid);
  return true;
}

// Excluding '.' and '/' means an accepted name cannot climb out of a directory or reach into a
// subfolder. RemoveExactStagedDownloads relies on this when it uses a GUID as a file name.
bool IsSafeDownloadIdentifier(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  // The C locale's letters and digits, written out so no locale applies.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> CanonicalSecureCaptureRoot(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  struct stat st{};
  // lstat looks at the last component itself, so a link to a directory is refused here. Links
  // higher up in the path are allowed and resolved by realpath.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  char resolved[PATH_MAX] = {};
  if (path.size() >= sizeof resolved || !realpath(path.c_str(), resolved)) return std::nullopt;
  // Owner and mode are tested on the resolved path, since that is the one returned and used later.
  if (stat(resolved, &st) != 0 || !IsPrivateDirectoryOfUser(st)) return std::nullopt;
  return std::string(resolved);
}

void AppendRejectedAgentDownload(RejectedAgentDownloads& record, PendingAgentDownload download) {
  if (record.pending.size() >= kAgentDownloadTableBound) {
    // The count stops at 512, so it cannot overflow, and a nonzero value keeps the record from
    // counting as empty.
    record.dropped_records = std::min<uint64_t>(record.dropped_records + 1, kAgentDownloadTableBound);
    record.pending.pop_front();
  }
  record.pending.push_back(std::move(download));
}

// Ignores identifier 0 and leaves a repeated one at its first place in the queue, so seeing it
// again does not make it younger.
void TrackRejectedAgentDownloadItem(RejectedAgentDownloads& record, uint32_t identifier) {
  if (identifier == 0) return;
  if (!record.download_ids.insert(identifier).second) return;
  record.download_id_order.push_back(identifier);
  while (record.download_ids.size() > kAgentDownloadTableBound) {
    record.dropped_records = std::min<uint64_t>(record.dropped_records + 1, kAgentDownloadTableBound);
    // Pops until an identifier still in the set is erased, as stale entries free no room. With 1
    // to 513 tracked in order, 1 goes and 512 remain. Its GUID has to leave with it, or that map
    // would outgrow the bound.
    while (!record.download_id_order.empty()) {
      const uint32_t oldest = record.download_id_order.front();
      record.download_id_order.pop_front();
      if (record.download_ids.erase(oldest) > 0) {
        record.guids_by_download_id.erase(oldest);
        break;
      }
    }
  }
  CompactOrder(record.download_id_order, [&](uint32_t id) { return record.download_ids.contains(id); });
}

void RemoveTrackedAgentDownload(AgentDownloadCaptureLease& lease, uint32_t identifier) {
  const auto found = lease.tracked.find(identifier);
  if (found == lease.tracked.end()) return;
  // Copied because the erase below destroys the entry, while the GUID is still needed to clean the
  // two tables keyed by it. The queue entry stays and becomes stale.
  const std::string guid = found->second.guid;
  lease.tracked.erase(found);
  if (!guid.empty()) {
    lease.tracked_ids_by_guid.erase(guid);
    lease.cancel_requested_guids.erase(guid);
  }
}

void EnsureTrackedAgentDownloadCapacity(AgentDownloadCaptureLease& lease) {
  // Meant to run before an insertion: a table of 512 is cut to 511, which leaves room for one
  // more.
  while (lease.tracked.size() >= kAgentDownloadTableBound) {
    // With no order left to follow, the tables are emptied together, which keeps them consistent
    // and ends the loop.
    if (lease.tracked_order.empty()) {
      lease.tracked.clear();
      lease.tracked_ids_by_guid.clear();
      lease.cancel_requested_guids.clear();
      break;
    }
    const uint32_t oldest = lease.tracked_order.front();
    lease.tracked_order.pop_front();
    RemoveTrackedAgentDownload(lease, oldest);
  }
  CompactOrder(lease.tracked_order, [&](uint32_t id) { return lease.tracked.contains(id); });
}

void BoundStagedRoots(std::map<std::string, std::string>& map, std::map<std::string, std::string>* dropped) {
  while (map.size() > kAgentDownloadTableBound) {
    // Smallest means first in text order, not oldest: "a1" is dropped before "b0" whichever was
    // added first.
    const auto smallest = map.begin();
    if (dropped) dropped->emplace(smallest->first, smallest->second);
    map.erase(smallest);
  }
}

// Moves a lease into its refusal record and returns what must be released. The caller passes the
// result to DisposeRetiredAgentDownloadResources after unlocking. An unknown key gives an empty
// result.
RetiredAgentDownloadResources RetireAgentDownloadCaptureLocked(const AgentDownloadCaptureKey& key) {
  RetiredAgentDownloadResources resources;
  const auto found = g_agent_download_capture_leases.find(key);
  if (found == g_agent_download_capture_leases.end()) return resources;
  AgentDownloadCaptureLease& lease = found->second;
  if (lease.pending.empty() && lease.tracked.empty() && lease.staging_ledger.empty()) {
    g_agent_download_capture_leases.erase(found);
    return resources;
  }
  // Reuses a record left by an earlier lease of the same key, so its entries are merged and not
  // replaced.
  RejectedAgentDownloads& record = g_rejected_agent_downloads[key];
  for (PendingAgentDownload& download : lease.pending) AppendRejectedAgentDownload(record, std::move(download));
  for (const auto& [identifier, download] : lease.tracked) {
    TrackRejectedAgentDownloadItem(record, identifier);
    if (!download.guid.empty()) record.guids_by_download_id[identifier] = download.guid;
    if (download.callback) resources.callbacks.push_back(download.callback);
  }
  for (const std::string& guid : lease.staging_ledger.guids()) {
    // Each file is listed twice: for removal by the caller now, and in the record so that a later
    // clear tries again. Roots pushed out by the bound also join the removal list.
    resources.staged_files.emplace(guid, lease.capture_root);
    record.staged_roots_by_guid[guid] = lease.capture_root;
    BoundStagedRoots(record.staged_roots_by_guid, &resources.staged_files);
  }
  // Each retirement restarts the lifetime of the whole record: retiring at 0 s and again at 20 s
  // makes it expire at 50 s.
  record.expires_at = AgentDownloadNow() + kRejectedAgentDownloadLifetime;
  // Comes last because `lease` refers into this entry, and `key` may too when
  // ClearAllAgentDownloadCaptures passes the map's own key.
  g_agent_download_capture_leases.erase(found);
  return resources;
}

void DisposeRetiredAgentDownloadResources(const RetiredAgentDownloadResources& resources) {
  for (const CefRefPtr<CefDownloadItemCallback>& callback : resources.callbacks) {
    // The mutex is not recursive, so code run by Cancel that locks it would deadlock if it were
    // still held here.
    if (callback) callback->Cancel();
  }
  RemoveExactStagedDownloads(resources.staged_files);
}

void RemoveExactStagedDownloads(const std::map<std::string, std::string>& files) {
  for (const auto& [guid, root] : files) {
    if (root.empty() || !IsSafeDownloadIdentifier(guid)) continue;
    // Checking and unlinking both go through this descriptor, so they concern the same directory
    // even if the path is renamed or replaced in between.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (fstat(fd, &st) == 0 && IsPrivateDirectoryOfUser(st)) unlinkat(fd, guid.c_str(), 0);
    close(fd);
  }
}

void ClearAgentDownloadCapture(const std::string& profile_identity, int32_t browser_identifier) {
  if (browser_identifier <= 0) return;
  const AgentDownloadCaptureKey key{profile_identity, browser_identifier};
  RetiredAgentDownloadResources resources;
  {
    std::lock_guard lock(g_agent_download_mutex);
    // Retiring comes first because it may create a refusal record, which the next step then
    // removes under the same lock. In the opposite order that new record would stay behind.
    resources = RetireAgentDownloadCaptureLocked(key);
    if (const auto found = g_rejected_agent_downloads.find(key); found != g_rejected_agent_downloads.end()) {
      for (const auto& [guid, root] : found->second.staged_roots_by_guid) resources.staged_files.emplace(guid, root);
      g_rejected_agent_downloads.erase(found);
    }
  }
  DisposeRetiredAgentDownloadResources(resources);
}

void ClearAllAgentDownloadCaptures() {
  std::vector<RetiredAgentDownloadResources> kept;
  {
    std::lock_guard lock(g_agent_download_mutex);
    // Ends because retiring an existing key erases its lease on either path.
    while (!g_agent_download_capture_leases.empty()) {
      kept.push_back(RetireAgentDownloadCaptureLocked(g_agent_download_capture_leases.begin()->first));
    }
    // These include the records just made above, so a file may be listed twice; the second removal
    // finds nothing and its error is ignored.
    for (const auto& [key, record] : g_rejected_agent_downloads) {
      RetiredAgentDownloadResources resources;
      resources.staged_files = record.staged_roots_by_guid;
      kept.push_back(std::move(resources));
    }
    g_rejected_agent_downloads.clear();
  }
  for (const RetiredAgentDownloadResources& resources : kept) DisposeRetiredAgentDownloadResources(resources);
}

// The browser object's and the runtime's names for the two clear operations.
void RetireAllDownloadCaptures() { ClearAllAgentDownloadCaptures(); }
void RetireDownloadCapture(const std::string& profile_identity, int32_t browser_id) {
  ClearAgentDownloadCapture(profile_identity, browser_id);
}

}  // namespace qm::chromium_bridge
