#pragma once

#include <memory>

namespace qm::artifact_outbox {

class ArtifactOutbox;

// Creates the empty ArtifactOutbox held by ServerState.
std::shared_ptr<ArtifactOutbox> new_artifact_outbox();

}  // namespace qm::artifact_outbox
