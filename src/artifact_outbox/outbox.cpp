#include "artifact_outbox/outbox.h"

namespace qm::artifact_outbox {

class ArtifactOutbox {};

std::shared_ptr<ArtifactOutbox> new_artifact_outbox() { return std::make_shared<ArtifactOutbox>(); }

}  // namespace qm::artifact_outbox
