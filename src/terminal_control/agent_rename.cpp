/*
 * Carries a rename request to the client that owns a terminal and brings its answer back to the
 * blocked caller. request_agent_rename checks the parameters, finds the owner, files a reply
 * channel in the pending table under a fresh id, sends the notification and sleeps on the channel.
 * complete_agent_rename runs on another thread, claims the entry by that id and puts the outcome
 * in the channel. The entry must be filed before the notification goes out, and no registry, table
 * or sink lock is held during the wait.
 */
#include "terminal_control/agent_rename.h"

#include "base/encoding.h"
#include "base/text.h"

namespace qm::terminal_control {

namespace {

// The member's text without surrounding white space; nothing when missing,
// not a text or blank.
std::optional<std::string> trimmed_text(const Json& object, const char* key) {
  const Json* value = object.is_object() ? json_member(object, key) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

RpcResult request_agent_rename(ControlRoute route, terminal::TerminalRegistry& terminals, const Json& params,
                               std::chrono::nanoseconds wait) {
  const Json* clear_member = params.is_object() ? json_member(params, "clear") : nullptr;
  // Only a JSON true clears. A text "true" or the number 1 counts as false, and display_name is
  // then required.
  const bool clear = clear_member && clear_member->is_boolean() && clear_member->get<bool>();
  const auto display_name = trimmed_text(params, "display_name");
  if (clear && display_name) return RpcResult::failure(-32602, "Pass either display_name or clear=true, not both");
  if (!clear && !display_name) return RpcResult::failure(-32602, "Missing required parameter: 'display_name'");
  const auto terminal_id = trimmed_text(params, "terminal_id");
  if (!terminal_id) {
    return RpcResult::failure(-32602, "Run this command from an Quillmoret remote terminal",
                              "QUILLMORET_TERMINAL_ID is missing");
  }
  std::optional<std::string> owner;
  {
    // The owner is copied out and the registry lock dropped before the wait, which would otherwise
    // block users of the registry for up to 5 s by default.
    auto content = terminals.lock();
    owner = terminal::terminal_owner_client(*content, *terminal_id);
  }
  if (!owner) {
    return RpcResult::failure(rpc_code::kNoLongerPending, "Originating remote terminal was not found", *terminal_id);
  }

  const std::string request_id = new_uuid_v4();
  Json sent = params.is_object() ? params : Json::object();
  // The app receives the caller's other members unchanged, but a request_id sent by the caller is
  // overwritten, since the answer is matched by the id filed below.
  sent["request_id"] = request_id;
  auto channel = std::make_shared<ReplyChannel>();
  {
    std::lock_guard<std::mutex> guard(route.pending.lock);
    // Filed before sending: the app may answer before the sink call returns, and
    // complete_agent_rename would then find no entry.
    route.pending.entries[request_id] = PendingReply{*owner, channel};
  }
  std::optional<NotificationSink> sink;
  {
    std::lock_guard<std::mutex> guard(route.sink_lock);
    // The sink is copied so that it can be called without holding the lock, unlike in
    // forward_terminal_control.
    sink = route.sink;
  }
  const bool delivered = sink && (*sink)(*owner, sent) > 0;
  if (!delivered) {
    forget_pending(route.pending, request_id);
    return RpcResult::failure(rpc_code::kNotOwner, "The Quillmoret client that owns this terminal is not connected",
                              "Reconnect the remote workspace and retry");
  }
  auto reply = await_reply(*channel, std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  // After a reply the entry is already gone and this does nothing; after a timeout it makes a late
  // answer fail as no longer pending.
  forget_pending(route.pending, request_id);
  if (!reply) {
    // The wait is rounded up to whole seconds for the text, so 1500 ms reads as 2 seconds.
    return RpcResult::failure(rpc_code::kNotConfirmed, "The Quillmoret app did not confirm the agent rename",
                              "No response was received within " +
                                  std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) +
                                  " seconds");
  }
  if (!reply->ok()) return *reply;
  Json result = Json::object();
  result["ok"] = true;
  result["terminal_id"] = *terminal_id;
  result["display_name"] = clear ? Json() : Json(*display_name);
  result["clear"] = clear;
  return RpcResult::success(std::move(result));
}

RpcResult complete_agent_rename(PendingReplyTable& pending, const std::string& caller_client_id, const Json& params) {
  const auto request_id = trimmed_text(params, "request_id");
  if (!request_id) return RpcResult::failure(-32602, "Missing required parameter: 'request_id'");
  // Needs no object check of its own: trimmed_text has already turned away params that are not an
  // object.
  const Json* ok = json_member(params, "ok");
  if (!ok || !ok->is_boolean()) return RpcResult::failure(-32602, "Missing required parameter: 'ok'");

  RpcResult outcome = RpcResult::success(Json());
  if (!ok->get<bool>()) {
    const Json* error = json_member(params, "error");
    RpcError record = error_from_app(error, "The Quillmoret app rejected the agent rename");
    if (error && error->is_object()) {
      if (auto message = trimmed_text(*error, "message")) record.message = *message;
      if (const Json* data = json_member(*error, "data"); data && data->is_string()) record.data = data->get<std::string>();
    }
    outcome = RpcResult::failure(std::move(record));
  }

  std::shared_ptr<ReplyChannel> channel;
  {
    std::lock_guard<std::mutex> guard(pending.lock);
    auto it = pending.entries.find(*request_id);
    if (it == pending.entries.end()) {
      return RpcResult::failure(rpc_code::kNoLongerPending, "Agent rename request is no longer pending", *request_id);
    }
    // The entry stays when another client answers, so the real owner can still complete the
    // rename.
    if (it->second.owner_client_id != caller_client_id) {
      return RpcResult::failure(rpc_code::kNotOwner,
                                "Only the Quillmoret client that owns the terminal may acknowledge this rename");
    }
    channel = it->second.channel;
    // Erasing under the lock lets one answer claim the request; a second with the same id finds
    // nothing.
    pending.entries.erase(it);
  }
  // The waiter may have timed out after the entry was claimed. The channel is then closed, and the
  // app learns that its answer came too late.
  if (!deliver_reply(*channel, std::move(outcome))) {
    return RpcResult::failure(rpc_code::kNoLongerPending, "Agent rename request is no longer pending", *request_id);
  }
  Json result = Json::object();
  result["ok"] = true;
  return RpcResult::success(std::move(result));
}

}  // namespace qm::terminal_control
