// The connections registered with one server, by sink number. Notification
// fan-out reads it to find a client's connections.
//
// Lock order: the registry's lock may be held while a queue's lock is taken
// (dropping a sink closes its queue), never the reverse.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/handshake.h"
#include "main/outbound_queue.h"

namespace qm {

struct ClientSink {
  std::string client_id;
  std::shared_ptr<OutboundQueue> queue;
  ChannelRole role = ChannelRole::kControl;
};

struct NumberedClientSink {
  uint64_t sink_number = 0;
  ClientSink sink;
};

class ClientRegistry {
 public:
  void insert(uint64_t sink_number, ClientSink sink);
  // The removed sink's queue, or null when the number was not registered.
  std::shared_ptr<OutboundQueue> remove(uint64_t sink_number);

  // Distinct client ids among all registered sinks, any role.
  size_t connected_client_count() const;
  // Every registered connection of exactly this client id.
  std::vector<NumberedClientSink> find_client_sinks(const std::string& client_id) const;
  // All registered client ids, sorted, without duplicates.
  std::vector<std::string> client_ids() const;
  // A control connection of exactly this client id is registered.
  bool is_client_connected(const std::string& client_id) const;
  // Any connection of exactly this client id is registered.
  bool has_client_sink(const std::string& client_id) const;

  // Removes each listed sink that is still registered and closes its queue;
  // answers the ones removed (numbers gone already are skipped).
  std::vector<NumberedClientSink> drop_sinks(const std::vector<uint64_t>& sink_numbers);

  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, ClientSink> sinks_;
};

// The process-wide connection counter: 1, 2, 3, ...
uint64_t next_sink_number();

}  // namespace qm
