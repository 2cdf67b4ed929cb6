// Creating, reusing and restoring browser sessions, made idempotent by the
// creation journal: a request that carries an "operation_id" is carried out
// at most once per owner and worktree, and a repeat gets the first answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "browser_host/sessions.h"
#include "browser_host/state.h"

namespace qm::browser {

inline constexpr size_t kMaxBrowserOperations = 256;
inline constexpr uint64_t kMaxBrowserSessions = 16;
inline constexpr const char* kBrowserOperationUnknownText =
    "browser_operation_unknown: creation is in progress or was interrupted; list sessions before retrying with a "
    "new operation ID";

using SessionResult = std::variant<Json, std::string>;

// `restore`: bring back a stored session; else `reuse`: navigate the
// requester's page when it has one; else always a new session.
SessionResult open_browser_session(BrowserHostState& state, const Json& params, bool restore, bool reuse);
SessionResult start_browser_session(BrowserHostState& state, const Json& params);

// What makes two creation requests the same one.
Json build_browser_restore_request(const Json& params, bool restore);
bool is_operation_resolved(const Json& entry);
uint64_t operation_recorded_at(const Json& entry);

// The journal's answer to a creation request (the caller holds its lock):
// the earlier result or failure, or a pending entry recorded for `key` (an
// old resolved entry evicted when the journal is full).
struct OperationClaim {
  std::optional<Json> result;
  std::optional<std::string> error;
};
OperationClaim claim_browser_operation(BrowserJournal& journal, const std::string& key, const Json& fingerprint,
                                       uint64_t now);

// At start-up: creations that were still pending died with the last host;
// they fail with the "browser_operation_unknown" text from now on.
void fail_interrupted_browser_operations(BrowserJournal& journal);

}  // namespace qm::browser
