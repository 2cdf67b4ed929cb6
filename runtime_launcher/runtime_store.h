// The runtime store: generations of the agent runtime under the user's
// Library folder, each a directory named by the SHA-256 of its archive with
// `runtime.json`, `bin/quillmoret` and `bin/quillmoret-code-mode-host`.
// Listing and verification take no lock and change nothing.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "runtime_launcher/runtime_error.h"
#include "runtime_launcher/runtime_manifest.h"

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
};

}  // namespace qm::runtime_launcher
