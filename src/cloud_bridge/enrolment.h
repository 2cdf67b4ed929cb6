// The registry changes that enrol a Mac and a workspace's relay: a Mac's
// registration as a mirror, and the storing of relay settings.
#pragma once

#include <string>

#include "cloud_bridge/registry.h"

namespace qm::cloud_bridge {

// A checked registration: `workspace_id` is the canonical UUID text and
// `root` the canonical folder.
struct MirrorRegistration {
  std::string workspace_id;
  std::string root;
  std::string client_id;
  std::string device;
  std::string token;
  bool automatic = false;
  bool commands = false;
};

// Under the registry lock: finds the workspace (UUID-aware) or inserts it
// with the caller as owner, refuses a different root ("Workspace root
// changed; reconnect with a new identity"), replaces the caller's mirror
// keeping its acknowledgement fields, and saves.
TextError register_mirror(CloudBridgeState& state, const MirrorRegistration& registration);

// Under the registry lock: stores `relay` on the workspace keyed by
// `workspace_id` ("Unknown workspace" when it is gone) and saves. New or
// changed settings first retire every shared session (their attachment
// cleared) and reset the registry revision.
TextError store_relay_settings(CloudBridgeState& state, const std::string& workspace_id, const Config& relay);

}  // namespace qm::cloud_bridge
