/*
 * Derives an agent's state by replaying provider records in order, letting later records override
 * earlier ones. Each derivation first checks that the history file belongs to the bound session,
 * then folds in the optional session log; for Claude a live session record has the last word.
 * Evidence of another session gives "unknown" with evidence_matches false, while an unreadable
 * history gives "unknown" with it true. Turn completion repeats the identity check but looks for
 * one finishing record instead of a final state. Results per file are kept in function-local
 * static memos that all calls share.
 */
#include "agent_session/agent_activity.h"

#include <optional>
#include <string>

#include "agent_session/chat_run.h"
#include "agent_session/claude_discovery.h"
#include "agent_session/codex_discovery.h"
#include "agent_session/evidence_memo.h"
#include "agent_session/provider_evidence.h"
#include "agent_session/session_registration.h"

namespace qm::agent_session {

namespace {

constexpr const char* kUnknown = "unknown";

AgentActivity activity(std::string state, bool matches) { return AgentActivity{std::move(state), matches}; }
AgentActivity unconfirmed() { return activity(kUnknown, false); }

bool one_of(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (value == name) return true;
  }
  return false;
}

// A state and the time of the record that set it.
struct Stamped {
  std::string state;
  std::optional<std::string> time;
};

// What a derivation takes from one evidence file: whether it could be read,
// whether its records belong to another session than the bound one, and the
// state they leave (none when they set none).
template <typename State>
struct FileOutcome {
  bool readable = false;
  bool other_session = false;
  // Empty has two readings, so the two flags above must be checked before it is dereferenced.
  std::optional<State> state;
};

// `apply` over the records of the bound session's file, kept while the file
// is unchanged; `apply` sets `other_session` or returns the state.
template <typename State, typename Apply>
FileOutcome<State> outcome_of(EvidenceMemo<FileOutcome<State>>& memo, const std::string& path, EvidenceWindow window,
                              const std::string& session_id, Apply apply) {
  return memo.derive(path, window, session_id, [&](const EvidenceRecords* records, const std::string&) {
    FileOutcome<State> out;
    // Null records mean the file could not be read. The default outcome keeps readable false,
    // which callers treat differently from a readable file without state records.
    if (!records) return out;
    out.readable = true;
    out.state = apply(*records, session_id, out.other_session);
    return out;
  });
}

// The rollout's state after its records, or nothing when a session_meta of
// another session ends the derivation.
std::optional<Stamped> apply_rollout(const EvidenceRecords& records, const std::string& session_id) {
  // A readable rollout without any state record counts as idle with no time, so nullopt is left to
  // mean only a foreign session.
  Stamped out{"idle", std::nullopt};
  for (const auto& record : records) {
    const std::string type = json_string_or(record, "type");
    const Json* payload = json_member(record, "payload");
    std::optional<std::string> next;
    if (type == "session_meta") {
      auto id = payload && payload->is_object() ? nested_string(record, "payload", "id") : std::nullopt;
      // A session_meta without an id is treated like one of another session, since it cannot be
      // tied to the binding.
      if (!id || !equal_ignoring_ascii_case(*id, session_id)) return std::nullopt;
      next = "idle";
    } else if (payload && payload->is_object()) {
      const std::string kind = json_string_or(*payload, "type");
      // The start kinds count only inside an event_msg record; the kinds below are accepted under
      // any record type other than session_meta.
      if (type == "event_msg" && one_of(kind, {"task_started", "turn_started"})) {
        next = "running";
      } else if (one_of(kind, {"exec_approval_request", "apply_patch_approval_request", "permissions_request",
                               "request_approval"})) {
        next = "awaitingApproval";
      } else if (one_of(kind, {"request_user_input", "elicitation_request"})) {
        next = "awaitingInput";
      } else if (one_of(kind, {"task_complete", "turn_complete", "turn_aborted", "turn_cancelled"})) {
        next = "idle";
      } else if (one_of(kind, {"shutdown_complete", "session_end"})) {
        next = "stopped";
      } else if (one_of(kind, {"error", "stream_error"})) {
        next = "failed";
      }
    }
    // Records that set no state leave both the state and its time alone, so the time stays that of
    // the last state change and not of the last record.
    if (!next) continue;
    out.state = *next;
    // The time is replaced even when this record has none, so a state is never paired with an
    // older record's time.
    out.time = first_string_field(record, {"timestamp"});
    if (!out.time && payload && payload->is_object()) out.time = first_string_field(*payload, {"timestamp"});
  }
  return out;
}

// The op a TUI record names: its payload text, or the one key of its payload.
std::optional<std::string> tui_op(const Json& record) {
  const Json* payload = json_member(record, "payload");
  if (!payload) return std::nullopt;
  if (payload->is_string()) return payload->get<std::string>();
  // An op with arguments is an object with a single key, so {"UserTurn": {...}} gives "UserTurn".
  // An object with more keys names no op.
  if (payload->is_object() && payload->size() == 1) return payload->begin().key();
  return std::nullopt;
}

// The session log's TUI state (nothing when none was set); `conflict` when
// another session started inside the bound one.
std::optional<Stamped> apply_session_log(const EvidenceRecords& records, const std::string& session_id,
                                         bool& conflict) {
  std::optional<Stamped> out;
  bool inside = false;
  for (const auto& record : records) {
    const std::string dir = json_string_or(record, "dir");
    const std::string kind = json_string_or(record, "kind");
    std::optional<std::string> next;
    if (dir == "meta" && kind == "session_start") {
      auto id = first_string_field(record, {"session_id", "provider_session_id", "thread_id"});
      // A start without an id is taken as the bound session's; only an id that differs can cause a
      // conflict.
      if (!id || equal_ignoring_ascii_case(*id, session_id)) {
        inside = true;
        next = "idle";
      } else if (inside) {
        // A foreign session that started before the bound one is skipped, but one that starts
        // afterwards makes the later records ambiguous, so the whole log is given up.
        conflict = true;
        return std::nullopt;
      }
    } else if (!inside) {
      // Until the bound session has started, records belong to some earlier session and must not
      // set the state.
      continue;
    } else if (dir == "meta" && kind == "session_end") {
      next = "stopped";
    } else if (dir == "from_tui" && kind == "op") {
      auto op = tui_op(record);
      // Answers to approvals and questions are in this list as well as new turns: once the user
      // has replied, the agent is no longer waiting.
      if (op && one_of(*op, {"Interrupt", "RunUserShellCommand", "UserTurn", "ExecApproval", "PatchApproval",
                             "ResolveElicitation", "UserInputAnswer", "RequestPermissionsResponse", "Compact",
                             "ThreadRollback", "Review", "ApproveGuardianDeniedAction"})) {
        next = "running";
      } else if (op && *op == "Shutdown") {
        next = "stopped";
      }
    }
    if (!next) continue;
    out = Stamped{*next, first_string_field(record, {"ts", "timestamp"})};
  }
  return out;
}

// The history's identity matches the binding (the first step of both
// derivations, repeated for turn completion).
bool history_identity_matches(const SessionBinding& binding) {
  // Both the session id and the working folder must agree. get_if gives null when the parse
  // returned its other alternative, so a failed parse counts as no match.
  if (binding.provider == "claude") {
    auto identity = read_claude_transcript_identity(binding.history_path);
    auto* found = std::get_if<ClaudeTranscriptIdentity>(&identity);
    return found && equal_ignoring_ascii_case(found->session_id, binding.provider_session_id) &&
           same_path(found->cwd, binding.cwd);
  }
  auto meta = parse_codex_session_meta(binding.history_path);
  auto* found = std::get_if<CodexSessionMeta>(&meta);
  return found && equal_ignoring_ascii_case(found->session_id, binding.provider_session_id) &&
         same_path(found->cwd, binding.cwd);
}

AgentActivity derive_codex_activity(const SessionBinding& binding) {
  if (!history_identity_matches(binding)) return unconfirmed();
  static EvidenceMemo<FileOutcome<Stamped>> rollouts(kEvidenceMemoEntries);
  const auto rollout = outcome_of(rollouts, binding.history_path, EvidenceWindow::kTail, binding.provider_session_id,
                                  [](const EvidenceRecords& records, const std::string& id, bool& other) {
                                    auto state = apply_rollout(records, id);
                                    // apply_rollout returns nothing only for a foreign session, so
                                    // that is turned into the flag here. This is why rollout.state
                                    // can be dereferenced once readable and other_session have
                                    // been checked.
                                    other = !state;
                                    return state;
                                  });
  if (!rollout.readable) return activity(kUnknown, true);
  if (rollout.other_session) return unconfirmed();
  const Stamped& history = *rollout.state;
  // Without a session log the rollout alone decides.
  if (!binding.session_log_path) return activity(history.state, true);
  static EvidenceMemo<FileOutcome<Stamped>> logs(kEvidenceMemoEntries);
  const auto log = outcome_of(logs, *binding.session_log_path, EvidenceWindow::kBounded, binding.provider_session_id,
                              apply_session_log);
  // A log that is named but cannot be read gives "unknown" instead of falling back to the rollout,
  // unlike a readable log without any state, which does fall back below.
  if (!log.readable) return activity(kUnknown, true);
  if (log.other_session) return unconfirmed();
  if (!log.state) return activity(history.state, true);
  const Stamped& tui = *log.state;
  // Without a log time the two sources cannot be ordered. An idle log then yields to the rollout,
  // which may show a running turn, while any other log state is more specific and wins.
  if (!tui.time) return activity(tui.state == "idle" ? history.state : tui.state, true);
  // Times are compared as text, which follows real order only while both use the same layout:
  // 10:00:05 in the rollout beats 10:00:03 in the log. Equal times, or a rollout without one,
  // leave the log's state in force.
  if (history.time && *history.time > *tui.time) return activity(history.state, true);
  return activity(tui.state, true);
}

// The transcript's state; nothing when a record of another session (or of
// none) ends the derivation.
std::optional<std::string> apply_transcript(const EvidenceRecords& records, const std::string& session_id,
                                            bool& other_session) {
  // Unlike the rollout, a transcript without any relevant record stays "unknown" rather than idle.
  std::string state = kUnknown;
  for (const auto& record : records) {
    const Json* side = json_member(record, "isSidechain");
    // Sidechain records are skipped before the id check, so they can neither change the state nor
    // end the derivation.
    if (side && side->is_boolean() && side->get<bool>()) continue;
    const std::string type = json_string_or(record, "type");
    if (!one_of(type, {"user", "assistant", "error"})) continue;
    auto id = first_string_field(record, {"sessionId", "session_id"});
    if (!id || !equal_ignoring_ascii_case(*id, session_id)) {
      other_session = true;
      return std::nullopt;
    }
    if (type == "user") {
      state = "running";
    } else if (type == "error") {
      state = "failed";
    } else {
      auto stop = nested_string(record, "message", "stop_reason");
      // An assistant record without a stop reason, or one stopping for a tool call, means the turn
      // goes on. So user, assistant with tool_use, user, assistant with end_turn goes running,
      // running, running, idle.
      if (!stop || *stop == "tool_use") {
        state = "running";
      } else if (one_of(*stop, {"end_turn", "stop_sequence", "max_tokens"})) {
        state = "idle";
      } else {
        // An unlisted stop reason resets the state to "unknown" instead of keeping the earlier
        // one.
        state = kUnknown;
      }
    }
  }
  return state;
}

// The hook log's state once the bound session started in it; `conflict` as
// for the Codex session log.
std::optional<std::string> apply_hook_log(const EvidenceRecords& records, const std::string& session_id,
                                          bool& conflict) {
  std::optional<std::string> state;
  bool inside = false;
  for (const auto& record : records) {
    auto name = first_string_field(record, {"hook_event_name", "hookEventName", "event_type"});
    if (!name) continue;
    // Lowering the name lets "PreToolUse" and "pretooluse" match the same entry below.
    const std::string event = lower_ascii(*name);
    auto id = first_string_field(record, {"session_id", "sessionId", "provider_session_id"});
    if (event == "sessionstart") {
      // Here a start without an id is a conflict, even before the bound session was seen, whereas
      // the Codex log accepts it as the bound session.
      if (!id) {
        conflict = true;
        return std::nullopt;
      }
      if (equal_ignoring_ascii_case(*id, session_id)) {
        inside = true;
        // A repeated start of the same session is no conflict; it sets the state back to idle.
        state = "idle";
      } else if (inside) {
        conflict = true;
        return std::nullopt;
      }
      continue;
    }
    // Once inside, an event without an id is credited to the bound session, and one with a foreign
    // id is skipped without counting as a conflict.
    if (!inside || (id && !equal_ignoring_ascii_case(*id, session_id))) continue;
    if (event == "stop") {
      state = "idle";
    } else if (event == "sessionend") {
      state = "stopped";
    } else if (one_of(event, {"userpromptsubmit", "pretooluse", "posttooluse", "posttoolusefailure",
                              "permissiondenied"})) {
      state = "running";
    } else if (event == "permissionrequest") {
      state = "awaitingApproval";
    } else if (one_of(event, {"askuserquestion", "elicitation"})) {
      state = "awaitingInput";
    } else if (one_of(event, {"stopfailure", "error"})) {
      state = "failed";
    }
  }
  return state;
}

// An unlisted or missing status gives nullopt, so the caller keeps the state from the files.
// Waiting for an unlisted reason, or for none, counts as awaiting input.
std::optional<std::string> live_session_state(const Json& live) {
  const std::string status = json_string_or(live, "status");
  if (status == "idle") return "idle";
  if (status == "busy" || status == "shell") return "running";
  if (status == "waiting") {
    auto waiting_for = first_string_field(live, {"waitingFor"});
    if (waiting_for &&
        one_of(*waiting_for, {"permission prompt", "sandbox request", "worker request", "goal proposal"})) {
      return "awaitingApproval";
    }
    return "awaitingInput";
  }
  return std::nullopt;
}

// Sources are applied from weakest to strongest: transcript, hook log, live record. A transcript
// showing "running", a hook log ending in a stop and a live status of "waiting" thus give an
// awaiting state.
AgentActivity derive_claude_activity(const SessionBinding& binding) {
  if (!history_identity_matches(binding)) return unconfirmed();
  static EvidenceMemo<FileOutcome<std::string>> transcripts(kEvidenceMemoEntries);
  const auto transcript = outcome_of(transcripts, binding.history_path, EvidenceWindow::kTail,
                                     binding.provider_session_id, apply_transcript);
  // Returning here means that neither the hook log nor the live record can stand in for an
  // unreadable transcript.
  if (!transcript.readable) return activity(kUnknown, true);
  if (transcript.other_session) return unconfirmed();
  AgentActivity result = activity(*transcript.state, true);
  if (binding.session_log_path) {
    static EvidenceMemo<FileOutcome<std::string>> hooks(kEvidenceMemoEntries);
    const auto hook = outcome_of(hooks, *binding.session_log_path, EvidenceWindow::kBounded,
                                 binding.provider_session_id, apply_hook_log);
    // Only a conflict discards the transcript's result; an unreadable hook log, or one where the
    // bound session never started, leaves it in place.
    if (hook.other_session) return unconfirmed();
    if (hook.state) result = activity(*hook.state, true);
  }
  if (binding.history_root_path) {
    // The lookup takes a process description, so one is rebuilt from what the binding recorded
    // about its terminal.
    terminal::ForegroundProcess process;
    process.terminal_id = binding.terminal_id;
    process.cwd = binding.cwd;
    process.process_id = binding.terminal_process_id;
    process.process_group_id = binding.terminal_process_group_id;
    process.process_name = binding.terminal_process_name;
    process.start_marker = binding.terminal_process_start_marker;
    process.detected_provider = "claude";
    if (auto live = read_claude_live_session(process, binding.cwd, *binding.history_root_path)) {
      auto id = first_string_field(*live, {"sessionId"});
      // A live record with a missing or different session id overrules the matching files, since
      // the process then cannot be confirmed as running the bound session.
      if (!id || !equal_ignoring_ascii_case(*id, binding.provider_session_id)) return unconfirmed();
      if (auto state = live_session_state(*live)) return activity(*state, true);
    }
  }
  return result;
}

// Applies stricter tests than the state derivations: an aborted or cancelled Codex turn becomes
// idle there but does not count as finished here. For Claude, foreign and sidechain records are
// passed over rather than ending the search.
bool completes_turn(const SessionBinding& binding, const Json& record) {
  const std::string type = json_string_or(record, "type");
  if (binding.provider != "claude") {
    if (type != "event_msg") return false;
    auto kind = nested_string(record, "payload", "type");
    return kind && (*kind == "task_complete" || *kind == "turn_complete");
  }
  if (type != "assistant") return false;
  const Json* side = json_member(record, "isSidechain");
  if (side && side->is_boolean() && side->get<bool>()) return false;
  auto id = first_string_field(record, {"sessionId", "session_id"});
  if (!id || !equal_ignoring_ascii_case(*id, binding.provider_session_id)) return false;
  auto stop = nested_string(record, "message", "stop_reason");
  return stop && one_of(*stop, {"end_turn", "stop_sequence", "max_tokens"});
}

}  // namespace

// Any provider other than "claude" is handled by the Codex rules, here as in the identity check
// and completes_turn.
AgentActivity derive_agent_activity(const SessionBinding& binding) {
  return binding.provider == "claude" ? derive_claude_activity(binding) : derive_codex_activity(binding);
}

// The binding is a pointer obtained through the registry and is used until the end of the call, so
// the caller's chat lock must be held throughout.
bool detect_turn_completion(AgentRegistry& registry, const std::string& client_id, const std::string& terminal_id) {
  SessionBinding* binding = find_terminal_binding(registry, client_id, terminal_id, nullptr);
  if (!binding || !history_identity_matches(*binding)) return false;
  static EvidenceMemo<bool> completions(kEvidenceMemoEntries);
  return completions.derive(binding->history_path, EvidenceWindow::kTail,
                            binding->provider + '\n' + binding->provider_session_id,
                            [&](const EvidenceRecords* records, const std::string&) {
                              if (!records) return false;
                              for (const auto& record : *records) {
                                // One finishing record anywhere in the window is enough, so the
                                // result stays true even when a newer turn is already running
                                // after it.
                                if (completes_turn(*binding, record)) return true;
                              }
                              return false;
                            });
}

}  // namespace qm::agent_session
