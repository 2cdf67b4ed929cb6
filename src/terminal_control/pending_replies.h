// Requests sent to an app that wait for its answer: a one-slot channel per
// request and the table of requests not yet answered, keyed by request id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "wire/rpc.h"

namespace qm {

// A one-slot channel on which a request waits for the owning app's answer.
// The waiter closes it when it stops waiting; a later answer is refused.
struct ReplyChannel {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<RpcResult> outcome;
  bool closed = false;
};

// A request sent to an app and not yet answered.
struct PendingReply {
  std::string owner_client_id;
  std::shared_ptr<ReplyChannel> channel;
};

// Pending replies by request id.
struct PendingReplyTable {
  std::mutex lock;
  std::unordered_map<std::string, PendingReply> entries;
};

namespace terminal_control {

// Puts the answer in the slot; never blocks. False when the waiter is gone
// (or an answer is already there).
bool deliver_reply(ReplyChannel& channel, RpcResult outcome);

// Waits for the answer until `deadline` (for ever without one), then closes
// the channel. Nothing when none came.
std::optional<RpcResult> await_reply(ReplyChannel& channel,
                                     std::optional<std::chrono::steady_clock::time_point> deadline);

// Removes the entry of `request_id` when it is still there.
void forget_pending(PendingReplyTable& table, const std::string& request_id);

}  // namespace terminal_control
}  // namespace qm
