/*
 * Finds a Codex agent's session, first from the rollouts its process group holds open, then from
 * the single session_start record of its session log. In both cases the rollout's own first
 * session_meta record decides the identity, and the log merely points to a rollout that must
 * confirm it. Open rollouts of sub-agents or of another directory are passed over, but a malformed
 * one ends the search with its error text.
 */
#include "agent_session/codex_discovery.h"

#include <algorithm>
#include <set>
#include <utility>

#include "agent_session/canonical_directory.h"
#include "agent_session/chat_run.h"
#include "agent_session/evidence_memo.h"
#include "agent_session/provider_evidence.h"
#include "base/encoding.h"

namespace qm::agent_session {

namespace {

bool is_text(const Json& object, const char* key) {
  const Json* value = json_member(object, key);
  return value && value->is_string();
}

// A sub-agent's, an internal or a memory session's rollout.
bool marks_non_root_session(const Json& payload) {
  // Only text marks a sub-agent: a null parent_thread_id leaves the session a root one.
  for (const char* key : {"parent_thread_id", "agent_path", "agent_nickname", "agent_role"}) {
    if (is_text(payload, key)) return true;
  }
  // Compared exactly, whereas the text of `source` below is compared without regard to case.
  if (const Json* source = json_member(payload, "thread_source"); source && source->is_string()) {
    if (source->get<std::string>() == "subagent") return true;
  }
  if (const Json* source = json_member(payload, "source")) {
    if (source->is_string()) {
      const std::string lowered = lower_ascii(source->get<std::string>());
      if (lowered == "subagent" || lowered == "internal" || lowered == "memory") return true;
    } else if (source->is_object()) {
      // In the object form the key alone decides, whatever its value: {"subagent": null} marks the
      // session too.
      for (const char* key : {"subagent", "internal", "memory"}) {
        if (source->contains(key)) return true;
      }
    }
  }
  return false;
}

// A rollout's identity as written: lower-cased id and its cwd as text.
struct WrittenIdentity {
  std::string session_id;
  std::string cwd;
};
// Nothing (no root session), the identity, or the failure text.
using RolloutIdentity = std::variant<std::monostate, WrittenIdentity, std::string>;

// Only the first session_meta record names the rollout's session.
bool is_session_meta(const Json& record) { return json_string_or(record, "type") == "session_meta"; }

// Separates "no root session here", which lets the caller go on to other rollouts, from a failure,
// which stops it. `meta` points into `records`, so the identity is copied out before returning.
RolloutIdentity rollout_identity(const EvidenceRecords& records) {
  const Json* meta = nullptr;
  for (const auto& record : records) {
    if (is_session_meta(record)) {
      meta = &record;
      break;
    }
  }
  if (!meta) return std::monostate{};
  const Json* payload = json_member(*meta, "payload");
  if (!payload || !payload->is_object()) return std::string("Codex session_meta payload is malformed");
  // Comes before the id and cwd checks, so that a sub-agent's rollout lacking either is passed
  // over instead of failing the discovery.
  if (marks_non_root_session(*payload)) return std::monostate{};
  const Json* id = json_member(*payload, "id");
  if (!id || !id->is_string()) return std::string("Codex session_meta has no session id");
  const std::string session_id = id->get<std::string>();
  std::string error;
  if (!validate_provider_session_id(session_id, &error)) return error;
  if (!is_valid_uuid(session_id)) return std::string("Codex session_meta id must be a UUID");
  const Json* cwd = json_member(*payload, "cwd");
  if (!cwd || !cwd->is_string()) return std::string("Codex session_meta has no cwd");
  return WrittenIdentity{lower_ascii(session_id), cwd->get<std::string>()};
}

}  // namespace

CodexMetaResult parse_codex_session_meta(const std::string& path) {
  // What the rollout's bytes say, kept while the file is unchanged; its cwd
  // is made canonical on every call, since the folder may change meanwhile.
  static EvidenceMemo<RolloutIdentity> memo(kEvidenceMemoEntries);
  // is_session_meta is also the stop condition, so records are built only up to the first one it
  // accepts, which is the one rollout_identity picks.
  const RolloutIdentity identity = memo.derive(
      path, EvidenceWindow::kHead, "",
      [](const EvidenceRecords* records, const std::string& error) -> RolloutIdentity {
        return records ? rollout_identity(*records) : RolloutIdentity{error};
      },
      is_session_meta);
  if (auto* failure = std::get_if<std::string>(&identity)) return *failure;
  auto* found = std::get_if<WrittenIdentity>(&identity);
  if (!found) return std::monostate{};
  std::string error;
  auto canonical = canonical_directory(found->cwd, "Codex rollout cwd", &error);
  if (!canonical) return error;
  return CodexSessionMeta{found->session_id, *canonical};
}

DiscoveryResult discover_codex_session(const DiscoverAgentSessionRequest& request, int32_t process_group_id,
                                       const std::string& terminal_cwd, const std::string& history_root,
                                       const std::optional<std::string>& session_log) {
  std::string error;
  // 1. The rollouts the agent holds open.
  auto open = find_open_rollouts(process_group_id, history_root, &error);
  if (!open) return error;
  // One session id held open in two files makes two candidates, which is as ambiguous as two ids.
  std::set<std::pair<std::string, std::string>> candidates;
  for (const auto& path : *open) {
    auto meta = parse_codex_session_meta(path);
    if (auto* failure = std::get_if<std::string>(&meta)) return *failure;
    if (auto* found = std::get_if<CodexSessionMeta>(&meta); found && same_path(found->cwd, terminal_cwd)) {
      candidates.emplace(found->session_id, path);
    }
  }
  if (candidates.size() > 1) return std::string("the exact provider foreground owns multiple root rollout sessions");
  // A single open rollout settles the session, and the log is not read.
  if (candidates.size() == 1) return DiscoveredSession{candidates.begin()->first, candidates.begin()->second};

  // 2. The session start of the session log.
  if (!session_log) return std::monostate{};
  auto records = read_bounded_evidence(*session_log, &error);
  if (!records) return error;
  const Json* start = nullptr;
  for (const auto& record : *records) {
    if (json_string_or(record, "dir") != "meta" || json_string_or(record, "kind") != "session_start") continue;
    // A second session_start is refused even if it equals the first; no record is preferred by its
    // place in the log.
    if (start) return std::string("Codex lifecycle log has ambiguous session_start evidence");
    start = &record;
  }
  if (!start) return std::monostate{};
  // Terminal, launch and provider are optional here: an absent field passes, but one that is
  // present must match the request.
  if (auto terminal = first_string_field(*start, {"terminal_id", "terminalId"});
      terminal && *terminal != request.terminal_id) {
    return std::string("Codex session_start belongs to another terminal");
  }
  if (auto launch = first_string_field(*start, {"launch_id", "launchId"}); launch && *launch != request.launch_id) {
    return std::string("Codex session_start belongs to another launch");
  }
  // Only the record's side is lower-cased, so request.provider must already be in lower case to
  // match.
  if (auto provider = first_string_field(*start, {"provider"}); provider && lower_ascii(*provider) != request.provider) {
    return std::string("Codex session_start names another provider");
  }
  auto cwd = require_evidence_string(*start, {"cwd"}, &error);
  if (!cwd) return error;
  auto canonical_cwd = canonical_directory(*cwd, "Codex session_start cwd", &error);
  if (!canonical_cwd) return error;
  if (!same_path(*canonical_cwd, terminal_cwd)) return std::string("Codex session_start cwd does not match the terminal");
  auto session_id = first_string_field(*start, {"provider_session_id", "session_id", "thread_id"});
  auto rollout = first_string_field(*start, {"history_path", "rollout_path", "session_path"});
  // With neither field the log names no session, which is no failure. One without the other cannot
  // be cross-checked and is refused.
  if (!session_id && !rollout) return std::monostate{};
  if (!rollout) return std::string("Codex session_start named a provider session without a rollout");
  if (!session_id) return std::string("Codex session_start named a rollout without a provider session");
  if (!validate_provider_session_id(*session_id, &error)) return error;
  auto resolved = resolve_history_path(*rollout, history_root, "rolloutPath", &error);
  if (!resolved || !check_inside_history_root(*resolved, history_root, "rolloutPath", &error)) return error;
  // The log's claim is not taken as it stands: the rollout is parsed like an open one, and both
  // its id and cwd must agree.
  auto meta = parse_codex_session_meta(*resolved);
  if (auto* failure = std::get_if<std::string>(&meta)) return *failure;
  auto* found = std::get_if<CodexSessionMeta>(&meta);
  // An open rollout without a root session is skipped, but here the log named this one as the
  // session, so the same result is a failure.
  if (!found) return std::string("Codex rollout has no valid root session metadata");
  if (!equal_ignoring_ascii_case(found->session_id, *session_id) || !same_path(found->cwd, terminal_cwd)) {
    return std::string("Codex rollout does not match session_start identity");
  }
  // Returns the rollout's lower-cased id, not the log's spelling, so both sources give the same
  // form.
  return DiscoveredSession{found->session_id, *resolved};
}

}  // namespace qm::agent_session
