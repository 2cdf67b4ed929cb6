/*
 * Builds coordination requests by merging a caller's params with identity values from the
 * environment. The three builders first run the params through inner_params, which guarantees an
 * object, and then through envelope, which adds the outer members; they differ in the timeout and
 * in chat_run_id.
 */
#include "coordination/envelope.h"

#include <algorithm>
#include <cstdlib>

namespace qm {

namespace {

Json inner_params(Json params) {
  Json inner = params.is_object() ? std::move(params) : Json::object();
  if (!inner.contains("manager")) {
    if (auto manager = nonempty_env("QUILLMORET_MANAGER_AGENT_ID")) inner["manager"] = *manager;
  }
  return inner;
}

Json envelope(const std::string& method, Json inner, std::optional<uint64_t> timeout_seconds) {
  Json request = Json::object();
  request["action"] = "coordination";
  request["method"] = method;
  request["params"] = std::move(inner);
  if (timeout_seconds) request["timeout_seconds"] = std::max<uint64_t>(*timeout_seconds, 1);
  // An identity that is unset, empty or not valid UTF-8 is left out altogether, so the receiver
  // sees a missing member and not an empty one.
  if (auto v = nonempty_env("QUILLMORET_TERMINAL_ID")) request["terminal_id"] = *v;
  if (auto v = nonempty_env("QUILLMORET_CHAT_RUN_ID")) request["chat_run_id"] = *v;
  if (auto v = nonempty_env("QUILLMORET_WORKTREE_PATH")) request["worktree_path"] = *v;
  return request;
}

}  // namespace

std::optional<std::string> nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string value(v);
  if (to_valid_utf8(value) != value) return std::nullopt;
  return value;
}

Json build_coordination_request(const std::string& method, Json params, uint64_t timeout_seconds) {
  return envelope(method, inner_params(std::move(params)), timeout_seconds);
}

Json build_coordination_envelope(const std::string& method, Json params) {
  return envelope(method, inner_params(std::move(params)), std::nullopt);
}

Json build_artifact_coordination_request(const std::string& method, Json params) {
  Json inner = inner_params(std::move(params));
  // Overwrites a chat_run_id the caller gave, unlike manager, where the caller's value wins.
  // Without the variable the caller's value stays.
  if (auto run = nonempty_env("QUILLMORET_CHAT_RUN_ID")) inner["chat_run_id"] = *run;
  return envelope(method, std::move(inner), std::nullopt);
}

}  // namespace qm
