// Handing a shared conversation's native process (its Chat run, the
// terminals bound to its provider session, or a plain shared terminal) to
// the Mac that now holds it.
#pragma once

#include <string>

#include "base/json.h"
#include "cloud_bridge/registry.h"

namespace qm::cloud_bridge {

// Finds the conversation that `native` (a session's native reference)
// points at inside `workspace_root` and makes `active` the owner of its Chat
// runs, bound terminals and their bindings, or of the plain shared terminal
// it names. Gives the new native reference (`live`, `run_id`,
// `next_sequence`, `terminal_id` filled in) or the reason nothing could be
// handed over; checks that fail change nothing. Takes the agent registry's
// lock and then the terminal registry's lock, so the caller holds neither
// (nor the bridge's registry lock).
TextResult<Json> hand_over_native_process(CloudBridgeState& state, const std::string& workspace_root,
                                          const std::string& active, const Json& native);

}  // namespace qm::cloud_bridge
