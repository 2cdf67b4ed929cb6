// What a Mac that came through a relay channel may ask of the daemon. It is
// a guest: the cloud admitted it for some shared conversations, with or
// without the right to edit them, and it may read and change only files of
// its workspace.
#pragma once

#include "base/json.h"
#include "cloud_bridge/registry.h"

namespace qm::cloud_bridge {

// Decides for one JSON-RPC message of the Mac (after its transport hello)
// whether it reaches the daemon; may rewrite the message's `params`. Gives
// the refusal's text, or nothing when the message may pass.
TextError filter_channel_request(Json& message, const Json& admission, const Workspace& workspace,
                                 CloudBridgeState& state);

}  // namespace qm::cloud_bridge
