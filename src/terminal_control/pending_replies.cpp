/*
 * Hands one reply from the thread that completes a request to the thread that waits for it. The
 * first outcome wins, and once await_reply returns the channel is closed, so later deliveries get
 * false.
 */
#include "terminal_control/pending_replies.h"

namespace qm::terminal_control {

bool deliver_reply(ReplyChannel& channel, RpcResult outcome) {
  {
    std::lock_guard<std::mutex> guard(channel.lock);
    if (channel.closed || channel.outcome) return false;
    channel.outcome = std::move(outcome);
  }
  channel.ready.notify_all();
  return true;
}

std::optional<RpcResult> await_reply(ReplyChannel& channel,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> guard(channel.lock);
  auto arrived = [&] { return channel.outcome.has_value(); };
  if (deadline) {
    channel.ready.wait_until(guard, *deadline, arrived);
  } else {
    channel.ready.wait(guard, arrived);
  }
  // Closed under the same lock that deliver_reply takes, so a reply racing the deadline is either
  // returned here or refused there, never lost unnoticed.
  channel.closed = true;
  std::optional<RpcResult> outcome = std::move(channel.outcome);
  channel.outcome.reset();
  return outcome;
}

void forget_pending(PendingReplyTable& table, const std::string& request_id) {
  std::lock_guard<std::mutex> guard(table.lock);
  table.entries.erase(request_id);
}

}  // namespace qm::terminal_control
