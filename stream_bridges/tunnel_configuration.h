// The SSH WebSocket proxy's configuration file: which sandbox provider and
// the sandbox's credentials, turned into the WebSocket request to open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/websocket_task.h"

namespace qm::stream_bridges {

struct TunnelConfiguration {
  std::optional<std::string> provider;  // "pavix58" (the default) or "e2b"
  std::optional<std::string> instanceID;
  std::optional<std::string> apiKey;
  std::optional<std::string> sandboxID;
  std::optional<std::string> domain;
  std::optional<int64_t> port;
  std::optional<std::string> trafficToken;

  // Every key optional, unknown keys ignored, null counted as absent; a key
  // of the wrong type makes the whole text unreadable (nullopt).
  static std::optional<TunnelConfiguration> decode(std::string_view text);

  // The request for the chosen provider, or nullopt when a rule is broken.
  std::optional<platform::WebSocketRequest> request() const;

  static bool isHostname(std::string_view text);
  static bool isLowercaseAlphanumeric(std::string_view text);
  static bool isSandboxID(std::string_view text);
};

// The default provider's sandbox domain: a build setting.
const char* default_sandbox_domain();

}  // namespace qm::stream_bridges
