// Event numbering, retention and the provider session ids a run learns.
#include <gtest/gtest.h>

#include "agent_session/agent_registry.h"
#include "agent_session/chat_run.h"
#include "base/json_compact_text.h"
#include "wire/rpc.h"

namespace qm::agent_session {
namespace {

// Feeds records straight into ChatRun, without a daemon or a provider process, and looks at what
// comes out: the live event returned by the ingest call, the copy the run keeps, and pages copied
// from the buffer. add_record ingests one providerRecord for run id "r". Several tests compare two
// ways of producing the same output, JSON tree against written text, so a change to one of them
// has to be made in the other. The registry test places hand-made runs in the map and checks
// access by owner and removal by age.
ChatEvent add_record(ChatRun& run, Json record) {
  return ingest_provider_record(run, "r", kProviderRecord, std::move(record), std::nullopt, std::nullopt);
}

TEST(ChatRun, RetainsTenThousandEventsAndEightMebibytes) {
  ChatRun run;
  // 10001 events get the sequences 1 to 10001. The buffer keeps 10000, so number 1 is dropped, 2
  // is the oldest and 10002 comes next.
  for (int i = 0; i < 10001; ++i) add_record(run, Json{{"i", i}});
  EXPECT_EQ(run.events.size(), 10000u);
  EXPECT_EQ(oldest_chat_sequence(run), 2u);
  EXPECT_EQ(run.next_sequence, 10002u);

  // One event over the byte limit is returned for delivery but not kept.
  ChatRun big;
  add_record(big, Json{{"i", 1}});
  // The padding alone fills the byte limit, and the JSON around it takes the event over. The small
  // event before it is dropped as well.
  ChatEvent live = add_record(big, Json{{"pad", std::string(kMaxRetainedChatBytes, 'x')}});
  EXPECT_EQ(live.sequence, 2u);
  EXPECT_TRUE(big.events.empty());
  EXPECT_EQ(big.buffered_bytes, 0u);
  // An empty buffer reports the next sequence as its oldest. The event that was not kept still
  // used number 2, so this is 3.
  EXPECT_EQ(oldest_chat_sequence(big), 3u);
}

// Frames of events the buffer let go are written again for later events:
// never one that a delivered event or a page still holds.
TEST(ChatRun, AFrameIsWrittenAgainOnlyOnceNothingHoldsIt) {
  ChatRun run;
  ChatEvent held = add_record(run, Json{{"i", 0}});
  // A copy of the bytes, not of the pointer: if the frame were reused, both pointers would show
  // the same new text.
  const std::string held_frame = *held.frame;
  add_record(run, Json{{"i", 1}});
  // Events after sequence 1, so the page holds just the second one.
  const ChatEventsPage page = copy_chat_events(run, 1);
  const std::string page_text = chat_events_page_text(page);
  // With the two before, 10100 events go in. The run keeps 10000, so sequences 1 to 100 are
  // dropped, among them the held event and the one in the page.
  for (int i = 2; i < 10100; ++i) {
    const ChatEvent live = ingest_provider_record_text(run, "r", "{\"i\":" + std::to_string(i) + "}");
    // Compared with a freshly built frame, so bytes left from an earlier, longer frame would show.
    ASSERT_EQ(*live.frame, framed_rpc_message(kChatEventMethod, chat_event_to_json(live))) << i;
  }
  EXPECT_EQ(oldest_chat_sequence(run), 101u);
  EXPECT_EQ(*held.frame, held_frame);
  EXPECT_EQ(chat_events_page_text(page), page_text);
  EXPECT_EQ(chat_event_run_id(run.events.front()), "r");
}

TEST(ChatRun, LearnsTheProviderSessionIdOnce) {
  struct Case {
    const char* name;
    Json record;
    std::string expected;
  };
  // The longest id that is accepted; the table has 257 bytes next to it.
  const std::string id256(256, 'a');
  // An empty `expected` means that the record names no session. The thread id counts in a
  // "thread/started" message or in a response's result, not under another method. The "escaped"
  // case has a quote that the text forms must unescape to match the tree.
  const Case cases[] = {
      {"init", {{"type", "system"}, {"subtype", "init"}, {"session_id", "S1"}}, "S1"},
      {"init 256 bytes", {{"type", "system"}, {"subtype", "init"}, {"session_id", id256}}, id256},
      {"init 257 bytes", {{"type", "system"}, {"subtype", "init"}, {"session_id", std::string(257, 'a')}}, ""},
      {"init empty", {{"type", "system"}, {"subtype", "init"}, {"session_id", ""}}, ""},
      {"init not text", {{"type", "system"}, {"subtype", "init"}, {"session_id", 7}}, ""},
      {"other subtype", {{"type", "system"}, {"subtype", "x"}, {"session_id", "S1"}}, ""},
      {"thread started", {{"method", "thread/started"}, {"params", {{"thread", {{"id", "T1"}}}}}}, "T1"},
      {"response", {{"id", "1"}, {"result", {{"thread", {{"id", "T2"}}}}}}, "T2"},
      {"other method", {{"method", "turn/started"}, {"params", {{"thread", {{"id", "T3"}}}}}}, ""},
      {"escaped", {{"method", "thread/started"}, {"params", {{"thread", {{"id", "T\"4\u00e9"}}}}}}, "T\"4\u00e9"},
  };
  // The record as a tree, as its compact text, and as a text whose naming
  // members the caller read beforehand.
  auto add_text_read_before = [](ChatRun& run, const std::string& text) {
    // One slot for each name in kSessionNamingMembers, in the same order.
    std::optional<std::string_view> members[std::size(kSessionNamingMembers)];
    compact_json_members(text, kSessionNamingMembers, members);
    const std::optional<std::string> named = provider_session_id_named(members);
    // The view points into `named`, which has to live until the call returns.
    ingest_provider_record_text(run, "r", text, named ? std::optional<std::string_view>(*named) : std::nullopt);
  };
  for (const auto& c : cases) {
    // A run keeps the first id it learns, so each of the three ways needs a run of its own.
    ChatRun tree, text, read_before;
    add_record(tree, c.record);
    ingest_provider_record_text(text, "r", dump_json(c.record));
    add_text_read_before(read_before, dump_json(c.record));
    EXPECT_EQ(tree.provider_session_id, c.expected) << c.name;
    EXPECT_EQ(text.provider_session_id, c.expected) << c.name;
    EXPECT_EQ(read_before.provider_session_id, c.expected) << c.name;
  }
  ChatRun run;
  add_record(run, {{"type", "system"}, {"subtype", "init"}, {"session_id", "first"}});
  add_record(run, {{"type", "system"}, {"subtype", "init"}, {"session_id", "second"}});
  // The way with members read beforehand must not replace a known id either.
  add_text_read_before(run, R"({"session_id":"third","subtype":"init","type":"system"})");
  EXPECT_EQ(run.provider_session_id, "first");
}

TEST(ChatRun, JsonFormsLeaveAbsentMembersOut) {
  ChatRun run;
  ChatEvent diag = ingest_provider_record(run, "r", kDiagnostic, std::nullopt, "hello", std::nullopt);
  EXPECT_EQ(chat_event_to_json(diag), (Json{{"runId", "r"}, {"sequence", 1}, {"kind", "diagnostic"}, {"message", "hello"}}));

  ChatEventsPage before = copy_chat_events(run, 0);
  // While the run goes on, the page leaves exitCode out, but the summary has it as null.
  EXPECT_FALSE(chat_events_page_to_json(before).contains("exitCode"));
  EXPECT_TRUE(chat_run_summary_to_json("r", run)["exitCode"].is_null());

  ChatEvent done = record_chat_completion(run, "r", 3);
  EXPECT_EQ(chat_event_to_json(done), (Json{{"runId", "r"}, {"sequence", 2}, {"kind", "completed"}, {"exitCode", 3}}));
  // Asking after sequence 1 gives only the completion, yet oldestSequence still describes the
  // whole buffer and stays 1.
  Json page = chat_events_page_to_json(copy_chat_events(run, 1));
  EXPECT_EQ(page["exitCode"], 3);
  EXPECT_EQ(page["events"].size(), 1u);
  EXPECT_EQ(page["oldestSequence"], 1);
  EXPECT_EQ(page["nextSequence"], 3);
  EXPECT_TRUE(chat_events_page_to_json(copy_chat_events(run, 2))["events"].empty());
}

// The params written straight into a frame are the bytes the JSON form
// dumps to, for the delivered event and for the one the run keeps.
TEST(ChatRun, WrittenParamsMatchTheJsonForm) {
  struct Case {
    const char* name;
    std::string kind;
    std::optional<Json> record;
    std::optional<std::string> message;
    std::optional<int32_t> exit_code;
  };
  Json deep = 1;
  // Json::array is spelled out because braces around a single Json value may copy it instead of
  // nesting it.
  for (int i = 0; i < 600; ++i) deep = Json::array({deep});
  const Case cases[] = {
      {"deeper than a provider line may be", kProviderRecord, Json{{"d", deep}}, std::nullopt, std::nullopt},
      {"record", kProviderRecord,
       Json{{"method", "m"}, {"params", {{"z", 1.5}, {"a", {1, -2, nullptr, true}}, {"s", "q\"\\\n\x01\x7f"}}}},
       std::nullopt, std::nullopt},
      {"unicode", kProviderRecord, Json{{"t", "\xC3\xA9\xE2\x82\xAC"}, {"empty", Json::object()}}, std::nullopt,
       std::nullopt},
      {"diagnostic", kDiagnostic, std::nullopt, std::string("bad \"line\"\t\xC3\xA9"), std::nullopt},
      {"diagnostic, invalid UTF-8", kDiagnostic, std::nullopt, std::string("a\xFFb"), std::nullopt},
      {"completed", kCompleted, std::nullopt, std::nullopt, -1},
  };
  for (const auto& c : cases) {
    ChatRun run;
    // The run id contains quotes, so it too needs escaping in the written params.
    ChatEvent live = ingest_provider_record(run, "run \"1\"", c.kind, c.record, c.message, c.exit_code);
    const Json expected = chat_event_to_json(live);
    if (c.record) EXPECT_EQ(expected["record"], *c.record) << c.name;
    std::string written;
    append_chat_event_params(live, written);
    EXPECT_EQ(written, dump_json(expected)) << c.name;
    ASSERT_TRUE(live.frame) << c.name;
    EXPECT_EQ(*live.frame, framed_rpc_message(kChatEventMethod, expected)) << c.name;

    ASSERT_EQ(run.events.size(), 1u) << c.name;
    // The kept event is tested apart from the live one, since the two need not hold their content
    // in the same form.
    const ChatEvent& kept = run.events.front();
    EXPECT_EQ(chat_event_to_json(kept), expected) << c.name;
    // append_chat_event_params adds to the string, so the earlier text has to go first.
    written.clear();
    append_chat_event_params(kept, written);
    EXPECT_EQ(written, dump_json(expected)) << c.name;
    EXPECT_EQ(estimate_chat_event_size(kept), estimate_chat_event_size(live)) << c.name;

    record_chat_completion(run, "run \"1\"", 2);
    // With the completion the run has two events: 0 gives both, 1 gives the last and 2 gives none,
    // which covers the separators between events and the empty list.
    for (uint64_t since : {0, 1, 2}) {
      const ChatEventsPage page = copy_chat_events(run, since);
      EXPECT_EQ(chat_events_page_text(page), dump_json(chat_events_page_to_json(page))) << c.name << " " << since;
    }
  }
  ChatRun empty;
  const ChatEventsPage page = copy_chat_events(empty, 0);
  EXPECT_EQ(chat_events_page_text(page), dump_json(chat_events_page_to_json(page)));
}

TEST(ChatRegistry, ReplayListingAndReclaimRespectOwnersAndAge) {
  auto registry = new_agent_registry();
  auto mine = std::make_shared<ChatRun>();
  mine->owner_client_id = "me";
  auto theirs = std::make_shared<ChatRun>();
  theirs->owner_client_id = "other";
  registry->runs["b"] = mine;
  registry->runs["a"] = theirs;
  auto young = std::make_shared<ChatRun>();
  young->owner_client_id = "me";
  registry->runs["c"] = young;

  // An unknown id and a run of another client are different errors.
  EXPECT_EQ(read_chat_events(*registry, "me", "zz", 0).error, kRunNotFound);
  EXPECT_EQ(read_chat_events(*registry, "me", "a", 0).error, kRunOfAnotherClient);
  Json listed = list_chat_runs(*registry, "me");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["runId"], "b");
  EXPECT_TRUE(list_chat_runs(*registry, "nobody").empty());

  const auto now = std::chrono::steady_clock::now();
  record_chat_completion(*mine, "b", 0);
  // Set by hand after the completion is recorded, so that the age is exact against the `now`
  // passed to the reclaim below.
  mine->completed_at = now - std::chrono::seconds(86400);
  record_chat_completion(*young, "c", 0);
  young->completed_at = now - std::chrono::seconds(86399);
  // The limit is inclusive: a run completed exactly 86400 s ago is removed, and one a second
  // younger stays.
  EXPECT_EQ(reclaim_completed_runs(*registry, now), 1u);
  EXPECT_EQ(registry->runs.count("b"), 0u);
  EXPECT_EQ(registry->runs.count("c"), 1u);
  EXPECT_EQ(registry->runs.count("a"), 1u);  // never completed: never reclaimed
}

}  // namespace
}  // namespace qm::agent_session
