/*
 * Keeps a mutex-guarded map from sink number to client connection and answers questions about it
 * by client id. One client may hold several connections, so the id queries scan the whole map,
 * while insertion and removal go by number. Results are returned as copies or shared queue
 * pointers, so callers can use them after the lock is released.
 */
#include "main/client_registry.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_set>

namespace qm {

void ClientRegistry::insert(uint64_t sink_number, ClientSink sink) {
  std::lock_guard<std::mutex> guard(lock_);
  sinks_[sink_number] = std::move(sink);
}

// Hands the queue over without closing it, unlike drop_sinks, so closing is left to the caller.
std::shared_ptr<OutboundQueue> ClientRegistry::remove(uint64_t sink_number) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sinks_.find(sink_number);
  if (it == sinks_.end()) return nullptr;
  std::shared_ptr<OutboundQueue> queue = std::move(it->second.queue);
  sinks_.erase(it);
  return queue;
}

size_t ClientRegistry::connected_client_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Counted for every request, and usually over a handful of connections:
  // a linear scan then beats hashing.
  if (sinks_.size() <= 8) {
    // The pointers refer to ids inside the map and hold only while the lock does; the same goes
    // for the string views in the set below.
    std::vector<const std::string*> seen;
    for (const auto& [number, sink] : sinks_) {
      const bool known = std::any_of(seen.begin(), seen.end(),
                                     [&](const std::string* id) { return *id == sink.client_id; });
      if (!known) seen.push_back(&sink.client_id);
    }
    return seen.size();
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& [number, sink] : sinks_) seen.insert(sink.client_id);
  return seen.size();
}

std::vector<NumberedClientSink> ClientRegistry::find_client_sinks(const std::string& client_id) const {
  std::vector<NumberedClientSink> found;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [number, sink] : sinks_) {
    // The copied sink shares ownership of its queue, which therefore outlives a removal from the
    // registry.
    if (sink.client_id == client_id) found.push_back({number, sink});
  }
  return found;
}

std::vector<std::string> ClientRegistry::client_ids() const {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ids.reserve(sinks_.size());
    for (const auto& [number, sink] : sinks_) ids.push_back(sink.client_id);
  }
  // Sorting comes first because unique drops only neighbouring duplicates: b, a, b becomes a, b.
  // Both work on the copy, outside the lock.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool ClientRegistry::is_client_connected(const std::string& client_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [number, sink] : sinks_) {
    // The role test is what sets this apart from has_client_sink: a client with only other kinds
    // of connection does not count as connected.
    if (sink.client_id == client_id && sink.role == ChannelRole::kControl) return true;
  }
  return false;
}

bool ClientRegistry::has_client_sink(const std::string& client_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [number, sink] : sinks_) {
    if (sink.client_id == client_id) return true;
  }
  return false;
}

std::vector<NumberedClientSink> ClientRegistry::drop_sinks(const std::vector<uint64_t>& sink_numbers) {
  std::vector<NumberedClientSink> dropped;
  std::lock_guard<std::mutex> guard(lock_);
  for (uint64_t number : sink_numbers) {
    auto it = sinks_.find(number);
    // Also covers a number listed twice, since the first pass has already erased it.
    if (it == sinks_.end()) continue;
    // Closed under the registry's lock so the connection cannot be found
    // half-removed; the queue's lock nests inside ours.
    it->second.queue->close();
    dropped.push_back({number, std::move(it->second)});
    sinks_.erase(it);
  }
  return dropped;
}

size_t ClientRegistry::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sinks_.size();
}

uint64_t next_sink_number() {
  static std::atomic<uint64_t> counter{0};
  // fetch_add returns the old value, so the first caller gets 1. Relaxed order is enough because
  // only distinct numbers are needed, not ordering of other memory.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace qm
