// Download capture seen from the browser object: the DevTools filter that
// answers the three download commands itself, the observer of the two
// download events, and the routing of the engine's download callbacks. All
// state is the capture store's.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "chromium_bridge/bridge/agent_download_capture.h"
#include "chromium_bridge/bridge/devtools_command_filter.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "platform/json_serialization.h"

namespace qm::chromium_bridge {
namespace {

constexpr const char* kPageSetDownloadBehavior = "Page.setDownloadBehavior";
constexpr const char* kBrowserSetDownloadBehavior = "Browser.setDownloadBehavior";
constexpr const char* kBrowserCancelDownload = "Browser.cancelDownload";

constexpr const char* kRepeatedMethod = "A DevTools command must name its method exactly once.";
constexpr const char* kBrowserBehaviorRefused =
    "Built-in Chromium download capture requires Page.setDownloadBehavior with quillmoretCaptureGeneration.";
constexpr const char* kGenerationRequired = "A valid quillmoretCaptureGeneration is required.";
constexpr const char* kBehaviorRequired = "A download behavior is required.";
constexpr const char* kPathRequired = "A secure downloadPath is required.";
constexpr const char* kPathNotSecure = "The downloadPath is not a secure capture directory.";
constexpr const char* kGenerationStale = "The download capture generation is stale or inactive.";
constexpr const char* kBehaviorUnsupported = "Unsupported built-in download behavior.";
constexpr const char* kGuidRequired = "A valid download GUID is required.";
constexpr const char* kNothingToCancel = "No active download matches this endpoint, generation, and GUID.";

// Bounds root, slash and GUID together. The test refuses 1024 itself, so the longest accepted path
// has 1023 bytes.
constexpr size_t kMaxStagedPath = 1024;

std::string StringMember(const Json& object, const char* name) { return json_string_or(object, name); }

// Lets the command checks tell a missing or non-string member from an empty string, which passes
// here.
bool IsStringMember(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  return value && value->is_string();
}

// A number whose 64-bit integer value is at least 1.
bool IsPositiveCommandId(const Json* id) {
  if (!id || !id->is_number()) return false;
  // Unsigned and signed values are read in their own types, so an id above the signed 64-bit range
  // is not misread as negative.
  if (id->is_number_unsigned()) return id->get<uint64_t>() >= 1;
  if (id->is_number_integer()) return id->get<int64_t>() >= 1;
  const double value = id->get<double>();
  return std::isfinite(value) && value >= 1.0;
}

// The DevTools events know a download by GUID and the engine's callbacks know it by number. URL
// and suggested name are what both sides share, so this comparison ties them together.
bool Matches(const PendingAgentDownload& download, const std::string& url, const std::string& name) {
  return download.download_url == url && download.suggested_filename == name;
}

// Searches from the front, so the oldest entry wins. Two downloads with the same URL and name are
// therefore paired in the order they were announced.
template <typename Queue, typename Test>
std::optional<size_t> FirstIndex(const Queue& queue, Test test) {
  for (size_t i = 0; i < queue.size(); ++i) {
    if (test(queue[i])) return i;
  }
  return std::nullopt;
}

// The refusal-record check that opens each routing operation (lock held).
// An expired record is removed with its files, here, under the lock.
struct RefusalMatch {
  // True when the refusal record claims the download, in which case the caller must not go on to
  // the lease.
  bool refused = false;
  std::optional<size_t> pending_index;  // the refused pending download matched
};

// Tries the known identifier first, then, only with full set, a pending entry with the same URL
// and name, and last the dropped_records counter. It does not store the identifier; the callers do
// that. The index it returns holds only while the lock is kept and the pending queue is unchanged.
RefusalMatch CheckRefusalRecordLocked(const AgentDownloadCaptureKey& key, uint32_t identifier,
                                      const std::string& url, const std::string& name, bool full) {
  const auto found = g_rejected_agent_downloads.find(key);
  if (found == g_rejected_agent_downloads.end()) return {};
  RejectedAgentDownloads& record = found->second;
  if (record.expired(AgentDownloadNow())) {
    RemoveExactStagedDownloads(record.staged_roots_by_guid);
    g_rejected_agent_downloads.erase(found);
    return {};
  }
  if (record.download_ids.contains(identifier)) return {true, std::nullopt};
  if (!full) return {};
  if (auto index = FirstIndex(record.pending, [&](const auto& d) { return Matches(d, url, name); })) {
    return {true, index};
  }
  // The counter has no URL or name to compare, so each unit refuses one download that nothing else
  // matched. At 2, the next two such downloads are refused and the count is back at 0.
  if (record.dropped_records > 0) {
    --record.dropped_records;
    return {true, std::nullopt};
  }
  return {};
}

// The destination's checks, made without the lock: a safe GUID, a root that
// is still exactly itself and private, and nothing yet at the path.
std::optional<std::string> CheckedStagedPath(const std::string& root, const std::string& guid) {
  if (!IsSafeDownloadIdentifier(guid)) return std::nullopt;
  char resolved[PATH_MAX] = {};
  // The root has to equal its own resolved path, so a symbolic link put anywhere along it since
  // the lease was opened makes the check fail.
  if (!realpath(root.c_str(), resolved) || root != resolved) return std::nullopt;
  struct stat st{};
  // The directory must belong to the effective user and be writable by nobody else: mode 0755
  // passes, 0775 does not.
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  std::string path = root + "/" + guid;
  if (path.size() >= kMaxStagedPath) return std::nullopt;
  // lstat does not follow links, so even a dangling link counts as something at the path. Errors
  // other than ENOENT are refused too, because they do not show that the path is free.
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  return path;
}

// Opens each of the engine's download callbacks below. Identifiers key the tracking tables, and 0
// is not accepted as one.
bool UsableItem(const CefRefPtr<CefBrowser>& browser, const CefRefPtr<CefDownloadItem>& item) {
  return browser && item && item->IsValid() && item->GetId() != 0;
}

}  // namespace

// True with *intercepted false tells the caller to send the command on. True with *intercepted
// true means it was answered here. False means nothing is to be sent: the data was empty, dropped
// or could not be answered.
bool QuillmoretChromiumBrowser::interceptOutgoingDevToolsData(const NSData* data, CefRefPtr<CefBrowser> browser,
                                                              bool* intercepted) {
  if (intercepted) *intercepted = false;
  if (!data || data->length() == 0) return false;
  const std::string& bytes = data->bytes();
  const OutgoingDevToolsVerdict verdict = RouteOutgoingDevToolsCommand(bytes.data(), bytes.size());
  if (verdict.route == OutgoingDevToolsRoute::kForward) return true;
  if (intercepted) *intercepted = true;
  if (verdict.route == OutgoingDevToolsRoute::kDrop) return false;

  const std::optional<Json> command = qm::platform::json_object_with_data(bytes.data(), bytes.size());
  if (!command || !command->is_object()) return false;
  const Json* id = json_member(*command, "id");
  // A reply is matched to its command by id, so a command without a usable one gets no reply at
  // all.
  if (!IsPositiveCommandId(id) || !browser || browser->GetIdentifier() < 1) return false;

  // A null failure produces an empty result, otherwise an error with the given message. Replies
  // for the object's own browser go to the DevTools callback, those for another browser to the
  // popup callback with its identifier. The text is a local string, so the pointer handed over is
  // good only during the call.
  const auto reply_to_intercepted_devtools_command = [&](const char* failure) {
    Json reply{{"id", *id}};
    if (failure) {
      reply["error"] = Json{{"code", -32000}, {"message", failure}};
    } else {
      reply["result"] = Json::object();
    }
    const std::string text = qm::platform::data_with_json_object(reply);
    if (text.empty()) return false;
    if (_browser && _browser->IsSame(browser)) {
      if (_devtoolsCallback) _devtoolsCallback(_devtoolsContext, text.data(), text.size());
    } else if (_popupDevToolsCallback) {
      _popupDevToolsCallback(_popupDevToolsContext, browser->GetIdentifier(), text.data(), text.size());
    }
    return true;
  };

  // This comes before the method is read, because the parsed object can show only one of the
  // repeated names.
  if (verdict.route == OutgoingDevToolsRoute::kRepeatedMethod) return reply_to_intercepted_devtools_command(kRepeatedMethod);
  const Json* method_member = json_member(*command, "method");
  if (!method_member || !method_member->is_string()) return false;
  const std::string method = method_member->get<std::string>();
  if (method != kPageSetDownloadBehavior && method != kBrowserSetDownloadBehavior && method != kBrowserCancelDownload) {
    return false;
  }
  const Json* params_member = json_member(*command, "params");
  // Missing or malformed params become an empty object, so the checks below answer with their own
  // specific errors.
  const Json params = params_member && params_member->is_object() ? *params_member : Json::object();

  if (method == kBrowserSetDownloadBehavior) return reply_to_intercepted_devtools_command(kBrowserBehaviorRefused);
  const std::string generation = StringMember(params, "quillmoretCaptureGeneration");
  // Both remaining commands, Page.setDownloadBehavior and Browser.cancelDownload, need a
  // generation, so it is checked once for the two.
  if (!IsSafeDownloadIdentifier(generation)) return reply_to_intercepted_devtools_command(kGenerationRequired);
  const AgentDownloadCaptureKey key{_profileIdentity, browser->GetIdentifier()};

  if (method == kPageSetDownloadBehavior) {
    if (!IsStringMember(params, "behavior")) return reply_to_intercepted_devtools_command(kBehaviorRequired);
    const std::string behavior = StringMember(params, "behavior");
    // The two values are treated alike: a captured file is stored under its GUID in either case.
    if (behavior == "allow" || behavior == "allowAndName") {
      if (!IsStringMember(params, "downloadPath")) return reply_to_intercepted_devtools_command(kPathRequired);
      const std::optional<std::string> root = CanonicalSecureCaptureRoot(StringMember(params, "downloadPath"));
      if (!root) return reply_to_intercepted_devtools_command(kPathNotSecure);
      AgentDownloadCaptureLease lease;
      lease.generation = generation;
      lease.capture_root = *root;
      RetiredAgentDownloadResources retired;
      {
        // The old lease is retired and the new one put in place under one lock, so a download
        // callback sees either the old capture or the new one and no gap between them.
        std::lock_guard lock(g_agent_download_mutex);
        retired = RetireAgentDownloadCaptureLocked(key);
        g_agent_download_capture_leases[key] = std::move(lease);
      }
      // Disposal waits until the lock is released, so that work it sets off can take the lock
      // itself.
      DisposeRetiredAgentDownloadResources(retired);
      return reply_to_intercepted_devtools_command(nullptr);
    }
    if (behavior == "default" || behavior == "deny") {
      RetiredAgentDownloadResources retired;
      bool closed = false;
      {
        std::lock_guard lock(g_agent_download_mutex);
        const auto found = g_agent_download_capture_leases.find(key);
        // Only the generation that opened the capture can close it. If A was replaced by B, a late
        // "deny" from A finds B in the lease, changes nothing and is told that its generation is
        // stale.
        if (found != g_agent_download_capture_leases.end() && found->second.generation == generation) {
          retired = RetireAgentDownloadCaptureLocked(key);
          closed = true;
        }
      }
      DisposeRetiredAgentDownloadResources(retired);
      return reply_to_intercepted_devtools_command(closed ? nullptr : kGenerationStale);
    }
    return reply_to_intercepted_devtools_command(kBehaviorUnsupported);
  }

  // Browser.cancelDownload
  const std::string guid = StringMember(params, "guid");
  if (!IsSafeDownloadIdentifier(guid)) return reply_to_intercepted_devtools_command(kGuidRequired);
  CefRefPtr<CefDownloadItemCallback> to_cancel;
  bool known = false;
  {
    std::lock_guard lock(g_agent_download_mutex);
    const auto found = g_agent_download_capture_leases.find(key);
    if (found != g_agent_download_capture_leases.end() && found->second.generation == generation) {
      AgentDownloadCaptureLease& lease = found->second;
      const auto tracked = lease.tracked_ids_by_guid.find(guid);
      // A download can be cancelled while it is merely announced and still pending, or once the
      // engine's identifier has been tied to its GUID.
      known = tracked != lease.tracked_ids_by_guid.end() ||
              FirstIndex(lease.pending, [&](const auto& d) { return d.guid == guid; }).has_value();
      // The request is remembered even when there is no callback to cancel yet; the destination or
      // update step acts on it later. Repeating the command succeeds again but does not call
      // Cancel a second time, since insert reports the GUID as already present.
      if (known && lease.cancel_requested_guids.insert(guid).second && tracked != lease.tracked_ids_by_guid.end()) {
        if (const auto entry = lease.tracked.find(tracked->second); entry != lease.tracked.end()) {
          to_cancel = entry->second.callback;
        }
      }
    }
  }
  // Cancel and the reply come after the lock is released.
  if (to_cancel) to_cancel->Cancel();
  return reply_to_intercepted_devtools_command(known ? nullptr : kNothingToCancel);
}

// Follows the page's download events to keep the capture tables in step. Page.downloadWillBegin
// queues a pending entry, which copyAgentDownloadDestinationForBrowser later matches and consumes,
// and a final Page.downloadProgress clears what is left of the download.
void QuillmoretChromiumBrowser::observeIncomingDevToolsData(const NSData* data, CefRefPtr<CefBrowser> browser) {
  if (!data || data->length() == 0 || !browser) return;
  const std::optional<Json> message = qm::platform::json_object_with_data(data->bytes().data(), data->length());
  if (!message || !message->is_object()) return;
  const Json* params = json_member(*message, "params");
  if (!params || !params->is_object()) return;
  const AgentDownloadCaptureKey key{_profileIdentity, browser->GetIdentifier()};
  const std::string method = json_string_or(*message, "method");

  if (method == "Page.downloadWillBegin") {
    const std::string guid = StringMember(*params, "guid");
    if (!IsSafeDownloadIdentifier(guid) || !IsStringMember(*params, "url") ||
        !IsStringMember(*params, "suggestedFilename")) {
      return;
    }
    PendingAgentDownload download{guid, StringMember(*params, "url"), StringMember(*params, "suggestedFilename")};
    std::lock_guard lock(g_agent_download_mutex);
    const auto found = g_agent_download_capture_leases.find(key);
    // Without a lease no capture is running, and the announcement is ignored.
    if (found == g_agent_download_capture_leases.end()) return;
    AgentDownloadCaptureLease& lease = found->second;
    // Makes room by moving the oldest announcements to the refusal record. Simply dropping them
    // would leave no trace by which the engine's callbacks for those downloads could be recognised
    // and refused.
    while (lease.pending.size() >= kAgentDownloadTableBound) {
      PendingAgentDownload oldest = std::move(lease.pending.front());
      lease.pending.pop_front();
      RejectedAgentDownloads& record = g_rejected_agent_downloads[key];
      // The root is kept with the GUID so that a file already staged for this download can still
      // be found and removed.
      record.staged_roots_by_guid[oldest.guid] = lease.capture_root;
      BoundStagedRoots(record.staged_roots_by_guid, nullptr);
      record.expires_at = AgentDownloadNow() + kRejectedAgentDownloadLifetime;
      lease.cancel_requested_guids.erase(oldest.guid);
      lease.staging_ledger.Remove(oldest.guid);
      // This has to come last, as it moves from oldest, whose GUID the lines above still use.
      AppendRejectedAgentDownload(record, std::move(oldest));
    }
    // A GUID the ledger does not take is refused at once. It goes to the refusal record without a
    // staged root.
    if (lease.staging_ledger.Track(guid)) {
      lease.pending.push_back(std::move(download));
    } else {
      RejectedAgentDownloads& record = g_rejected_agent_downloads[key];
      AppendRejectedAgentDownload(record, std::move(download));
      record.expires_at = AgentDownloadNow() + kRejectedAgentDownloadLifetime;
    }
    return;
  }

  if (method != "Page.downloadProgress") return;
  if (!IsStringMember(*params, "state") || !IsStringMember(*params, "guid")) return;
  const std::string state = StringMember(*params, "state");
  const std::string guid = StringMember(*params, "guid");
  // Progress reports that are not final change nothing. Both spellings of the cancelled state are
  // accepted.
  if (state != "completed" && state != "canceled" && state != "cancelled" && state != "interrupted") return;
  const bool completed = state == "completed";
  std::map<std::string, std::string> files;
  {
    std::lock_guard lock(g_agent_download_mutex);
    if (const auto found = g_rejected_agent_downloads.find(key); found != g_rejected_agent_downloads.end()) {
      RejectedAgentDownloads& record = found->second;
      if (record.expired(AgentDownloadNow())) {
        // Expiry clears the whole record, so all of its staged files are collected, not just the
        // one named by this event. They are removed at the end, outside the lock.
        files.insert(record.staged_roots_by_guid.begin(), record.staged_roots_by_guid.end());
        g_rejected_agent_downloads.erase(found);
      } else {
        if (auto index = FirstIndex(record.pending, [&](const auto& d) { return d.guid == guid; })) {
          record.pending.erase(record.pending.begin() + static_cast<std::ptrdiff_t>(*index));
        }
        // A refused download's file is removed even when the state is "completed", because refusal
        // means it must not be delivered.
        if (const auto staged = record.staged_roots_by_guid.find(guid); staged != record.staged_roots_by_guid.end()) {
          files.insert(*staged);
          record.staged_roots_by_guid.erase(staged);
        }
        // This erase ends the life of record, so nothing after it may use that reference.
        if (record.empty()) g_rejected_agent_downloads.erase(found);
      }
    }
    if (const auto found = g_agent_download_capture_leases.find(key); found != g_agent_download_capture_leases.end()) {
      AgentDownloadCaptureLease& lease = found->second;
      if (const auto tracked = lease.tracked_ids_by_guid.find(guid); tracked != lease.tracked_ids_by_guid.end()) {
        RemoveTrackedAgentDownload(lease, tracked->second);
      }
      std::erase_if(lease.pending, [&](const PendingAgentDownload& d) { return d.guid == guid; });
      lease.cancel_requested_guids.erase(guid);
      // A completed file stays in the capture root and its GUID stays in the ledger. For the other
      // final states the GUID is taken out of the ledger, and the file is removed only if the
      // ledger had it.
      if (!completed && lease.staging_ledger.Remove(guid)) files.emplace(guid, lease.capture_root);
    }
  }
  RemoveExactStagedDownloads(files);
}

// False means that no capture applies and the caller handles the download itself. True means that
// the capture has decided: a filled destination is where to save, an empty one means the download
// is not to be saved. It works in two locked steps with the file system checks between them.
bool QuillmoretChromiumBrowser::copyAgentDownloadDestinationForBrowser(CefRefPtr<CefBrowser> browser,
                                                                       CefRefPtr<CefDownloadItem> item,
                                                                       const CefString& suggestedName,
                                                                       std::string* destination) {
  if (destination) destination->clear();
  if (!UsableItem(browser, item)) return false;
  const uint32_t identifier = item->GetId();
  const AgentDownloadCaptureKey key{_profileIdentity, browser->GetIdentifier()};
  const std::string url = item->GetURL().ToString();
  const std::string name = suggestedName.ToString();

  std::string guid;
  std::string generation;
  std::string root;
  {
    std::lock_guard lock(g_agent_download_mutex);
    const RefusalMatch refusal = CheckRefusalRecordLocked(key, identifier, url, name, true);
    if (refusal.refused) {
      RejectedAgentDownloads& record = g_rejected_agent_downloads[key];
      // Remembering the identifier lets later updates be refused directly, without matching URL
      // and name again.
      TrackRejectedAgentDownloadItem(record, identifier);
      if (refusal.pending_index) {
        const auto entry = record.pending.begin() + static_cast<std::ptrdiff_t>(*refusal.pending_index);
        // The GUID is tied to the identifier before the pending entry goes, so the final update
        // can still find the staged file.
        record.guids_by_download_id[identifier] = entry->guid;
        record.pending.erase(entry);
      }
      return true;
    }
    const auto found = g_agent_download_capture_leases.find(key);
    if (found == g_agent_download_capture_leases.end()) return false;
    AgentDownloadCaptureLease& lease = found->second;
    // Under capture, only what a Page.downloadWillBegin announced is saved.
    const auto index = FirstIndex(lease.pending, [&](const auto& d) { return Matches(d, url, name); });
    if (!index) return true;
    guid = lease.pending[*index].guid;
    // Consuming the entry lets a second download with the same URL and name match the next
    // announcement and not this one again.
    lease.pending.erase(lease.pending.begin() + static_cast<std::ptrdiff_t>(*index));
    generation = lease.generation;
    root = lease.capture_root;
  }

  const std::optional<std::string> path = CheckedStagedPath(root, guid);
  // The announcement is already used up here, so a failed path check leaves the download refused
  // with an empty destination.
  if (!path) return true;

  CefRefPtr<CefDownloadItemCallback> to_cancel;
  bool cancel_requested = false;
  {
    std::lock_guard lock(g_agent_download_mutex);
    const auto found = g_agent_download_capture_leases.find(key);
    // The lease may have been closed or replaced while the lock was free. The path was checked for
    // the old generation and root, so it is used only if both still hold.
    if (found == g_agent_download_capture_leases.end() || found->second.generation != generation ||
        found->second.capture_root != root) {
      return true;
    }
    AgentDownloadCaptureLease& lease = found->second;
    // An update can arrive before the destination is asked for and leave an entry with an empty
    // GUID. That entry is kept, with its callback, and gets its GUID below. An entry tied to
    // another GUID first loses the old links.
    if (const auto tracked = lease.tracked.find(identifier); tracked != lease.tracked.end()) {
      const std::string& old_guid = tracked->second.guid;
      if (!old_guid.empty() && old_guid != guid) {
        lease.tracked_ids_by_guid.erase(old_guid);
        lease.cancel_requested_guids.erase(old_guid);
      }
    } else {
      // Room is made before the insertion, and the identifier goes into tracked and tracked_order
      // together so that the two stay in step.
      EnsureTrackedAgentDownloadCapacity(lease);
      lease.tracked[identifier] = TrackedAgentDownload{};
      lease.tracked_order.push_back(identifier);
    }
    TrackedAgentDownload& entry = lease.tracked[identifier];
    entry.guid = guid;
    entry.download_url = url;
    entry.suggested_filename = name;
    lease.tracked_ids_by_guid[guid] = identifier;
    // A cancel command may have come while the download was still pending. The destination then
    // stays empty, and Cancel is called now if a callback is known, otherwise on the next update.
    cancel_requested = lease.cancel_requested_guids.contains(guid);
    if (cancel_requested) to_cancel = entry.callback;
  }
  if (to_cancel) to_cancel->Cancel();
  if (!cancel_requested && destination) *destination = *path;
  return true;
}

// Marks a download as refused under the current lease. Without a lease, or when the refusal record
// already has the identifier, there is nothing to do.
void QuillmoretChromiumBrowser::rejectAgentDownloadForBrowser(CefRefPtr<CefBrowser> browser,
                                                              CefRefPtr<CefDownloadItem> item) {
  if (!UsableItem(browser, item)) return;
  const uint32_t identifier = item->GetId();
  const AgentDownloadCaptureKey key{_profileIdentity, browser->GetIdentifier()};
  CefRefPtr<CefDownloadItemCallback> to_cancel;
  {
    std::lock_guard lock(g_agent_download_mutex);
    // With full false only the identifier is compared, so this call does not use up a unit of
    // dropped_records that is meant for another download.
    if (CheckRefusalRecordLocked(key, identifier, "", "", false).refused) return;
    const auto found = g_agent_download_capture_leases.find(key);
    if (found == g_agent_download_capture_leases.end()) return;
    AgentDownloadCaptureLease& lease = found->second;
    if (!lease.tracked.contains(identifier)) {
      EnsureTrackedAgentDownloadCapacity(lease);
      lease.tracked[identifier] = TrackedAgentDownload{};
      lease.tracked_order.push_back(identifier);
    }
    TrackedAgentDownload& entry = lease.tracked[identifier];
    entry.rejected = true;
    to_cancel = entry.callback;
  }
  // Without a callback yet, the first update cancels it.
  if (to_cancel) to_cancel->Cancel();
}

// Handles each progress callback of the engine. The refusal record is asked first and the lease
// only if it does not claim the download. Unfinished downloads keep their callback or get
// cancelled, finished ones are taken out of the tables.
void QuillmoretChromiumBrowser::agentDownloadUpdatedForBrowser(CefRefPtr<CefBrowser> browser,
                                                               CefRefPtr<CefDownloadItem> item,
                                                               CefRefPtr<CefDownloadItemCallback> callback) {
  if (!UsableItem(browser, item)) return;
  const uint32_t identifier = item->GetId();
  const AgentDownloadCaptureKey key{_profileIdentity, browser->GetIdentifier()};
  const bool finished = item->IsComplete() || item->IsCanceled() || item->IsInterrupted();
  const std::string url = item->GetURL().ToString();
  const std::string name = item->GetSuggestedFileName().ToString();

  CefRefPtr<CefDownloadItemCallback> to_cancel;
  std::map<std::string, std::string> files;
  {
    std::lock_guard lock(g_agent_download_mutex);
    const RefusalMatch refusal = CheckRefusalRecordLocked(key, identifier, url, name, true);
    if (refusal.refused) {
      // A refusal implies that the record exists, so found needs no check against end.
      const auto found = g_rejected_agent_downloads.find(key);
      RejectedAgentDownloads& record = found->second;
      TrackRejectedAgentDownloadItem(record, identifier);
      if (refusal.pending_index) {
        // The link is made before the finished branch, which looks up the staged file through it
        // in this same call.
        record.guids_by_download_id[identifier] = record.pending[*refusal.pending_index].guid;
      }
      if (finished) {
        record.download_ids.erase(identifier);
        if (const auto guid = record.guids_by_download_id.find(identifier); guid != record.guids_by_download_id.end()) {
          if (const auto staged = record.staged_roots_by_guid.find(guid->second);
              staged != record.staged_roots_by_guid.end()) {
            files.insert(*staged);
            record.staged_roots_by_guid.erase(staged);
          }
          record.guids_by_download_id.erase(guid);
        }
        if (refusal.pending_index) {
          record.pending.erase(record.pending.begin() + static_cast<std::ptrdiff_t>(*refusal.pending_index));
        }
      } else {
        // A refused download that is still running is cancelled on each update until it reports an
        // end.
        to_cancel = callback;
      }
      if (record.empty()) g_rejected_agent_downloads.erase(found);
    } else if (const auto found = g_agent_download_capture_leases.find(key);
               found != g_agent_download_capture_leases.end()) {
      AgentDownloadCaptureLease& lease = found->second;
      if (finished) {
        std::string guid;
        if (const auto tracked = lease.tracked.find(identifier); tracked != lease.tracked.end()) {
          guid = tracked->second.guid;
          RemoveTrackedAgentDownload(lease, identifier);
        }
        // The file is the Page.downloadProgress event's to remove.
        const auto index =
            guid.empty() ? FirstIndex(lease.pending, [&](const auto& d) { return Matches(d, url, name); })
                         : FirstIndex(lease.pending, [&](const auto& d) { return d.guid == guid; });
        // An announcement that was not consumed is removed with its download; otherwise a later
        // download with the same URL and name would be matched to it.
        if (index) lease.pending.erase(lease.pending.begin() + static_cast<std::ptrdiff_t>(*index));
      } else {
        if (!lease.tracked.contains(identifier)) {
          EnsureTrackedAgentDownloadCapacity(lease);
          // The engine may report progress before it asks for a destination. The GUID is not known
          // then and stays empty until copyAgentDownloadDestinationForBrowser fills it in.
          lease.tracked[identifier] = TrackedAgentDownload{"", url, name, nullptr, false};
          lease.tracked_order.push_back(identifier);
        }
        TrackedAgentDownload& entry = lease.tracked[identifier];
        // The latest callback is stored so that a later Browser.cancelDownload or a rejection can
        // stop the download without waiting for another update.
        entry.callback = callback;
        // Carries out a rejection or a cancel command that was recorded before there was a
        // callback to act on. The empty GUID is excluded because it stands for a download not yet
        // matched.
        if (entry.rejected || (!entry.guid.empty() && lease.cancel_requested_guids.contains(entry.guid))) {
          to_cancel = callback;
        }
      }
    }
  }
  // Files are collected only for finished downloads and a callback only for running ones, so at
  // most one of these two steps has work to do. Both run without the lock.
  RemoveExactStagedDownloads(files);
  if (to_cancel) to_cancel->Cancel();
}

}  // namespace qm::chromium_bridge
