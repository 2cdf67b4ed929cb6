#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm::artifact_outbox {

// One held item: a request kept for an app that was away.
struct OutboxRecord {
  std::string id;
  std::string client_id;  // the app that owns the item
  std::string key;        // item key: a newer item of the same key replaces it
  std::string order;      // ordering key; may be empty
  uint64_t queued_at = 0;
  uint64_t bytes = 0;
};

// The artifact outbox. Until delivery exists it holds the folder and the
// slots the connections and the delivery thread share; nothing is read from
// or written to the folder.
class ArtifactOutbox {
 public:
  std::string outbox_dir;  // empty: no usable folder, the outbox stays off

  std::mutex held_lock;
  std::optional<std::vector<OutboxRecord>> held;  // none until first loaded

  std::mutex reconnects_lock;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> outbox_reconnects;

  std::mutex client_connected_lock;
  std::function<bool(const std::string& client_id)> is_client_connected;

  std::mutex wake_lock;
  std::condition_variable wake_cv;
  bool wake_flag = false;
};

// Creates the empty ArtifactOutbox held by ServerState.
std::shared_ptr<ArtifactOutbox> new_artifact_outbox(std::string outbox_dir = {});

// Wakes the delivery thread; returns at once.
void wake_outbox_delivery(ArtifactOutbox& outbox);

}  // namespace qm::artifact_outbox
