/*
 * Accepts requests for an app that is away and tells the delivery thread about them. Holding one
 * derives its two keys, checks the limits and the folder, writes the request and record files,
 * removes older items with the same key, appends the record to the list and wakes delivery. The
 * list and `off_reason` are shared under `held_lock`, which is released before the wake. A
 * returning client gets a delay first and then a wake, so that the next pass plans its sleep
 * around it.
 */
#include "artifact_outbox/outbox.h"

#include <unistd.h>

#include <chrono>

#include "artifact_outbox/store.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"

namespace qm::artifact_outbox {

namespace {

// A missing or mistyped member becomes empty text, so keys can still be built from such params.
std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string queued_message(const std::string& method) {
  const std::string away =
      "Queued. The Quillmoret app that owns this session isn't connected (the Mac is asleep, closed or offline), so "
      "this host keeps the ";
  if (method == "agent.message") return away + "message and delivers it when that Mac reconnects. Don't send it again.";
  if (method == "agent.create") {
    return away +
           "launch and starts it when that Mac reconnects. There is no session id until then; check later with dev "
           "agent launch-status --request-id <id>, and don't create a replacement.";
  }
  return away +
         "publish and delivers it when that Mac reconnects. There is no artifact id until then; don't retry. "
         "Publishing the same path again replaces the queued copy.";
}

}  // namespace

std::shared_ptr<ArtifactOutbox> new_artifact_outbox(std::string outbox_dir) {
  auto outbox = std::make_shared<ArtifactOutbox>();
  outbox->outbox_dir = std::move(outbox_dir);
  return outbox;
}

void wake_outbox_delivery(ArtifactOutbox& outbox) {
  {
    std::lock_guard<std::mutex> guard(outbox.wake_lock);
    // Set under `wake_lock` so that a wake sent while the thread is busy with a pass is remembered
    // until its next wait.
    outbox.wake_flag = true;
  }
  outbox.wake_cv.notify_all();
}

// Two requests with equal keys count as the same item. A message is identified by its `message_id`
// and a launch by its `request_id`; anything else is treated as a publish, identified by worktree,
// path and `id`. A publish of "a.html" from "/w" by "app1" without an `id` gives
// ["app1","/w","a.html",""]. JSON quoting keeps neighbouring parts from running together.
std::string outbox_record_key(const std::string& owner, const Json& params) {
  const std::string method = text_or_empty(json_member_or_null(params, "method"));
  const Json& inner = json_member_or_null(params, "params");
  if (method == "agent.message") {
    return dump_json(Json::array({owner, method, json_member_or_null(inner, "message_id")}));
  }
  if (method == "agent.create") {
    return dump_json(Json::array({owner, method, json_member_or_null(inner, "request_id")}));
  }
  std::string path;
  // The first member that is a string wins, even an empty one; the others are not consulted.
  for (const char* key : {"relative_path", "source_path", "path"}) {
    if (const Json& v = json_member_or_null(inner, key); v.is_string()) {
      path = v.get<std::string>();
      break;
    }
  }
  return dump_json(Json::array({owner, text_or_empty(json_member_or_null(params, "worktree_path")), path,
                                text_or_empty(json_member_or_null(inner, "id"))}));
}

// Messages to one recipient share an order group while their record keys differ, so two messages
// with different ids are both kept, yet can be recognised as one sequence. For other methods the
// group is the record key itself.
std::string outbox_dedupe_key(const std::string& owner, const Json& params) {
  if (text_or_empty(json_member_or_null(params, "method")) == "agent.message") {
    const Json& to = json_member_or_null(json_member_or_null(params, "params"), "to");
    return dump_json(Json::array({owner, "agent.message.to", to}));
  }
  return outbox_record_key(owner, params);
}

bool holds_order_group(ArtifactOutbox& outbox, const std::string& order_key) {
  std::lock_guard<std::mutex> guard(outbox.held_lock);
  for (const auto& record : loaded_records(outbox)) {
    if ((record.order.empty() ? record.key : record.order) == order_key) return true;
  }
  return false;
}

RpcResult hold_request_in_outbox(ArtifactOutbox& outbox, const std::string& owner, const Json& params,
                                 const RpcError& fallback) {
  // The caller gets its own error back, with just `data` replaced by the reason.
  auto refuse = [&](const std::string& reason) {
    RpcError error = fallback;
    error.data = "Could not hold the publish for later: " + reason;
    return RpcResult::failure(std::move(error));
  };
  Json copy = params;
  // This removes the envelope's `request_id`; the one inside the inner `params`, which the
  // agent.create key needs, stays.
  if (copy.is_object()) copy.erase("request_id");
  std::string request;
  try {
    request = dump_json(copy);
  } catch (const std::exception& e) {
    return refuse(std::string("cannot encode the publish: ") + e.what());
  }
  OutboxRecord record;
  record.key = outbox_record_key(owner, copy);
  record.order = outbox_dedupe_key(owner, copy);
  record.id = new_uuid_v4();
  record.client_id = owner;
  record.queued_at = unix_seconds();
  record.bytes = request.size();
  const std::string method = text_or_empty(json_member_or_null(copy, "method"));
  copy = Json();

  bool replaced = false;
  {
    std::lock_guard<std::mutex> guard(outbox.held_lock);
    // Loading comes before the `off_reason` test because the first load may be what sets it.
    std::vector<OutboxRecord>& held = loaded_records(outbox);
    if (outbox.off_reason) return refuse(*outbox.off_reason);
    size_t others = 0;
    uint64_t other_bytes = 0;
    for (const auto& r : held) {
      // Items about to be replaced don't count, so republishing a path is still accepted when the
      // item limit is reached.
      if (r.key == record.key) continue;
      ++others;
      other_bytes += r.bytes;
    }
    if (others >= kMaxHeldItems || other_bytes + record.bytes > kMaxHeldBytes) {
      return refuse("this host already holds " + std::to_string(others) + " publishes waiting for a Mac");
    }
    const std::string& dir = outbox.outbox_dir;
    bool absent = false;
    // The folder is inspected again for each new item, as it may have changed since the load. A
    // refusal is remembered, and later holds stop at the `off_reason` test above.
    if (auto refusal = outbox_dir_refusal(dir, &absent)) {
      log_line("artifact outbox: off: " + *refusal);
      outbox.off_reason = refusal;
      return refuse(*refusal);
    }
    if (absent) {
      std::string why;
      if (!ensure_private_dir(dir, &why)) return refuse("cannot create " + dir + ": " + why);
    }
    const std::string request_path = outbox_request_path(dir, record.id);
    // The request is written before the record, because a record without its request is discarded
    // on load. A stop between the two writes leaves a lone request, which the next load deletes.
    if (auto failed = write_outbox_file(request_path, request)) return refuse(*failed);
    if (auto failed = write_outbox_file(outbox_record_path(dir, record.id), encode_outbox_record(record))) {
      ::unlink(request_path.c_str());
      return refuse(*failed);
    }
    // Older copies go only once both new files are in place, so a failed write leaves the earlier
    // publish held. The new record joins the end of the list and doesn't inherit the old position.
    for (const std::string& id : outbox_ids_with_key(held, record.key)) {
      remove_outbox_item(held, dir, id);
      replaced = true;
    }
    held.push_back(record);
  }
  log_line("artifact outbox: queued publish " + record.id + " for " + owner +
           (replaced ? " (replacing an older copy)" : ""));
  wake_outbox_delivery(outbox);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["queued"] = true;
  answer["replaced"] = replaced;
  answer["message"] = queued_message(method);
  return RpcResult::success(std::move(answer));
}

void set_outbox_connected_test(ArtifactOutbox& outbox, std::function<bool(const std::string&)> test) {
  std::lock_guard<std::mutex> guard(outbox.client_connected_lock);
  outbox.is_client_connected = std::move(test);
}

void note_outbox_client_connected(ArtifactOutbox& outbox, const std::string& client_id,
                                  std::chrono::steady_clock::duration reconnect_delay) {
  bool owns_items = false;
  {
    std::lock_guard<std::mutex> guard(outbox.held_lock);
    for (const auto& record : loaded_records(outbox)) {
      if (record.client_id == client_id) {
        owns_items = true;
        break;
      }
    }
  }
  // Clients with nothing held get no entry, which keeps the map from growing with each connection.
  if (!owns_items) return;
  {
    std::lock_guard<std::mutex> guard(outbox.reconnects_lock);
    // Another connection during the delay overwrites the instant and starts the delay again.
    outbox.outbox_reconnects[client_id] = std::chrono::steady_clock::now() + reconnect_delay;
  }
  // The pass this triggers finds the client not yet due and returns a sleep that ends just after
  // the delay, 10.05 s for a delay of 10 s, instead of the usual 30 s.
  wake_outbox_delivery(outbox);
}

}  // namespace qm::artifact_outbox
