// The runtime store: generations of the agent runtime under the user's
// Library folder, each a directory named by the SHA-256 of its archive with
// `runtime.json`, `bin/quillmoret` and `bin/quillmoret-code-mode-host`.
// Listing and verification take no lock and change nothing.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "runtime_launcher/release_feed.h"
#include "runtime_launcher/runtime_error.h"
#include "runtime_launcher/runtime_manifest.h"

namespace qm::platform {
class UrlSession;
}

namespace qm::runtime_launcher {

// How far `readManifest` checks a generation.
enum class Verification {
  structural = 0,  // the directory, the manifest, each file's kind, size and execute permission
  full = 1,        // and the SHA-256 of every file's contents
};

struct Generation {
  std::string path;
  timespec modified{};
};

struct Nothing {};

class QuillmoretRuntimeInstallation;

class QuillmoretRuntimeStore {
 public:
  // <home>/Library/Application Support/Quillmoret.dev/AgentRuntimes; empty
  // when there is no home folder.
  static std::string defaultRoot();

  // The generations of `root`, newest first (equal dates keep the listing's
  // order). Never fails: an unreadable root is an empty store.
  static std::vector<Generation> generations(const std::string& root);

  // The entry itself must be a directory and not a symbolic link; otherwise
  // invalidPayload with its last component.
  static RuntimeResult<Nothing> requireRealDirectory(const std::string& path);

  // SHA-256 of the file's contents in 4 MiB pieces, 64 lower-case digits.
  static RuntimeResult<std::string> hashFile(const std::string& path);

  static RuntimeResult<QuillmoretRuntimeManifest> readManifest(const std::string& directory, Verification level);

  // The newest generation that passes the structural check, leased shared
  // (waiting while someone holds it exclusively) and checked again once the
  // lease is held; notInstalled when none qualifies.
  static RuntimeResult<QuillmoretRuntimeInstallation> installed(const std::string& root);

  // Replaces `directory`/runtime.json atomically with the written form.
  static RuntimeResult<Nothing> writeManifest(const QuillmoretRuntimeManifest& manifest, const std::string& directory);

  // The writing side, for a host that fills the store.
  using Time = std::chrono::system_clock::time_point;

  // Makes sure the feed's release is a whole generation of `root` (reused
  // when present, otherwise staged through the downloader and published),
  // hands it out under a shared lease, dates it `now` so it is the newest,
  // and prunes the store around it.
  static RuntimeResult<QuillmoretRuntimeInstallation> prepare(const QuillmoretReleaseFeed& feed, const std::string& root,
                                                              Time now, const platform::UrlSession& session);

  // Puts a staged generation in place under the store lock: renamed to
  // `destination` when nothing is there, left aside when a valid one is,
  // and swapped for an invalid one unless somebody holds that one's lease
  // (runtimeInUse).
  static RuntimeResult<Nothing> publish(const std::string& staging, const std::string& destination,
                                        const std::string& root);

  // Removes every invalid generation and the valid ones older than 14 days,
  // except `keep`, the newest other valid one and whatever is leased.
  // Never fails.
  static void prune(const std::string& root, const std::string& keep, Time now);
};

}  // namespace qm::runtime_launcher
