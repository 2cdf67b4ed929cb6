#include "artifact_outbox/outbox.h"

namespace qm::artifact_outbox {

std::shared_ptr<ArtifactOutbox> new_artifact_outbox(std::string outbox_dir) {
  auto outbox = std::make_shared<ArtifactOutbox>();
  outbox->outbox_dir = std::move(outbox_dir);
  return outbox;
}

void wake_outbox_delivery(ArtifactOutbox& outbox) {
  {
    std::lock_guard<std::mutex> guard(outbox.wake_lock);
    outbox.wake_flag = true;
  }
  outbox.wake_cv.notify_all();
}

}  // namespace qm::artifact_outbox

namespace qm::artifact_outbox {

namespace {

const Json& member_or_null(const Json& object, const char* key) {
  static const Json kNull;
  const Json* value = object.is_object() ? json_member(object, key) : nullptr;
  return value ? *value : kNull;
}

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

std::string outbox_record_key(const std::string& owner, const Json& params) {
  const std::string method = text_or_empty(member_or_null(params, "method"));
  const Json& inner = member_or_null(params, "params");
  if (method == "agent.message") return dump_json(Json::array({owner, method, member_or_null(inner, "message_id")}));
  if (method == "agent.create") return dump_json(Json::array({owner, method, member_or_null(inner, "request_id")}));
  std::string path;
  for (const char* key : {"relative_path", "source_path", "path"}) {
    if (const Json& v = member_or_null(inner, key); v.is_string()) {
      path = v.get<std::string>();
      break;
    }
  }
  return dump_json(Json::array({owner, text_or_empty(member_or_null(params, "worktree_path")), path,
                                text_or_empty(member_or_null(inner, "id"))}));
}

std::string outbox_dedupe_key(const std::string& owner, const Json& params) {
  if (text_or_empty(member_or_null(params, "method")) == "agent.message") {
    return dump_json(Json::array({owner, "agent.message.to", member_or_null(member_or_null(params, "params"), "to")}));
  }
  return outbox_record_key(owner, params);
}

// Nothing is held until delivery exists: the list stays empty.
bool holds_order_group(ArtifactOutbox& outbox, const std::string& order_key) {
  std::lock_guard<std::mutex> guard(outbox.held_lock);
  if (!outbox.held) outbox.held.emplace();
  for (const auto& record : *outbox.held) {
    if ((record.order.empty() ? record.key : record.order) == order_key) return true;
  }
  return false;
}

RpcResult hold_request_in_outbox(ArtifactOutbox&, const std::string&, const Json&, const RpcError& fallback) {
  return RpcResult::failure(fallback);
}

}  // namespace qm::artifact_outbox
