// Which way an outgoing DevTools command goes: on to the engine, dropped,
// or answered by the bridge itself. Reads the bytes only (the scanner and
// the count of top-level "method" members); the bridge's answers are made
// by the browser object.
#pragma once

#include <cstddef>

#include "chromium_bridge/bridge/devtools_method_scanner.h"

namespace qm::chromium_bridge {

inline constexpr size_t kDevToolsScanLimit = 4096;

enum class OutgoingDevToolsRoute {
  kForward,     // not intercepted: the engine gets it and answers it
  kDrop,        // intercepted without a reply
  kRepeatedMethod,  // intercepted: a second top-level "method" member
  kDownloadCommand, // intercepted: one of the three download commands
};

struct OutgoingDevToolsVerdict {
  OutgoingDevToolsRoute route = OutgoingDevToolsRoute::kDrop;
  quillmoret::chromium::internal::DevToolsMethodKind kind = quillmoret::chromium::internal::kMalformed;
};

// Empty input is dropped.
OutgoingDevToolsVerdict RouteOutgoingDevToolsCommand(const void* bytes, size_t size);

}  // namespace qm::chromium_bridge
