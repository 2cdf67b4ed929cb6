// Source snapshots of a registered workspace and the four requests through
// which a Mac pulls them: capture, manifest, read and ack.
#pragma once

#include <string>

#include "base/json.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/shared/text_result.h"
#include "cloud_bridge/snapshot/manifest.h"

namespace qm::cloud_bridge {

// Captures the workspace's tree into its store and makes the new generation
// the workspace's latest. Captures of one workspace never overlap; the
// generations the registry names survive the capture's clean-up.
TextResult<Snapshot> capture_and_record_snapshot(CloudBridgeState& state, const Workspace& workspace);

// The chunk limit of one blob read.
inline constexpr size_t kBlobChunkLimit = 524288;

// The handlers run after the common checks (a registered workspace in which
// the caller has a mirror) and answer with a result or an error text.
TextResult<Json> answer_snapshot_capture(CloudBridgeState& state, const Workspace& workspace, const Json& params);
TextResult<Json> answer_saved_snapshot(CloudBridgeState& state, const Workspace& workspace, const Json& params);
TextResult<Json> read_snapshot_blob(CloudBridgeState& state, const Workspace& workspace, const Json& params);
TextResult<Json> acknowledge_snapshot(CloudBridgeState& state, const Workspace& workspace,
                                      const std::string& client_id, const Json& params);

}  // namespace qm::cloud_bridge
