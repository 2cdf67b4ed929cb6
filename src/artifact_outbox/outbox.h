// The artifact outbox: coordination requests (artifact publishes, agent
// messages and launches) kept on disk for an app that is away, delivered in
// the order they were held once its control connection is back.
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

// One held item: a request kept for an app that was away. Written as
// `<id>.json` beside its request `<id>.request.json`.
struct OutboxRecord {
  std::string id;         // a version 4 UUID, also the file names' stem
  std::string client_id;  // the app that owns the item
  std::string key;        // item key: a newer item of the same key replaces it
  std::string order;      // ordering key; may be empty (then `key` orders)
  uint64_t queued_at = 0;  // seconds since the Unix epoch
  uint64_t bytes = 0;      // size of the request file
  uint32_t version = 1;    // format version; only 1 is readable
};

// The outbox of one daemon. Each lock guards its own members and is never
// held while another is taken, nor across a forward to the app.
class ArtifactOutbox {
 public:
  std::string outbox_dir;  // empty: no usable folder, the outbox stays off

  // The held items in delivery order, loaded from the folder on first use;
  // from then on the list is the truth and the folder is only written.
  std::mutex held_lock;
  std::optional<std::vector<OutboxRecord>> held;  // none until first loaded
  std::optional<std::string> off_reason;          // set once the folder is found unsafe

  // Per client: nothing is delivered before this instant.
  std::mutex reconnects_lock;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> outbox_reconnects;

  // Whether an app has a control connection; none installed: every app does.
  std::mutex client_connected_lock;
  std::function<bool(const std::string& client_id)> is_client_connected;

  std::mutex wake_lock;
  std::condition_variable wake_cv;
  bool wake_flag = false;
};

// Creates the empty ArtifactOutbox held by ServerState; touches no file.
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
// cannot be kept, `fallback` (the error the request would have had) with
// "Could not hold the publish for later: {reason}" as its data.
RpcResult hold_request_in_outbox(ArtifactOutbox& outbox, const std::string& owner, const Json& params,
                                 const RpcError& fallback);

// Installs the connected test the delivery thread asks before each client.
void set_outbox_connected_test(ArtifactOutbox& outbox, std::function<bool(const std::string&)> test);

// A control connection of `client_id` was registered: when it owns held
// items, nothing goes to it for 10 seconds (`reconnect_delay`), then the
// delivery thread is woken.
void note_outbox_client_connected(ArtifactOutbox& outbox, const std::string& client_id,
                                  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(10));

}  // namespace qm::artifact_outbox
