/*
 * Sends a control request to the client that owns its origin and waits for that client's answer.
 * resolve_control_origin yields the owner id, forward_terminal_control files a reply channel under
 * a fresh request id and notifies the owner, and complete_terminal_control, on another thread,
 * claims the entry and delivers the reply. The pending table and the channel are the state the two
 * threads share, each under its own lock. Not delivered and timed out are separate outcomes,
 * because after a timeout the app may already have acted.
 */
#include "terminal_control/forwarding.h"

#include <limits>

#include "agent_session/chat_origin.h"
#include "base/encoding.h"
#include "wire/daemon_client.h"

namespace qm::terminal_control {

namespace {

constexpr std::chrono::seconds kArtifactShareWait{900};

// A string member, with an empty text counting as absent.
std::optional<std::string> text_member(const Json& params, const char* key) {
  const Json* value = params.is_object() ? json_member(params, key) : nullptr;
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// Exact match against the actions a chat may ask for; an absent action is not one of them.
bool is_chat_action(const std::optional<std::string>& action) {
  if (!action) return false;
  for (const char* allowed :
       {"coordination", "computer_open", "device_open", "device_close", "browser_open", "browser_close"}) {
    if (*action == allowed) return true;
  }
  return false;
}

}  // namespace

RpcError owner_offline_error() {
  return new_rpc_error(-32005, "The Quillmoret client that owns this terminal is not connected");
}

RpcError control_unconfirmed_error() {
  return new_rpc_error(-32006,
                       "The owning Quillmoret app did not confirm terminal control; inspect sessions before retrying");
}

std::chrono::seconds terminal_control_wait(const Json& params) {
  if (is_artifact_share_request(params)) return kArtifactShareWait;
  return compute_client_wait_timeout(params);
}

std::variant<std::string, RpcError> resolve_control_origin(const Json& params, terminal::TerminalRegistry& terminals,
                                                           agent_session::AgentRegistry& chats) {
  // A terminal id decides the origin by itself: when it is unknown or its terminal has exited, the
  // request fails even if a chat_run_id is also present.
  if (auto terminal_id = text_member(params, "terminal_id")) {
    std::optional<std::string> owner;
    {
      auto content = terminals.lock();
      owner = terminal::terminal_owner_client(*content, *terminal_id);
    }
    if (!owner) return new_rpc_error(-32004, "Originating remote terminal was not found");
    return *owner;
  }
  auto chat_run_id = text_member(params, "chat_run_id");
  if (!chat_run_id) return new_rpc_error(-32602, "Run this command from an Quillmoret remote terminal or Chat");
  // The action is checked before the chat is looked up, so a disallowed action gets this error
  // whether or not the chat is running.
  if (!is_chat_action(text_member(params, "action"))) {
    return new_rpc_error(-32602,
                         "Run terminal commands from an Quillmoret remote terminal; Chat sessions support only "
                         "coordination and browser/computer/device viewers");
  }
  auto owner = agent_session::running_chat_owner(chats, *chat_run_id);
  if (!owner) return new_rpc_error(-32004, "Originating remote Chat is no longer running");
  return *owner;
}

TerminalControlOutcome forward_terminal_control(ControlRoute route, const std::string& owner_client_id, Json params,
                                                std::chrono::nanoseconds wait) {
  const std::string request_id = new_uuid_v4();
  auto channel = std::make_shared<ReplyChannel>();
  {
    std::lock_guard<std::mutex> guard(route.pending.lock);
    // Filed before the sink is called, since the answer can arrive on another thread before that
    // call returns.
    route.pending.entries[request_id] = PendingReply{owner_client_id, channel};
  }
  // Anything but an object is replaced by an empty one so that the id can be added; a request_id
  // already present is overwritten.
  if (!params.is_object()) params = Json::object();
  params["request_id"] = request_id;

  bool delivered = false;
  {
    // Held across the call, so notifications of concurrent requests leave
    // one at a time.
    std::lock_guard<std::mutex> guard(route.sink_lock);
    if (route.sink) delivered = (*route.sink)(owner_client_id, params) > 0;
  }
  TerminalControlOutcome outcome;
  if (delivered) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Adding a very long wait to the current time would overflow the clock. With a wait of
    // nanoseconds::max() and a clock past zero, no deadline is set and await_reply sleeps until a
    // reply comes.
    if (wait < std::chrono::steady_clock::time_point::max() - now) {
      deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    }
    if (auto reply = await_reply(*channel, deadline)) {
      outcome.kind = TerminalControlOutcome::Kind::kReplied;
      outcome.reply = std::move(*reply);
    } else {
      outcome.kind = TerminalControlOutcome::Kind::kTimedOut;
    }
  } else {
    // Nobody will wait on this channel, so it is closed for a completion that has already taken it
    // from the table; deliver_reply then reports failure. The outcome keeps its initial
    // kNotDelivered.
    std::lock_guard<std::mutex> guard(channel->lock);
    channel->closed = true;
  }
  // Runs on all three outcomes. After a reply the entry is usually claimed already, and erasing an
  // absent id does nothing.
  forget_pending(route.pending, request_id);
  return outcome;
}

// Takes over only the code; the callers fill in the message, each with its own rule for what
// counts as one.
RpcError error_from_app(const Json* error, const std::string& fallback_message) {
  RpcError record = new_rpc_error(-32603, fallback_message);
  if (!error || !error->is_object()) return record;
  if (const Json* code = json_member(*error, "code"); code && code->is_number_integer()) {
    // Codes outside 32 bits are not narrowed: their low bits could pass for
    // any other code.
    if (code->is_number_unsigned()) {
      // Read as unsigned because a value above the int64_t range would turn negative if read as
      // signed. A code of 4294967295 fails the test and leaves -32603, although its low 32 bits
      // would read as -1.
      const uint64_t v = code->get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) record.code = static_cast<int32_t>(v);
    } else {
      const int64_t v = code->get<int64_t>();
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        record.code = static_cast<int32_t>(v);
      }
    }
  }
  return record;
}

RpcResult complete_terminal_control(PendingReplyTable& pending, const std::string& caller_client_id,
                                    const Json& params) {
  const Json* request_id = params.is_object() ? json_member(params, "request_id") : nullptr;
  if (!request_id || !request_id->is_string()) return RpcResult::failure(-32602, "Missing request_id");
  // Safe to read without an object check, since params that are not an object have already failed
  // on request_id.
  const Json* ok = json_member(params, "ok");
  if (!ok || !ok->is_boolean()) return RpcResult::failure(-32602, "Missing ok");
  const std::string id = request_id->get<std::string>();

  std::shared_ptr<ReplyChannel> channel;
  {
    std::lock_guard<std::mutex> guard(pending.lock);
    auto it = pending.entries.find(id);
    if (it == pending.entries.end()) {
      return RpcResult::failure(rpc_code::kNoLongerPending, "Terminal control is no longer pending");
    }
    // A mismatch returns before the erase, so an answer from the wrong client does not use up the
    // owner's request.
    if (it->second.owner_client_id != caller_client_id) {
      return RpcResult::failure(rpc_code::kNotOwner, "Only the owning app may acknowledge terminal control");
    }
    channel = it->second.channel;
    // Claiming and erasing under one lock means that of two answers with the same id, only one
    // gets the channel.
    pending.entries.erase(it);
  }

  RpcResult reply;
  if (ok->get<bool>()) {
    const Json* result = json_member(params, "result");
    // A success without a `result` member is delivered as null, not refused.
    reply = RpcResult::success(result ? *result : Json());
  } else {
    const Json* error = json_member(params, "error");
    RpcError record = error_from_app(error, "Terminal control failed");
    if (error && error->is_object()) {
      // A string message replaces the fallback exactly as sent, even when empty;
      // complete_agent_rename instead trims it and ignores a blank one.
      if (const Json* message = json_member(*error, "message"); message && message->is_string()) {
        record.message = message->get<std::string>();
      }
    }
    reply = RpcResult::failure(std::move(record));
  }
  // Fails when the waiter gave up between the erase above and this call, so the app is told that
  // its answer was not used.
  if (!deliver_reply(*channel, std::move(reply))) {
    return RpcResult::failure(rpc_code::kNoLongerPending, "Terminal control expired");
  }
  return RpcResult::success(Json::object());
}

}  // namespace qm::terminal_control
