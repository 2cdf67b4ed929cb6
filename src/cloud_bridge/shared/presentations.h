// Conversation checkpoints ("presentations"): the last checkpoint that the
// Mac holding a shared conversation published, for the other Macs of the
// workspace to read. One file per conversation, named by the session's
// canonical UUID, in the workspace folder's `presentations` folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud_bridge/registry.h"

namespace qm {
class FrameStretchFile;
}

namespace qm::cloud_bridge {

inline constexpr size_t kCheckpointLimit = 8u * 1024u * 1024u;

// Stores `params.presentation` for `params.session_id` when the caller holds
// the session at `params.epoch`. Gives {saved: true} or the refusal; a
// refused put leaves the old checkpoint as it was. Takes the session's
// conversation lock, then the registry lock. `request_text`, when given, is
// the whole text of the request whose `params` member `params` was read
// from: a checkpoint written there in the stored form is stored from it,
// through `arrived` when that copy of the text holds it already.
TextResult<Json> put_conversation_checkpoint(CloudBridgeState& state, const Workspace& workspace,
                                             const std::string& client_id, const Json& params,
                                             std::string_view request_text = {},
                                             FrameStretchFile* arrived = nullptr);

// Where a presentation.put request's checkpoint begins, read from the first
// bytes of the request's text while the rest still arrives: kFound with
// `*at` the offset of the checkpoint's `{`, kNotYet when these bytes do not
// tell yet, kNone when the text is no such request (or not laid out as a
// client writes one: method before params). Only a guess: the request is
// read and checked in full before anything is stored from that offset.
enum class ArrivingCheckpoint { kNotYet, kNone, kFound };
ArrivingCheckpoint find_arriving_checkpoint(std::string_view head, size_t* at);
// The mode of a stored checkpoint file.
inline constexpr mode_t kCheckpointFileMode = 0600;

// The checkpoint of `params.session_id`, for any mirror of the workspace:
// the file's text as it stands, checked to be JSON of at most 8 MiB.
TextResult<std::string> get_conversation_checkpoint(CloudBridgeState& state, const Workspace& workspace,
                                                         const Json& params);

}  // namespace qm::cloud_bridge
