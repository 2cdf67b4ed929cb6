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

#include "base/json.h"
#include "wire/rpc.h"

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

// The replacement key and the order group of a coordination envelope
// `params` held for the app `owner`: compact JSON arrays.
std::string outbox_record_key(const std::string& owner, const Json& params);
std::string outbox_dedupe_key(const std::string& owner, const Json& params);

// True when a held item's order group (its key when it has none) is
// `order_key`; loads the held items on first use.
bool holds_order_group(ArtifactOutbox& outbox, const std::string& order_key);

// Keeps the `terminal.control` request `params` for `owner` until the app is
// back, answering `ok`, `queued`, `replaced` and `message`; or, when it
// cannot be kept, an error based on `fallback` (the error the request would
// have had).
RpcResult hold_request_in_outbox(ArtifactOutbox& outbox, const std::string& owner, const Json& params,
                                 const RpcError& fallback);

}  // namespace qm::artifact_outbox
