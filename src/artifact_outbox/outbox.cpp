#include "artifact_outbox/outbox.h"

namespace qm::artifact_outbox {

std::shared_ptr<ArtifactOutbox> new_artifact_outbox(std::string outbox_dir) {
  auto outbox = std::make_shared<ArtifactOutbox>();
  outbox->outbox_dir = std::move(outbox_dir);
  return outbox;
}

void wake_outbox_delivery(ArtifactOutbox& outbox) {
  {
    std::lock_guard<std::mutex> guard(outbox.wake_lock);
    outbox.wake_flag = true;
  }
  outbox.wake_cv.notify_all();
}

}  // namespace qm::artifact_outbox
