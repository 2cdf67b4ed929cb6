// The evidence readers, the path checks, rollout identities and the activity
// derived from the providers' files (and what is kept of them between calls),
// on small files written by each test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session/agent_activity.h"
#include "agent_session/codex_discovery.h"
#include "agent_session/evidence_memo.h"
#include "agent_session/provider_evidence.h"
#include "agent_session/session_binding.h"
#include "support/test_client.h"

namespace qm::agent_session {
namespace {

// Writes JSON-lines files into temporary folders and compares what the evidence code reads from
// them with exact records, states and error texts. Most tests build their text with lines() and
// store it with write(), while the parsing test passes strings directly. Tests of kept results
// call wait_settled first, since a result is kept only once its file has been left alone for a
// while. ActivityTest holds one binding, and its derive() rewrites the files that binding points
// to before asking for the state.
constexpr const char* kSession = "0199a8f2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";

// Expected paths are compared as text with resolved ones, so a symlink above the temporary folder
// would break the comparison without this step. A path that cannot be resolved comes back
// unchanged.
std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Creates missing parent folders, and truncates an existing file in place instead of replacing it.
// The test that restores a modification time depends on this, as the rewritten file is still the
// same one.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The last record gets its newline too; without it the reader would take that record for
// unfinished and ignore it.
std::string lines(const std::vector<Json>& records) {
  std::string text;
  for (const auto& r : records) text += r.dump() + "\n";
  return text;
}

TEST(ProviderEvidence, ParsesTerminatedRecordsAndRefusesBadOnes) {
  struct Case {
    std::string text;
    size_t records;
    std::string error;
  };
  // One bad terminated record discards the whole result, even the valid record before it. A
  // repeated key is refused at any depth shown here, but the same name at different levels is
  // fine, as in the accepted case with two keys named c. Nesting counts the outer object: 512
  // arrays inside it are refused, 510 are accepted.
  const std::vector<Case> cases = {
      {"{\"a\":1}\n \t\r\n{\"b\":2}\n{\"c\":", 2, ""},  // blank line skipped, unfinished record ignored
      {"", 0, ""},
      {"{\"a\":1}\n[1,2]\n", 0, "provider evidence record is not a JSON object"},
      {"{\"a\":1}\n{nope}\n", 0, "provider evidence contains a malformed terminated record"},
      {"{\"a\":1,\"a\":2}\n", 0, "provider evidence contains a malformed terminated record"},
      {"{\"a\":1}\n{\"b\":{\"c\":1,\"c\":2},\"c\":3}\n", 0, "provider evidence contains a malformed terminated record"},
      {"{\"a\":1}\n{\"b\":" + std::string(512, '[') + std::string(512, ']') + "}\n", 0,
       "provider evidence contains a malformed terminated record"},
      {"{\"a\":1}\n{\"b\":" + std::string(510, '[') + std::string(510, ']') + ",\"c\":[{\"c\":1}]}\n", 2, ""},
      {"{\"a\":1}\n{\"s\":\"\xff\"}\n", 0, "provider evidence contains a malformed terminated record"},
  };
  // Records after the one a reader stops building at are checked as strictly.
  auto first = [](const Json&) { return true; };
  for (const auto& c : cases) {
    // Each text is parsed twice, once without a stop function and once with one that stops at the
    // first record. The unary plus turns the lambda into a plain function pointer.
    for (EvidenceStop stop : {EvidenceStop{nullptr}, EvidenceStop{+first}}) {
      std::string error;
      auto records = parse_evidence_records(c.text, &error, stop);
      if (c.error.empty()) {
        ASSERT_TRUE(records) << c.text << ": " << error;
        // With the stop function a text of two records yields one, and an empty text still yields
        // none.
        EXPECT_EQ(records->size(), stop ? std::min<size_t>(c.records, 1) : c.records) << c.text;
      } else {
        EXPECT_FALSE(records) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
      }
    }
  }
}

TEST(ProviderEvidence, TailStartsAtTheFirstWholeLineAndBoundedReadsRefuseLargeLogs) {
  test::TempDir dir;
  // A first record that straddles the window's start, then small ones.
  const std::string big = "{\"pad\":\"" + std::string(kEvidenceReadLimit, 'x') + "\"}\n";
  const std::string tail = lines({{{"n", 1}}, {{"n", 2}}});
  write(dir.file("rollout.jsonl"), big + tail);
  std::string error;
  auto records = read_evidence_tail(dir.file("rollout.jsonl"), &error);
  ASSERT_TRUE(records) << error;
  // Two records, not three: the window opens in the middle of the padding line, and that partial
  // line is dropped instead of being reported as malformed.
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0]["n"], 1);

  // From the start the same file is cut at the limit: the padding record is
  // unfinished there and nothing is returned.
  records = read_evidence_records(dir.file("rollout.jsonl"), &error);
  ASSERT_TRUE(records) << error;
  EXPECT_TRUE(records->empty());

  // The file holds one line of spaces, which a parser would skip as blank, so the refusal can come
  // only from its size of 5 MiB and one byte.
  write(dir.file("log.jsonl"), std::string(5 * 1024 * 1024, ' ') + "\n");
  EXPECT_FALSE(read_bounded_evidence(dir.file("log.jsonl"), &error));
  EXPECT_EQ(error, "provider evidence exceeds the bounded read limit");

  ::symlink(dir.file("rollout.jsonl").c_str(), dir.file("link.jsonl").c_str());
  EXPECT_FALSE(read_evidence_tail(dir.file("link.jsonl"), &error));
  // Searching backwards from position 0 tests for a prefix; the system's own error text follows it
  // and is not compared.
  EXPECT_EQ(error.rfind("provider history could not be opened: ", 0), 0u) << error;
}

TEST(SessionPaths, IdsAndHistoryPathsAreCheckedAndMadeCanonical) {
  std::string error;
  EXPECT_TRUE(validate_provider_session_id("short-id", &error));
  // The explicit length of 3 keeps the zero byte inside the string; built from the literal alone,
  // it would end after the first letter and be a valid id.
  for (const std::string& bad : {std::string(600, 'a'), std::string("   "), std::string(""), std::string("a\0b", 3)}) {
    EXPECT_FALSE(validate_provider_session_id(bad, &error));
    EXPECT_EQ(error, "providerSessionId is invalid");
  }

  test::TempDir dir;
  const std::string root = canonical(dir.path()) + "/root";
  write(root + "/day/r.jsonl", "");
  ::symlink((root + "/day").c_str(), (root + "/alias").c_str());
  write(canonical(dir.path()) + "/outside/o.jsonl", "");
  struct Case {
    std::string path;
    bool with_root;
    std::string result;  // the canonical path, or the error
  };
  // An existing file is resolved through its links and needs no root. A file that does not exist
  // yet is accepted only with a root, with a parent folder that exists, and with a location inside
  // that root. A relative path is taken from the root, so day/new.jsonl ends up below it.
  const std::vector<Case> cases = {
      {root + "/alias/r.jsonl", false, root + "/day/r.jsonl"},
      {root + "/day/new.jsonl", true, root + "/day/new.jsonl"},
      {"day/new.jsonl", true, root + "/day/new.jsonl"},
      {root + "/day/new.jsonl", false, "historyPath does not exist and no historyRootPath was provided"},
      {canonical(dir.path()) + "/outside/new.jsonl", true, "historyPath is outside its provider history root"},
      {root + "/none/new.jsonl", true, "historyPath parent could not be resolved: No such file or directory (os error 2)"},
      {root + "/day", true, "historyPath is not a regular file"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_history_path(c.path, c.with_root ? std::optional<std::string>(root) : std::nullopt,
                                         "historyPath", &error);
    EXPECT_EQ(resolved ? *resolved : error, c.result) << c.path;
  }
  EXPECT_TRUE(path_is_inside(root + "/day", root));
  // The sibling folder's name begins with the root's full text, so a plain prefix comparison would
  // wrongly accept it; the match has to end at a path separator.
  EXPECT_FALSE(path_is_inside(root + "-other/day", root));
}

TEST(CodexSessionMeta, OnlyARootSessionWithAUuidGivesAnIdentity) {
  test::TempDir dir;
  const std::string cwd = canonical(dir.path());
  const std::string upper = "0199A8F2-1C3D-7E4F-8A9B-0C1D2E3F4A5B";
  struct Case {
    Json payload;
    std::string result;  // "none", the lower-cased id, or the error
  };
  // A sub-agent can show itself in three ways: a source string, a source object with a subagent
  // key, or a parent thread id. These give neither an identity nor an error, whereas a root
  // session with a missing or malformed field gives an error text. An upper-case id is returned in
  // lower case.
  const std::vector<Case> cases = {
      {{{"id", upper}, {"cwd", cwd}}, kSession},
      {{{"id", kSession}, {"cwd", cwd}, {"source", "SubAgent"}}, "none"},
      {{{"id", kSession}, {"cwd", cwd}, {"source", {{"subagent", {{"depth", 1}}}}}}, "none"},
      {{{"id", kSession}, {"cwd", cwd}, {"parent_thread_id", "x"}}, "none"},
      {{{"id", kSession}, {"cwd", cwd}, {"source", "cli"}}, kSession},
      {{{"id", "not-a-uuid"}, {"cwd", cwd}}, "Codex session_meta id must be a UUID"},
      {{{"cwd", cwd}}, "Codex session_meta has no session id"},
      {{{"id", kSession}}, "Codex session_meta has no cwd"},
      {"text", "Codex session_meta payload is malformed"},
  };
  for (const auto& c : cases) {
    // A record of another type comes first, so the reader has to look past it to find the session
    // metadata.
    write(dir.file("r.jsonl"), lines({{{"type", "other"}}, {{"type", "session_meta"}, {"payload", c.payload}}}));
    auto meta = parse_codex_session_meta(dir.file("r.jsonl"));
    // The result is a variant with three outcomes; they are folded into one string so that a
    // single column of the table can describe them.
    std::string got = std::holds_alternative<std::monostate>(meta) ? "none"
                      : std::holds_alternative<std::string>(meta) ? std::get<std::string>(meta)
                                                                  : std::get<CodexSessionMeta>(meta).session_id;
    EXPECT_EQ(got, c.result) << c.payload.dump();
  }
}

// Waits until the file has been left alone long enough for results derived
// from it to be kept.
void wait_settled(const std::string& path) {
  // A fatal assertion in a helper leaves only the helper. After a timeout the calling test is
  // marked as failed but still runs on.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto file = open_evidence(path, EvidenceWindow::kHead, nullptr);
        if (file && file->stamp && evidence_stamp_is_settled(*file->stamp)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      std::chrono::seconds(30)))
      << path;
}

TEST(EvidenceMemo, KeepsResultsOfSettledFilesOnlyAndNeverFailures) {
  test::TempDir dir;
  const std::string path = dir.file("r.jsonl");
  EvidenceMemo<size_t> memo(2);
  int derived = 0;
  // The counter rises only when the callback runs, so it tells a fresh derivation from a kept
  // result even though both return the same value. A failed read passes a null pointer for the
  // records.
  auto count = [&](const std::string& at) {
    return memo.derive(at, EvidenceWindow::kHead, "", [&](const EvidenceRecords* records, const std::string&) {
      ++derived;
      return records ? records->size() : size_t{0};
    });
  };
  write(path, lines({{{"a", 1}}}));
  EXPECT_EQ(count(path), 1u);
  EXPECT_EQ(count(path), 1u);
  EXPECT_EQ(derived, 2);  // just written: read every time
  wait_settled(path);
  EXPECT_EQ(count(path), 1u);
  EXPECT_EQ(count(path), 1u);
  // Of the two calls after settling, the first derives and is kept, raising the count from 2 to 3;
  // the second is answered from the memo.
  EXPECT_EQ(derived, 3);
  // A link where the file was: the safe open refuses it, every time.
  ASSERT_EQ(::rename(path.c_str(), dir.file("moved.jsonl").c_str()), 0);
  // The link leads to the very file whose result was kept, so neither that result nor the readable
  // target may hide the refusal.
  ASSERT_EQ(::symlink(dir.file("moved.jsonl").c_str(), path.c_str()), 0);
  std::string failure;
  for (int i = 0; i < 2; ++i) {
    memo.derive(path, EvidenceWindow::kHead, "", [&](const EvidenceRecords* records, const std::string& error) {
      ++derived;
      failure = records ? "read" : error;
      return size_t{0};
    });
  }
  // Both failing calls ran the callback, taking the count from 3 to 5, which shows that a failure
  // is not kept.
  EXPECT_EQ(derived, 5);
  EXPECT_EQ(failure.rfind("provider history could not be opened: ", 0), 0u) << failure;

  // A kept rollout identity still has its cwd checked on every call.
  const std::string folder = canonical(dir.path()) + "/gone";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  write(dir.file("meta.jsonl"), lines({{{"type", "session_meta"}, {"payload", {{"id", kSession}, {"cwd", folder}}}}}));
  wait_settled(dir.file("meta.jsonl"));
  // This call comes after the file has settled, so its identity can be kept for the next one.
  EXPECT_TRUE(std::holds_alternative<CodexSessionMeta>(parse_codex_session_meta(dir.file("meta.jsonl"))));
  // Removing the folder leaves the rollout file untouched, so its kept identity is still current
  // and the error below has to come from checking the folder again.
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  auto meta = parse_codex_session_meta(dir.file("meta.jsonl"));
  ASSERT_TRUE(std::holds_alternative<std::string>(meta));
  EXPECT_EQ(std::get<std::string>(meta), "Codex rollout cwd could not be resolved: No such file or directory (os error 2)");
}

// Fixture whose binding names one session, one working directory and one history file. The record
// builders fill in the same id and directory by default, so evidence matches the binding unless a
// case changes them on purpose. Tests set the provider themselves before deriving.
class ActivityTest : public ::testing::Test {
 protected:
  ActivityTest() : cwd_(canonical(dir_.path())) {
    binding_.provider_session_id = kSession;
    binding_.cwd = cwd_;
    binding_.history_path = cwd_ + "/history.jsonl";
  }
  Json codex_meta() const {
    return {{"type", "session_meta"}, {"payload", {{"id", kSession}, {"cwd", cwd_}}}};
  }
  // Without a time the record has no timestamp at all. The cases that weigh a rollout event
  // against an operation in the session log pass one.
  static Json event(const std::string& type, const std::string& time = "") {
    Json r = {{"type", "event_msg"}, {"payload", {{"type", type}}}};
    if (!time.empty()) r["timestamp"] = time;
    return r;
  }
  // Keys in extra replace the defaults, which lets a case put a foreign sessionId into an
  // otherwise matching record.
  Json claude(const std::string& type, const Json& extra = Json::object()) const {
    Json r = {{"type", type}, {"sessionId", kSession}, {"cwd", cwd_}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  // An empty argument gives a message without a stop reason, which is a different case from one
  // with an unknown reason. The result is meant to be merged into a record by claude().
  static Json assistant(const std::string& stop) {
    return {{"message", stop.empty() ? Json::object() : Json{{"stop_reason", stop}}}};
  }
  AgentActivity derive(const std::vector<Json>& history, const std::optional<std::vector<Json>>& log = std::nullopt) {
    write(binding_.history_path, lines(history));
    // The fixture is reused for a whole table, so the log path of an earlier case has to be
    // cleared; otherwise a case without a log would still read the old one.
    binding_.session_log_path.reset();
    if (log) {
      write(cwd_ + "/log.jsonl", lines(*log));
      binding_.session_log_path = cwd_ + "/log.jsonl";
    }
    return derive_agent_activity(binding_);
  }

  // Members are initialised in the order of declaration. The folder has to stay ahead of cwd_,
  // whose initialiser asks it for its path.
  test::TempDir dir_;
  std::string cwd_;
  SessionBinding binding_;
};

TEST_F(ActivityTest, CodexRolloutAndSessionLogGiveTheLaterState) {
  binding_.provider = "codex";
  const Json meta = codex_meta();
  Json other_meta = meta;
  other_meta["payload"]["id"] = "11111111-2222-4333-8444-555555555555";
  auto tui = [](const Json& payload, const std::string& ts) {
    return Json{{"dir", "from_tui"}, {"kind", "op"}, {"payload", payload}, {"ts", ts}};
  };
  const Json start = {{"dir", "meta"}, {"kind", "session_start"}, {"session_id", kSession}};
  const Json other_start = {{"dir", "meta"}, {"kind", "session_start"}, {"session_id", "other"}};
  struct Case {
    const char* name;
    std::vector<Json> rollout;
    std::optional<std::vector<Json>> log;
    std::string state;
    bool matches;
  };
  // With a session log, the later of the two sources decides. A turn completed at 10:00:00
  // followed by an operation at 10:00:03 is running, but with the operation at 09:59:58 it stays
  // idle. An operation is named by a string or by the key of a one-key object; an object with two
  // keys names none. Evidence of a different session gives unknown and no match.
  const std::vector<Case> cases = {
      {"meta only", {meta}, std::nullopt, "idle", true},
      {"started after complete", {meta, event("task_complete"), event("task_started")}, std::nullopt, "running", true},
      {"aborted last", {meta, event("task_started"), event("turn_aborted"), event("token_count")}, std::nullopt,
       "idle", true},
      {"approval", {meta, event("exec_approval_request")}, std::nullopt, "awaitingApproval", true},
      {"payload not an object", {meta, event("task_started"), {{"type", "event_msg"}, {"payload", 3}}},
       std::nullopt, "running", true},
      {"another session in the tail", {meta, other_meta}, std::nullopt, "unknown", false},
      {"no meta", {event("task_started")}, std::nullopt, "unknown", false},
      {"op after complete",
       {meta, event("task_complete", "2026-01-02T10:00:00.000Z")},
       std::vector<Json>{start, tui("UserTurn", "2026-01-02T10:00:03.000Z")}, "running", true},
      {"op before complete",
       {meta, event("task_complete", "2026-01-02T10:00:00.000Z")},
       std::vector<Json>{start, tui("UserTurn", "2026-01-02T09:59:58.000Z")}, "idle", true},
      {"op as a one-key object",
       {meta, event("task_complete", "2026-01-02T10:00:00.000Z")},
       std::vector<Json>{start, tui({{"ExecApproval", {{"id", 1}}}}, "2026-01-02T10:00:03.000Z")}, "running", true},
      {"two-key object is no op",
       {meta, event("task_complete", "2026-01-02T10:00:00.000Z")},
       std::vector<Json>{start, tui({{"ExecApproval", 1}, {"x", 2}}, "2026-01-02T10:00:03.000Z")}, "idle", true},
      {"ops before the bound session start are ignored", {meta, event("task_complete", "2026-01-02T10:00:00Z")},
       std::vector<Json>{other_start, tui("UserTurn", "2026-01-02T10:00:09Z"), start}, "idle", true},
      {"another session inside the bound one", {meta}, std::vector<Json>{start, other_start}, "unknown", false},
      {"shutdown op", {meta, event("task_started", "2026-01-02T10:00:00Z")},
       std::vector<Json>{start, tui("Shutdown", "2026-01-02T10:00:05Z")}, "stopped", true},
  };
  for (const auto& c : cases) {
    auto activity = derive(c.rollout, c.log);
    EXPECT_EQ(activity.state, c.state) << c.name;
    EXPECT_EQ(activity.evidence_matches, c.matches) << c.name;
  }
  // An unreadable session log leaves the state unknown but confirmed.
  write(binding_.history_path, lines({meta}));
  // Set directly because derive() would either clear the path or create the log. The rollout still
  // names the bound session, so the match holds although the state cannot be told.
  binding_.session_log_path = cwd_ + "/missing.jsonl";
  auto activity = derive_agent_activity(binding_);
  EXPECT_EQ(activity.state, "unknown");
  EXPECT_TRUE(activity.evidence_matches);
}

TEST_F(ActivityTest, ClaudeHookLogOutranksTheTranscript) {
  binding_.provider = "claude";
  // For this provider the history file carries the session id as its name.
  binding_.history_path = cwd_ + "/" + kSession + ".jsonl";
  const Json user = claude("user");
  auto hook = [](const std::string& event, const std::string& session = kSession) {
    return Json{{"hook_event_name", event}, {"session_id", session}};
  };
  struct Case {
    const char* name;
    std::vector<Json> transcript;
    std::optional<std::vector<Json>> log;
    std::string state;
    bool matches;
  };
  // The transcript in the hook cases holds just a user record, which alone means running;
  // awaitingApproval and idle can therefore only come from the log. A log without a start of the
  // bound session is set aside and the transcript's state stands, but a start without any id
  // breaks the match. Side chain records are skipped even when they name another session.
  const std::vector<Case> cases = {
      {"user prompt", {user}, std::nullopt, "running", true},
      {"end of turn", {user, claude("assistant", assistant("end_turn"))}, std::nullopt, "idle", true},
      {"tool use", {user, claude("assistant", assistant("tool_use"))}, std::nullopt, "running", true},
      {"no stop reason", {user, claude("assistant", assistant(""))}, std::nullopt, "running", true},
      {"stop reason outside the table", {user, claude("assistant", assistant("pause_turn"))}, std::nullopt,
       "unknown", true},
      {"side chain skipped",
       {user, claude("assistant", assistant("end_turn")),
        claude("user", {{"isSidechain", true}, {"sessionId", "someone-else"}})},
       std::nullopt, "idle", true},
      {"permission request", {user}, std::vector<Json>{hook("SessionStart"), hook("PermissionRequest")},
       "awaitingApproval", true},
      {"events of another session ignored", {user},
       std::vector<Json>{hook("SessionStart"), hook("Stop"), hook("UserPromptSubmit", "other")}, "idle", true},
      {"no session start of the bound session", {user}, std::vector<Json>{hook("Stop")}, "running", true},
      {"session start without id", {user}, std::vector<Json>{{{"hook_event_name", "SessionStart"}}}, "unknown",
       false},
  };
  for (const auto& c : cases) {
    auto activity = derive(c.transcript, c.log);
    EXPECT_EQ(activity.state, c.state) << c.name;
    EXPECT_EQ(activity.evidence_matches, c.matches) << c.name;
  }
}

TEST_F(ActivityTest, KeptStatesFollowEveryChangeOfTheirFiles) {
  binding_.provider = "codex";
  write(binding_.history_path, lines({codex_meta(), event("task_complete")}));
  // Without this wait nothing would be kept, and the checks below would pass without ever testing
  // a kept state.
  wait_settled(binding_.history_path);
  EXPECT_EQ(derive_agent_activity(binding_).state, "idle");
  EXPECT_EQ(derive_agent_activity(binding_).state, "idle");
  // A record appended.
  std::ofstream(binding_.history_path, std::ios::app) << event("task_started").dump() << "\n";
  EXPECT_EQ(derive_agent_activity(binding_).state, "running");
  // Rewritten in place to the same size, its modification time put back:
  // the change time still tells.
  wait_settled(binding_.history_path);
  // Derives once from the settled file, so that a running state is kept which the rewrite below
  // must not bring back.
  EXPECT_EQ(derive_agent_activity(binding_).state, "running");
  struct stat before{};
  ASSERT_EQ(::stat(binding_.history_path.c_str(), &before), 0);
  // The names task_started and turn_aborted both have 12 characters, so the new text has exactly
  // the length of the old one while its meaning changes from running to idle.
  write(binding_.history_path, lines({codex_meta(), event("task_complete"), event("turn_aborted")}));
  // Access time first, then modification time, as utimensat expects. The call cannot set the
  // change time, which moves forward instead.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, binding_.history_path.c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(::stat(binding_.history_path.c_str(), &after), 0);
  // Guards the premise of the test: if the sizes differed, the size alone would reveal the change
  // and the change time would go untested.
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(derive_agent_activity(binding_).state, "idle");
}

TEST_F(ActivityTest, TurnCompletionIsAnyFinishedTurnInTheTail) {
  AgentRegistry registry;
  binding_.owner_client_id = "app";
  binding_.terminal_id = "t";
  // Stores the binding again on every call, because the registry holds its own copy and the test
  // changes the provider and the path in between.
  auto detect = [&](const std::vector<Json>& history) {
    write(binding_.history_path, lines(history));
    registry.bindings["t"] = binding_;
    return detect_turn_completion(registry, "app", "t");
  };
  binding_.provider = "codex";
  // The newer turn that has started does not cancel the finished one, although the activity state
  // for the same records would be running.
  EXPECT_TRUE(detect({codex_meta(), event("task_complete"), event("task_started")}));
  EXPECT_FALSE(detect({codex_meta(), event("turn_aborted")}));
  EXPECT_FALSE(detect_turn_completion(registry, "other", "t"));

  binding_.provider = "claude";
  binding_.history_path = cwd_ + "/" + kSession + ".jsonl";
  // Running into the token limit counts as a finished turn as well, and the user record after it
  // does not undo that.
  EXPECT_TRUE(detect({claude("user"), claude("assistant", assistant("max_tokens")), claude("user")}));
  Json side = claude("assistant", assistant("end_turn"));
  // A finished turn on a side chain does not count, even though end_turn on the main chain would.
  side["isSidechain"] = true;
  EXPECT_FALSE(detect({claude("user"), side}));
}

}  // namespace
}  // namespace qm::agent_session
