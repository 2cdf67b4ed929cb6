// runtime.json: the files one generation of the runtime store must hold,
// with their sizes and SHA-256 digests.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "runtime_launcher/runtime_error.h"

namespace qm::runtime_launcher {

struct QuillmoretRuntimeManifest {
  struct FileRecord {
    std::string sha256;
    int64_t size = 0;
    bool operator==(const FileRecord&) const = default;
  };

  int64_t schemaVersion = 2;
  std::string version;
  std::string commit;
  std::string target = kTargetTriple;
  std::map<std::string, FileRecord> files;  // relative path ("/" separated) -> record

  // "bin/quillmoret" and "bin/quillmoret-code-mode-host".
  static const std::set<std::string>& requiredFiles();

  static RuntimeResult<QuillmoretRuntimeManifest> decode(std::string_view bytes);

  // The written form: one line of compact JSON, keys sorted, "/" written as
  // "\/", no final line feed.
  std::string encode() const;

  bool operator==(const QuillmoretRuntimeManifest&) const = default;
};

}  // namespace qm::runtime_launcher
