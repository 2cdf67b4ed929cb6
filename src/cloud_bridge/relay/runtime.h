// What the tasks of one relay thread share: its single-threaded runtime, the
// pool for blocking calls (curl), the timings, and the records a connection
// hands to its channel tasks.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud_bridge/crypto/x25519.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/relay/async_queue.h"
#include "cloud_bridge/relay/frame.h"
#include "cloud_bridge/relay/timings.h"

namespace qm::cloud_bridge {

namespace asio = boost::asio;

// A frame for the relay from a channel task (with the generation of its
// table entry) or from the frame loop itself (no generation).
struct OutgoingFrame {
  std::string frame;
  std::optional<uint64_t> generation;
};

inline constexpr size_t kChannelInboundCapacity = 128;
inline constexpr size_t kRelayOutgoingCapacity = 64;
inline constexpr size_t kMaxRelayChannels = 8;

using InboundQueue = RelayQueue<std::string>;
using OutgoingQueue = RelayQueue<OutgoingFrame>;

// What a channel task gets for its channel.
struct RelayChannel {
  Workspace workspace;
  Config relay;
  std::shared_ptr<CloudBridgeState> state;
  X25519Key private_key{};
  ChannelId channel{};
  uint64_t generation = 0;
  std::shared_ptr<InboundQueue> inbound;
  std::shared_ptr<OutgoingQueue> outgoing;
};

// The session a channel runs; gives its error text, or nothing when it
// ended cleanly.
using ChannelSession = std::function<asio::awaitable<TextError>(RelayChannel&)>;

struct RelayRuntime {
  RelayRuntime(asio::io_context& io_context, asio::thread_pool& blocking_pool, RelayTimings relay_timings)
      : io(io_context), pool(blocking_pool), timings(std::move(relay_timings)) {}
  asio::io_context& io;
  asio::thread_pool& pool;
  RelayTimings timings;
  // Null runs serve_cloud_channel.
  ChannelSession serve_channel;
  // Where the channels' packet sequences start; only tests move them, to
  // reach the end of the sequence space.
  uint64_t first_channel_sequence = 0;
};

// Runs `work` on the runtime's blocking pool and resumes the caller on the
// runtime with its result. The runtime counts as busy meanwhile, so it does
// not stop under a waiting task.
//
// The initiation runs only when the caller awaits, and g++ 12 may copy the
// initiation and its arguments bitwise into the awaiting frame: everything
// handed to it is a pointer, and the work travels on the heap.
template <class Result, class Work>
asio::awaitable<Result> run_blocking(RelayRuntime& runtime, Work work) {
  asio::io_context* io = &runtime.io;
  asio::thread_pool* pool = &runtime.pool;
  Work* job = new Work(std::move(work));
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [io, pool, job](auto handler) {
        asio::post(*pool, [io, job, h = std::move(handler)]() mutable {
          auto guard = asio::make_work_guard(*io);
          std::unique_ptr<Work> owned(job);
          Result result = (*owned)();
          owned.reset();
          asio::post(*io, [h = std::move(h), r = std::move(result)]() mutable { h(std::move(r)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace qm::cloud_bridge
