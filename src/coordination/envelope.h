// The coordination envelope: the params of every `terminal.control` request
// that a `dev` command sends for the host app owning its terminal or chat
// run. The daemon finds the owner from `terminal_id` or `chat_run_id`; the
// outbox keys held items on `method`, `params` and `worktree_path`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace qm {

// The variable's value when it is set, valid UTF-8 and not empty. Every
// identity lookup of the native `dev` commands goes through it, so an empty
// variable is the same as an unset one.
std::optional<std::string> nonempty_env(const char* name);

// {action "coordination", method, params, timeout_seconds, terminal_id?,
// chat_run_id?, worktree_path?}. `params` that are no object become an empty
// object; `manager` comes from QUILLMORET_MANAGER_AGENT_ID when the params
// have no member of that name (a null one counts); a timeout of 0 is sent
// as 1. Used by dev-rpc-stdio.
Json build_coordination_request(const std::string& method, Json params, uint64_t timeout_seconds);

// The same envelope as the native coordination commands send it: no
// `timeout_seconds`.
Json build_coordination_envelope(const std::string& method, Json params);

// The `dev artifact` form: no `timeout_seconds`, and params `chat_run_id`
// forced from QUILLMORET_CHAT_RUN_ID when that is set.
Json build_artifact_coordination_request(const std::string& method, Json params);

}  // namespace qm
