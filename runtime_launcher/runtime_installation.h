// One leased generation of the runtime store: while the object lives, its
// lease descriptor is open and holds a shared flock on the generation's
// `.runtime-lease`, so publishing and pruning leave the generation alone.
// `execute` hands the lease on to the agent program across execv.
#pragma once

#include <string>
#include <vector>

#include "runtime_launcher/runtime_error.h"
#include "runtime_launcher/runtime_manifest.h"

namespace qm::runtime_launcher {

class QuillmoretRuntimeInstallation {
 public:
  QuillmoretRuntimeInstallation(std::string directory, QuillmoretRuntimeManifest manifest, int lease)
      : directory_(std::move(directory)), manifest_(std::move(manifest)), lease_(lease) {}
  ~QuillmoretRuntimeInstallation();
  QuillmoretRuntimeInstallation(const QuillmoretRuntimeInstallation&) = delete;
  QuillmoretRuntimeInstallation& operator=(const QuillmoretRuntimeInstallation&) = delete;
  QuillmoretRuntimeInstallation(QuillmoretRuntimeInstallation&& other) noexcept;
  QuillmoretRuntimeInstallation& operator=(QuillmoretRuntimeInstallation&& other) noexcept;

  const std::string& directory() const { return directory_; }
  const QuillmoretRuntimeManifest& manifest() const { return manifest_; }

  // Replaces the process with <directory>/bin/quillmoret and `arguments`,
  // the lease inherited. Returns only on failure.
  RuntimeFailure execute(const std::vector<std::string>& arguments);

  // Opens (creating 0600) <directory>/.runtime-lease close-on-exec and
  // flocks it with `operation` (LOCK_SH, LOCK_EX, LOCK_EX | LOCK_NB).
  static RuntimeResult<int> acquireLease(const std::string& directory, int operation);

 private:
  std::string directory_;
  QuillmoretRuntimeManifest manifest_;
  int lease_ = -1;
};

}  // namespace qm::runtime_launcher
