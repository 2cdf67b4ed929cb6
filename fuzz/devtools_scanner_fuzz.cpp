// The DevTools method scanner on any bytes: it reads none at or past the
// size it was given (the sanitizers watch the end of the buffer), and its
// position never passes the size.
// fuzz-sources: chromium_bridge/bridge/devtools_method_scanner.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "chromium_bridge/bridge/devtools_method_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmoret::chromium::internal;
  // An allocation of exactly `size` bytes, so a read past it is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const DevToolsMethodScanResult result = DevToolsMethodScanner(copy.get(), size).Scan();
  if (result.position > size || result.kind < kMalformed || result.kind > kBrowserCancelDownload) std::abort();
  if (result.kind == kMalformed && result.method_found) std::abort();
  const bool inspected = qm::chromium_bridge::ShouldInspectIncomingDevToolsMessage(copy.get(), size);
  if (inspected && (size > 4096 || (result.kind != kDownloadWillBegin && result.kind != kDownloadProgress))) {
    std::abort();
  }
  if (CountTopLevelMethodMembers(copy.get(), size) > 2) std::abort();
  return 0;
}
