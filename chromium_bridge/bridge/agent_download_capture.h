// The download capture store: one capture lease per (profile identity,
// browser identifier), the refusal records that outlive a lease for 30
// seconds, the staging ledger of files that may lie in a capture root, the
// bounds of every table, the secure-root test and the exact removal of
// staged files. The DevTools filter and the engine's download callbacks of
// the browser object read and change it; closing a browser and the
// runtime's start and end clear it.
//
// Everything below g_agent_download_mutex is guarded by it; a function
// marked (lock held) is called with it held. Cancel calls and file removal
// happen after it is released, except for the expiry removal of the
// routing operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cef/cef_download_item.h"

namespace qm::chromium_bridge {

inline constexpr size_t kAgentDownloadTableBound = 512;
// The order queues are rebuilt once they hold this many entries.
inline constexpr size_t kAgentDownloadOrderCompaction = 1025;
inline constexpr std::chrono::seconds kRejectedAgentDownloadLifetime{30};

using AgentDownloadTime = std::chrono::steady_clock::time_point;

struct AgentDownloadCaptureKey {
  std::string profile_identity;
  int32_t browser_identifier = 0;
  auto operator<=>(const AgentDownloadCaptureKey&) const = default;
};

struct PendingAgentDownload {
  std::string guid;
  std::string download_url;
  std::string suggested_filename;
};

struct TrackedAgentDownload {
  std::string guid;  // empty until matched
  std::string download_url;
  std::string suggested_filename;
  CefRefPtr<CefDownloadItemCallback> callback;
  bool rejected = false;
};

class AgentDownloadStagingLedger {
 public:
  // False for an empty GUID or a full ledger (unless it holds the GUID).
  bool Track(const std::string& guid);
  const std::set<std::string>& guids() const { return guids_; }
  bool Contains(const std::string& guid) const { return guids_.contains(guid); }
  bool Remove(const std::string& guid) { return guids_.erase(guid) > 0; }
  bool empty() const { return guids_.empty(); }
  size_t size() const { return guids_.size(); }

 private:
  std::set<std::string> guids_;
};

struct AgentDownloadCaptureLease {
  std::string generation;
  std::string capture_root;
  std::deque<PendingAgentDownload> pending;
  std::map<uint32_t, TrackedAgentDownload> tracked;
  std::map<std::string, uint32_t> tracked_ids_by_guid;
  std::deque<uint32_t> tracked_order;
  std::set<std::string> cancel_requested_guids;
  AgentDownloadStagingLedger staging_ledger;
};

struct RejectedAgentDownloads {
  std::deque<PendingAgentDownload> pending;
  std::set<uint32_t> download_ids;
  std::deque<uint32_t> download_id_order;
  std::map<uint32_t, std::string> guids_by_download_id;
  std::map<std::string, std::string> staged_roots_by_guid;
  uint64_t dropped_records = 0;
  std::optional<AgentDownloadTime> expires_at;

  bool empty() const {
    return pending.empty() && download_ids.empty() && guids_by_download_id.empty() && staged_roots_by_guid.empty() &&
           dropped_records == 0;
  }
  bool expired(AgentDownloadTime now) const { return expires_at && *expires_at <= now; }
};

struct RetiredAgentDownloadResources {
  std::vector<CefRefPtr<CefDownloadItemCallback>> callbacks;
  std::map<std::string, std::string> staged_files;  // GUID → capture root
};

extern std::mutex g_agent_download_mutex;
extern std::map<AgentDownloadCaptureKey, AgentDownloadCaptureLease> g_agent_download_capture_leases;
extern std::map<AgentDownloadCaptureKey, RejectedAgentDownloads> g_rejected_agent_downloads;

// The steady clock of expiry; tests give their own (null: the real one).
AgentDownloadTime AgentDownloadNow();
void SetAgentDownloadClockForTesting(AgentDownloadTime (*clock)());

// 1 to 128 bytes, each an ASCII letter or digit or '-'.
bool IsSafeDownloadIdentifier(const std::string& text);
// The resolved path of an absolute directory (not itself a link) owned by
// this user and writable by nobody else; nullopt otherwise.
std::optional<std::string> CanonicalSecureCaptureRoot(const std::string& path);

void AppendRejectedAgentDownload(RejectedAgentDownloads& record, PendingAgentDownload download);  // (lock held)
void TrackRejectedAgentDownloadItem(RejectedAgentDownloads& record, uint32_t identifier);         // (lock held)
void RemoveTrackedAgentDownload(AgentDownloadCaptureLease& lease, uint32_t identifier);           // (lock held)
void EnsureTrackedAgentDownloadCapacity(AgentDownloadCaptureLease& lease);                        // (lock held)
// Keeps `map` at the table bound by dropping its smallest GUIDs, which are
// added to `dropped` when given (an existing entry is kept).
void BoundStagedRoots(std::map<std::string, std::string>& map, std::map<std::string, std::string>* dropped);
RetiredAgentDownloadResources RetireAgentDownloadCaptureLocked(const AgentDownloadCaptureKey& key);  // (lock held)
// Lock not held.
void DisposeRetiredAgentDownloadResources(const RetiredAgentDownloadResources& resources);
// Removes exactly the file named by each GUID inside its root, when the
// root is still a private directory of this user; errors are ignored.
void RemoveExactStagedDownloads(const std::map<std::string, std::string>& files);
void ClearAgentDownloadCapture(const std::string& profile_identity, int32_t browser_identifier);
void ClearAllAgentDownloadCaptures();

}  // namespace qm::chromium_bridge
