// Shared app servers and their multiplexer, against the stand-in.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session/app_server_fixture.h"

namespace qm::test {
namespace {

using agent_session::app_server::IdleReaperTiming;
using agent_session::app_server::set_idle_reaper_timing;

// These tests check how several Chats share one process, by comparing the events each run was
// given with the lines the process logged. A server can be shared only once its capability is
// known, which takes an answered initialize, so most sharing tests initialize the first Chat
// before they start the second. An answered request also serves as a barrier: what was written
// earlier has been read by then, and the log needs no polling. Where nothing answers, the tests
// poll instead. The last two tests start no process: one checks an argument list, the other feeds
// the multiplexer from a pipe.
class SharedAppServers : public ::testing::Test {
 protected:
  // The timing is set through a free function, not on a registry, so a value from one test would
  // carry over into the next. It is put back on both sides.
  void SetUp() override { set_idle_reaper_timing(IdleReaperTiming{}); }
  void TearDown() override { set_idle_reaper_timing(IdleReaperTiming{}); }
  // Two initialized Chats on one capable server.
  std::pair<std::string, std::string> two_chats_on_one_server() {
    // The order matters: with both started before either initialize, each Chat would get a process
    // of its own and the pid check would fail.
    const std::string a = chats.start_shared({"--capability"});
    const int pid = chats.initialize(a);
    const std::string b = chats.start_shared({"--capability"});
    EXPECT_EQ(chats.initialize(b), pid);
    return {a, b};
  }
  AppServerChats chats;
};

const std::vector<std::string> kCapable = {"--capability"};

bool is_kind(const Json& e, const char* kind) { return e["kind"] == kind; }
bool is_method(const Json& e, const std::string& method) {
  return e.contains("record") && e["record"].value("method", "") == method;
}
// Keeps the order of arrival, so tests can compare whole lists and notice an extra or misplaced
// message.
std::vector<Json> diagnostics(const std::vector<Json>& events) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (is_kind(e, "diagnostic")) out.push_back(e["message"]);
  }
  return out;
}

TEST_F(SharedAppServers, ChatsShareAProcessOnlyUnderTheSameIdentityKey) {
  // This server is started with s1 and initialized before the cases run, so each case meets a
  // server whose capability is known.
  const std::string first = chats.start_shared(kCapable, {{"QUILLMORET_SESSION_ID", "s1"}});
  const int pid = chats.initialize(first);
  ASSERT_GT(pid, 0);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string client;
    bool shares;
  };
  // The value of an identity variable is not part of the key, but the set of identity names is, as
  // are PATH and the client: s2 in place of s1 shares, while adding QUILLMORET_WORKSPACE_ID does
  // not.
  const Case cases[] = {
      {"other identity value", {{"QUILLMORET_SESSION_ID", "s2"}}, "c1", true},
      {"other PATH", {{"QUILLMORET_SESSION_ID", "s3"}, {"PATH", "/usr/bin:/bin"}}, "c1", false},
      {"other client", {{"QUILLMORET_SESSION_ID", "s4"}}, "c2", false},
      {"other identity names", {{"QUILLMORET_SESSION_ID", "s5"}, {"QUILLMORET_WORKSPACE_ID", "w"}}, "c1", false},
  };
  std::string sharing;
  for (const auto& c : cases) {
    const std::string run = chats.start_shared(kCapable, c.env, c.client);
    EXPECT_EQ(chats.pid_of(run) == pid, c.shares) << c.name;
    if (c.shares) sharing = run;
  }

  // Each Chat's turn/start carries its own identity variables over the ones
  // it named itself; other members stay.
  chats.call(sharing, 5, "turn/start",
             {{"threadId", "t"}, {"commandEnvironment", {{"QUILLMORET_SESSION_ID", "stale"}, {"KEEP", "1"}}}});
  auto starts = chats.received("turn/start");
  ASSERT_EQ(starts.size(), 1u);
  // The process was started with s1, but this Chat with s2, so "stale" becomes s2 and KEEP
  // survives.
  EXPECT_EQ(starts[0]["params"]["commandEnvironment"], (Json{{"KEEP", "1"}, {"QUILLMORET_SESSION_ID", "s2"}}));
  // The id on the wire is the run id, a colon and the Chat's own id, here 5. That keeps equal ids
  // of different Chats apart.
  EXPECT_EQ(starts[0]["id"], sharing + ":5");
}

TEST_F(SharedAppServers, AChatArrivingBeforeTheCapabilityGetsItsOwnProcess) {
  // Neither Chat has initialized when the second starts, so nothing yet shows that the first
  // process can be shared.
  const std::string first = chats.start_shared(kCapable);
  const std::string second = chats.start_shared(kCapable);
  EXPECT_NE(chats.pid_of(first), chats.pid_of(second));
  std::lock_guard<std::mutex> chat(chats.registry().lock);
  // Both servers have the same key, so the map holds one entry with two servers in its list.
  ASSERT_EQ(chats.registry().app_servers.size(), 1u);
  EXPECT_EQ(chats.registry().app_servers.begin()->second.size(), 2u);
  EXPECT_EQ(agent_session::app_server::count_running_app_servers(chats.registry()), 2u);
}

TEST_F(SharedAppServers, TheDaemonInitializesOnceForEveryChat) {
  // This server runs without the capability flag, although the run has an identity variable. The
  // turn/start check below depends on both.
  const std::string run = chats.start_shared({}, {{"QUILLMORET_SESSION_ID", "s"}});
  // Two initializes in one write: the second waits for the first.
  ASSERT_EQ(chats.write(run, R"({"id":1,"method":"initialize","params":{}})" "\n"
                             R"({"method":"initialized"})" "\n"
                             R"({"id":"two","method":"initialize","params":{}})" "\n"),
            std::nullopt);
  auto events = chats.until(run, [](const Json& e) { return has_record_id(e, "two"); });
  ASSERT_TRUE(has_record_id(events.back(), "two"));
  EXPECT_TRUE(chats.call(run, 3, "initialize").contains("result"));
  // A round trip whose answer shows that the earlier lines have been read, so the counts below are
  // final.
  chats.pid_of(run);
  auto initializes = chats.received("initialize");
  // The Chat sent three initializes and the process saw one, under the daemon's id. The other
  // answers come from that one result.
  ASSERT_EQ(initializes.size(), 1u);
  EXPECT_EQ(initializes[0]["id"], "quillmoret-daemon:initialize");
  EXPECT_EQ(chats.received("initialized"), (std::vector<Json>{Json{{"method", "initialized"}}}));
  // Without the capability a turn/start goes out as the Chat wrote it.
  const Json turn = {{"threadId", "t"}, {"commandEnvironment", {{"A", "1"}}}};
  chats.call(run, 4, "turn/start", turn);
  // The run's session id "s" is not merged in: the environment is still just A.
  EXPECT_EQ(chats.received("turn/start").at(0)["params"], turn);

  // An error answer starts over at the next initialize.
  const std::string other = chats.start_shared({"--initialize-error-first"});
  Json refused = chats.call(other, 1, "initialize");
  EXPECT_EQ(refused["error"]["message"], "not ready yet");
  // The refusal comes back under the Chat's own id, not the daemon's.
  EXPECT_EQ(refused["id"], 1);
  EXPECT_TRUE(chats.call(other, 2, "initialize").contains("result"));
  // A notification has no answer to wait for, so the log is polled. It is shared by both servers,
  // and each contributes one.
  EXPECT_TRUE(eventually([&] { return chats.received("initialized").size() == 2; }));
  // One from the first server, plus the refused and the repeated one from the second.
  EXPECT_EQ(chats.received("initialize").size(), 3u);
}

TEST_F(SharedAppServers, ChatRequestIdsAreRewrittenAndRestored) {
  const auto [a, b] = two_chats_on_one_server();
  // Both Chats use id 1 on the same process, and each must get back its own answer with the number
  // restored.
  EXPECT_EQ(chats.call(a, 1, "x/echo")["id"], 1);
  EXPECT_EQ(chats.call(b, 1, "x/echo")["id"], 1);
  EXPECT_EQ(chats.call(b, Json{{"id", "s"}, {"method", "x/echo"}})["id"], "s");
  // A cancel names another request by id, so that id needs the same rewriting or the server could
  // not match it. No request 5 or "r" was sent, so the rewriting does not depend on a known
  // request.
  chats.call(a, 2, "thread/sample/cancel", {{"requestId", 5}});
  chats.call(b, 2, "userVerification/cancel", {{"requestId", "r"}});

  std::vector<Json> ids;
  for (const auto& m : chats.received("x/echo")) ids.push_back(m["id"]);
  // The id is embedded as JSON text, so a string keeps its quotes: 1 becomes `:1` and "s" becomes
  // `:"s"`. A number and a string with the same digits stay distinct.
  EXPECT_EQ(ids, (std::vector<Json>{a + ":1", b + ":1", b + ":\"s\""}));
  EXPECT_EQ(chats.received("thread/sample/cancel")[0]["params"]["requestId"], a + ":5");
  EXPECT_EQ(chats.received("userVerification/cancel")[0]["params"]["requestId"], b + ":\"r\"");
}

TEST_F(SharedAppServers, NotificationsOfAnUnownedThreadWaitForTheChatThatTakesIt) {
  const std::string run = chats.start_shared(kCapable);
  chats.initialize(run);
  std::vector<std::string> lines;
  // Thread T has no owner yet. These 256 notifications fill the queue exactly, and the
  // thread/started from the resume then overflows it by one.
  for (int i = 0; i < 256; ++i) lines.push_back(Json{{"method", "item/n"}, {"params", {{"threadId", "T"}, {"n", i}}}}.dump());
  chats.call(run, 1, "fixture/emit", {{"lines", lines}});
  for (const auto& e : chats.events(run)) EXPECT_FALSE(is_method(e, "item/n"));

  // Marks where the replay begins, so events from initialize and emit are not counted.
  const size_t before = chats.events(run).size();
  Json resumed = chats.call(run, 2, "thread/resume", {{"threadId", "T"}});
  EXPECT_EQ(resumed["result"]["thread"]["id"], "T");
  auto events = chats.events(run);
  std::vector<Json> replayed(events.begin() + static_cast<long>(before), events.end());
  // thread/started was the 257th: the oldest was pushed out. Then the answer.
  ASSERT_EQ(replayed.size(), 257u);
  EXPECT_EQ(replayed[0]["record"]["params"]["n"], 1);
  EXPECT_EQ(replayed[254]["record"]["params"]["n"], 255);
  EXPECT_TRUE(is_method(replayed[255], "thread/started"));
  // The registry's lock is taken before the run's own lock. Code that needs both must keep this
  // order, since the reverse could deadlock.
  std::lock_guard<std::mutex> chat(chats.registry().lock);
  std::lock_guard<std::mutex> guard(chats.registry().runs[run]->lock);
  EXPECT_EQ(chats.registry().runs[run]->provider_session_id, "T");
}

TEST_F(SharedAppServers, LinesThatAreNotMessagesBecomeDiagnosticsOfEveryChat) {
  const auto [a, b] = two_chats_on_one_server();
  // 600 nested arrays are more than the parser accepts, so this line comes back as its own text.
  // `[1,2]` does parse and gets the fixed message about non-objects.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  chats.call(a, 1, "fixture/emit", {{"lines", {"not json", "[1,2]", deep, R"({"method":"broadcast"})"}}});
  chats.call(a, 3, "fixture/emit-bytes", {{"hex", "20636166c3207e20"}});  // " caf\xc3 ~ "
  chats.call(a, 2, "fixture/stderr", {{"lines", {"  on stderr  "}}});
  for (const auto& run : {a, b}) {
    // The emitting call waited for A's answer only, and stderr is a separate stream, so each Chat
    // waits for the stderr line itself before its list is compared.
    auto events = chats.until(run, [](const Json& e) { return e.value("message", "") == "on stderr"; });
    // Outer spaces are trimmed, and the lone byte c3 becomes the replacement character, ef bf bd
    // in UTF-8.
    EXPECT_EQ(diagnostics(events), (std::vector<Json>{"not json", "provider emitted a non-object JSON value", deep,
                                                      "caf\xef\xbf\xbd ~", "on stderr"}));
    // The message names no thread, so each Chat gets it, and exactly once.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return is_method(e, "broadcast"); }), 1);
  }
}

// Whichever road a line takes (its text rewritten, or parsed and written),
// the record kept and sent is dump_json of what the parser reads from it.
TEST_F(SharedAppServers, RecordsAreTheWritersTextOfTheLinesRead) {
  const std::string run = chats.start_shared(kCapable);
  chats.initialize(run);
  const std::string thread = chats.start_thread(run, 1);
  // Each line differs in a way that could change its text: compact, spaced, number notation, an
  // escaped key, a repeated key, and integers at the limits of 64 bits that must not pass through
  // a double.
  const std::vector<std::string> lines = {
      R"({"params":{"z":[1,{"b":true,"a":null}],"a":{"y":"\u00e9\/\ud83d\ude00","b":-7}},"method":"m/text"})",
      R"( {"method" : "m/spaced", "params" : {"threadId" : ")" + thread + R"(", "turn" : {"id" : "u1"}}} )",
      R"({"method":"m/float","params":{"n":1.50,"m":2e3}})",
      R"({"method":"m/escaped-key","params":{"\u0061":1}})",
      R"({"method":"m/repeated","params":{"a":1,"a":2}})",
      R"({"jsonrpc":"2.0","method":"m/wide","params":{"big":18446744073709551615,"neg":-9223372036854775808}})",
  };
  chats.call(run, 2, "fixture/emit", {{"lines", lines}});
  // A lone c3 byte inside a JSON string. The line must be repaired before it is parsed, and the
  // expected text below does the same.
  const std::string bad = R"({"method":"m/bad-utf8","params":{"s":"caf)" + std::string("\xc3") + R"( ~"}})";
  std::string hex;
  for (unsigned char c : bad) {
    static const char kHex[] = "0123456789abcdef";
    // High half first, then low: byte c3 gives "c3". The unsigned char keeps the shift from
    // yielding a negative index.
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  chats.call(run, 3, "fixture/emit-bytes", {{"hex", hex}});

  std::vector<std::string> expected;
  for (const auto& line : lines) {
    // The repeated key is left out because its parse yields no value to dereference.
    if (line.find("m/repeated") == std::string::npos) expected.push_back(dump_json(*parse_json_strict(line)));
  }
  expected.push_back(dump_json(*parse_json_strict(to_valid_utf8(bad))));
  std::vector<std::string> kept;
  std::vector<std::string> messages;
  {
    std::lock_guard<std::mutex> chat(chats.registry().lock);
    std::lock_guard<std::mutex> guard(chats.registry().runs[run]->lock);
    // Reads the events stored in the run, not those delivered to the sink, because the exact text
    // is what counts here.
    for (const auto& event : chats.registry().runs[run]->events) {
      const auto text = agent_session::chat_record_text(event);
      // A record that begins with jsonrpc and also has an m/ method is added by both conditions.
      // The sort and unique below bring it back to one.
      if (text && text->starts_with("{\"jsonrpc\"")) kept.emplace_back(*text);
      if (text && text->find("\"method\":\"m/") != std::string_view::npos) kept.emplace_back(*text);
      if (event.message) messages.push_back(*event.message);
    }
  }
  // Both lists are sorted, so this test compares content and says nothing about order.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
  // The repeated key still fails the parse: the line is a diagnostic.
  EXPECT_NE(std::find(messages.begin(), messages.end(), lines[4]), messages.end());
  // Routing read the thread from the spaced line: it reached its owner.
  auto events = chats.events(run);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return is_method(e, "m/spaced"); }), 1);
}

TEST_F(SharedAppServers, ServerRequestsGoToTheThreadOwnerAndOnlyItsAnswerIsForwarded) {
  const auto [a, b] = two_chats_on_one_server();
  const std::string thread = chats.start_thread(b, 1);
  // A triggers all three, so who receives them depends on the thread and not on who asked. Request
  // 70 names B's thread, 71 names none and reaches A, and 72 names a thread nobody owns.
  chats.call(a, 1, "fixture/emit",
             {{"lines",
               {Json{{"id", 70}, {"method", "item/approve"}, {"params", {{"threadId", thread}}}}.dump(),
                Json{{"id", 71}, {"method", "account/ask"}, {"params", Json::object()}}.dump(),
                Json{{"id", 72}, {"method", "item/approve"}, {"params", {{"threadId", "nobody"}}}}.dump()}}});
  auto to_b = chats.until(b, [](const Json& e) { return is_method(e, "item/approve"); });
  EXPECT_EQ(to_b.back()["record"]["id"], 70);
  auto to_a = chats.until(a, [](const Json& e) { return is_method(e, "account/ask"); });
  EXPECT_EQ(to_a.back()["record"]["id"], 71);

  // A's answer to B's request is dropped; B's own goes through unchanged.
  EXPECT_EQ(chats.write(a, R"({"id":70,"result":{"from":"a"}})" "\n"), std::nullopt);
  // Checked without waiting, so the diagnostic must have been delivered by the time the write
  // returns. The write itself still counts as a success.
  EXPECT_EQ(diagnostics(chats.events(a)).back(), agent_session::app_server::kUnownedAnswerDropped);
  EXPECT_EQ(chats.write(b, R"({"id":70,"result":{"from":"b"}})" "\n"), std::nullopt);
  // The first answer used up the pending request, so this second one from the rightful owner is
  // dropped as well.
  EXPECT_EQ(chats.write(b, R"({"id":70,"result":{"from":"b again"}})" "\n"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return chats.received("").size() >= 2; }));
  auto answers = chats.received("");
  // The daemon refuses 72 itself as soon as it arrives, so this answer is in the log before B's.
  EXPECT_EQ(answers[0], (Json{{"id", 72}, {"error", {{"code", -32000}, {"message", "No Chat is attached to this thread"}}}}));
  EXPECT_EQ(answers[1], (Json{{"id", 70}, {"result", {{"from", "b"}}}}));
  // Exactly two: neither A's answer nor "b again" reached the process.
  EXPECT_EQ(answers.size(), 2u);
}

TEST_F(SharedAppServers, ALeavingChatInterruptsUnsubscribesAndAnswersInThatOrder) {
  const auto [a, stays] = two_chats_on_one_server();
  const std::string thread = chats.start_thread(a, 1);
  const std::string held_thread = chats.start_thread(a, 2);
  Json turn = chats.call(a, 3, "turn/start", {{"threadId", thread}});
  const std::string turn_id = turn["result"]["turn"]["id"];
  chats.until(a, [](const Json& e) { return is_method(e, "turn/started"); });
  // Written without waiting, because a held turn/start gets no answer until fixture/answer-held.
  ASSERT_EQ(chats.write(a, Json{{"id", 4}, {"method", "turn/start"}, {"params", {{"threadId", held_thread}, {"hold", true}}}}.dump() + "\n"),
            std::nullopt);
  // Leaves request "q" unanswered, so the departure has something to refuse.
  chats.call(a, 5, "fixture/emit",
             {{"lines", {Json{{"id", "q"}, {"method", "item/approve"}, {"params", {{"threadId", thread}}}}.dump()}}});
  chats.until(a, [](const Json& e) { return is_method(e, "item/approve"); });

  {
    std::lock_guard<std::mutex> chat(chats.registry().lock);
    ASSERT_EQ(agent_session::release_chat(chats.registry(), "c1", a), std::nullopt);
  }
  chats.forget(a);
  // The held turn starts after its Chat left: it is interrupted, and so is
  // its turn/started on the now orphan thread.
  chats.call(stays, 1, "fixture/answer-held");
  // One interrupt for the running turn, one for the held turn's late answer, and one for its
  // turn/started.
  ASSERT_TRUE(eventually([&] { return chats.received("turn/interrupt").size() >= 3; }));
  std::vector<Json> daemon_lines;
  for (const auto& [pid, m] : chats.received()) {
    // Selects what the daemon sent on its own account: ids with its prefix other than initialize,
    // and, by the next condition, error answers, which carry the server's id.
    if (m.is_object() && m.contains("id") && m["id"].is_string() && m["id"].get<std::string>().starts_with("quillmoret-daemon:") &&
        m["id"] != "quillmoret-daemon:initialize") {
      daemon_lines.push_back(m);
    }
    if (m.is_object() && m.contains("error")) daemon_lines.push_back(m);
  }
  // An interrupt, two unsubscribes, the refusal of "q", then the two late interrupts.
  ASSERT_EQ(daemon_lines.size(), 6u);
  EXPECT_EQ(daemon_lines[0], (Json{{"id", "quillmoret-daemon:interrupt-1"}, {"method", "turn/interrupt"},
                                   {"params", {{"threadId", thread}, {"turnId", turn_id}}}}));
  std::vector<std::string> unsubscribed = {daemon_lines[1]["params"]["threadId"], daemon_lines[2]["params"]["threadId"]};
  // Unsubscribes go out in ascending order of thread id, whichever thread was started first.
  EXPECT_EQ(unsubscribed, (std::vector<std::string>{std::min(thread, held_thread), std::max(thread, held_thread)}));
  // One counter numbers all kinds of daemon request: interrupt-1 is followed by unsubscribe-2.
  EXPECT_EQ(daemon_lines[1]["id"], "quillmoret-daemon:unsubscribe-2");
  EXPECT_EQ(daemon_lines[3], (Json{{"id", "q"}, {"error", {{"code", -32000}, {"message", "The Chat that owned this request closed"}}}}));
  for (size_t i : {4u, 5u}) {
    EXPECT_EQ(daemon_lines[i]["method"], "turn/interrupt");
    EXPECT_EQ(daemon_lines[i]["params"]["threadId"], held_thread);
  }
  EXPECT_EQ(daemon_lines[4]["params"]["turnId"], daemon_lines[5]["params"]["turnId"]);
}

TEST_F(SharedAppServers, ChatInputIsHandledByCompleteLinesWithinSixteenMebibytes) {
  const std::string run = chats.start_shared();
  // Half a line. Nothing can be routed until the next write brings the rest and its line end.
  ASSERT_EQ(chats.write(run, R"({"id":1,"method":"fixture/)"), std::nullopt);
  // The carriage return is tolerated and the empty and blank lines are skipped silently. "not
  // json" and `[1]` each give a diagnostic, hence two.
  ASSERT_EQ(chats.write(run, "pid\"}\r\nnot json\n\n   \n[1]\n"), std::nullopt);
  auto events = chats.until(run, [](const Json& e) { return has_record_id(e, 1); });
  ASSERT_TRUE(has_record_id(events.back(), 1));
  // The matcher counts diagnostics and stops at the second. This relies on each event being
  // offered to it once.
  EXPECT_EQ(diagnostics(chats.until(run, [n = 0](const Json& e) mutable { return is_kind(e, "diagnostic") && ++n == 2; })),
            (std::vector<Json>{agent_session::app_server::kChatInputNotAnObject,
                               agent_session::app_server::kChatInputNotAnObject}));

  const std::string quarter(agent_session::kMaxChatInputBytes, ' ');
  // Four writes of the largest size and no newline fill the buffer exactly, so the next single
  // byte is refused.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(chats.write(run, quarter), std::nullopt) << i;
  EXPECT_EQ(chats.write(run, " "), "structured chat input is invalid");
  // The Chat stays usable: this request is longer than the byte just refused, so the full partial
  // line is no longer being held.
  EXPECT_GT(chats.pid_of(run), 0);
}

TEST_F(SharedAppServers, TheProcessExitCompletesEveryChat) {
  const auto [a, b] = two_chats_on_one_server();
  const int pid = chats.pid_of(a);
  // Written without waiting for an answer, since the process exits on it.
  ASSERT_EQ(chats.write(a, R"({"id":1,"method":"fixture/exit","params":{"code":3}})" "\n"), std::nullopt);
  for (const auto& run : {a, b}) {
    auto events = chats.completed(run);
    ASSERT_TRUE(is_kind(events.back(), "completed"));
    EXPECT_EQ(events.back()["exitCode"], 3);
  }
  EXPECT_EQ(chats.write(a, "{}\n"), "structured chat run has already completed");
  const std::string next = chats.start_shared(kCapable);
  // A dead server must not be picked for a new Chat, even under the same key.
  EXPECT_NE(chats.initialize(next), pid);
}

TEST_F(SharedAppServers, WithoutTheCapabilityTheLastChatLeavingEndsTheProcess) {
  const std::string run = chats.start_shared();
  const int pid = chats.initialize(run);
  ASSERT_TRUE(process_running(pid));
  {
    std::lock_guard<std::mutex> chat(chats.registry().lock);
    ASSERT_EQ(agent_session::close_chat_input(chats.registry(), "c1", run), std::nullopt);
    // Checked under the same hold of the lock as the close: the server stops counting at once,
    // whether or not its process has exited yet.
    EXPECT_EQ(agent_session::app_server::count_running_app_servers(chats.registry()), 0u);
  }
  EXPECT_EQ(chats.completed(run).back()["exitCode"], 0);
  EXPECT_TRUE(eventually([&] { return !process_running(pid); }));
  const std::string next = chats.start_shared();
  EXPECT_NE(chats.pid_of(next), pid);
}

TEST_F(SharedAppServers, AnIdleCapableServerIsReusedAndThenReaped) {
  // Set before the server starts. The timing must let the idle server survive until the second
  // Chat arrives, yet be reaped within the 20 seconds allowed below.
  set_idle_reaper_timing(IdleReaperTiming{std::chrono::milliseconds(50), std::chrono::milliseconds(3000)});
  const std::string first = chats.start_shared(kCapable);
  const int pid = chats.initialize(first);
  {
    std::lock_guard<std::mutex> chat(chats.registry().lock);
    ASSERT_EQ(agent_session::interrupt_chat(chats.registry(), "c1", first), std::nullopt);
  }
  // The run completes with -1 while its process lives on, as the equal pid below shows, so this is
  // not a process exit status.
  EXPECT_EQ(chats.completed(first).back()["exitCode"], -1);
  const std::string second = chats.start_shared(kCapable);
  EXPECT_EQ(chats.pid_of(second), pid);
  {
    std::lock_guard<std::mutex> chat(chats.registry().lock);
    ASSERT_EQ(agent_session::release_chat(chats.registry(), "c1", second), std::nullopt);
  }
  chats.forget(second);
  EXPECT_TRUE(eventually([&] { return !process_running(pid); }, std::chrono::seconds(20)));
  std::lock_guard<std::mutex> chat(chats.registry().lock);
  EXPECT_EQ(agent_session::app_server::count_running_app_servers(chats.registry()), 0u);
}

TEST_F(SharedAppServers, InitialInputIsRoutedAndARefusedOneFailsTheStart) {
  auto r = chats.request();
  // The first line is no JSON and gives a diagnostic, while the second is routed as if it had been
  // written later.
  r.stdin_text = "hello\n" R"({"id":1,"method":"fixture/pid"})" "\n";
  auto started = chats.start(r);
  ASSERT_TRUE(started.started) << started.error;
  auto events = chats.until(started.started->run_id, [](const Json& e) { return has_record_id(e, 1); });
  EXPECT_EQ(diagnostics(events), (std::vector<Json>{agent_session::app_server::kChatInputNotAnObject}));

  // One byte over the buffer limit. Here the start fails as a whole, unlike a bad line, which is
  // only reported.
  r.stdin_text = std::string(agent_session::app_server::kMaxChatInputBuffer + 1, ' ');
  auto refused = chats.start(r);
  EXPECT_EQ(refused.error, "structured chat input is invalid");
  {
    std::lock_guard<std::mutex> chat(chats.registry().lock);
    // Only the first run is registered, so the refused start left nothing behind.
    EXPECT_EQ(chats.registry().runs.size(), 1u);
  }

  // Without keepStdinOpen the run is direct.
  r.keep_stdin_open = false;
  // The oversized text is still in the request and is cleared, so that only the closed stdin
  // differs.
  r.stdin_text.clear();
  auto direct = chats.start(r);
  ASSERT_TRUE(direct.started) << direct.error;
  EXPECT_FALSE(direct.started->shared_app_server);
}

TEST(AppServerArguments, TheDaemonInsertsItsUnloadDelayBeforeAppServer) {
  using agent_session::app_server::app_server_arguments;
  // The setting goes directly before the last argument, and flags given earlier keep their places.
  EXPECT_EQ(app_server_arguments({"/x/quillmoret", "--flag", "app-server"}),
            (std::vector<std::string>{"/x/quillmoret", "--flag", "-c", "thread_unload_delay_secs=0", "app-server"}));
}

// The reader hands the lines of each read to a routing thread: every line
// of a long stream, on either road (compact text or tree) or a diagnostic,
// the last one cut short by the end of file, reaches every Chat in order
// before the reader's body returns.
TEST(AppServerMux, EveryLineIsRoutedInOrderBeforeTheReaderReturns) {
  namespace as = agent_session;
  auto server = std::make_shared<as::app_server::SharedAppServer>();
  std::map<std::string, std::vector<Json>> delivered;  // by run id, written by the routing thread
  // The sink writes to the map without a lock, so the map may be read only after the multiplexer
  // call has returned.
  server->event_sink = as::ChatEventSink([&](const std::string&, const Json& params) {
    delivered[params["runId"].get<std::string>()].push_back(params);
    return size_t(1);
  });
  const std::vector<std::string> runs = {"run-a", "run-b"};
  for (const auto& run_id : runs) {
    // Attaches the Chats by hand, since no start does it here: each needs its place in the order,
    // a multiplexer entry, which the bare subscript creates, and a run to hold its events.
    server->mux.attach_order.push_back(run_id);
    server->mux.chats[run_id];
    server->attached[run_id].run = std::make_shared<as::ChatRun>();
  }
  constexpr int kLines = 3000;
  auto line = [](int i) {
    // The padding goes from 0 to 360 characters, for example 180 for i=10, so lines of uneven
    // length fall differently across the reads.
    const std::string pad(i % 7 * 60, 'p');
    // Remainder 0 gives a compact message, 1 a spaced object with seq at the top level, and 2 text
    // that does not parse.
    switch (i % 3) {
      case 0: return R"({"method":"m","params":{"seq":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("}})";
      case 1: return R"({ "seq" : )" + std::to_string(i) + R"(, "pad" : ")" + pad + R"(" })";
      default: return "not json " + pad + std::to_string(i);
    }
  };
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The text is over 500 KB, more than a Linux pipe holds by default, so writing it before the
  // reader runs would block forever.
  std::thread writer([&, fd = fds[1]] {
    std::string all;
    // The last line gets no newline. It is number 2999, with remainder 2, so a diagnostic must
    // come out at the end of the file.
    for (int i = 0; i < kLines; ++i) all += line(i) + (i + 1 < kLines ? "\n" : "");
    for (size_t at = 0; at < all.size();) {
      // A write to a pipe may take only part of the text, so the loop goes on from where it
      // stopped.
      const ssize_t n = ::write(fd, all.data() + at, all.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  as::app_server::run_app_server_mux(server, fds[0]);
  writer.join();

  for (const auto& run_id : runs) {
    const auto& events = delivered[run_id];
    ASSERT_EQ(events.size(), size_t(kLines)) << run_id;
    for (int i = 0; i < kLines; ++i) {
      const Json& event = events[i];
      // Sequence numbers start at 1 and have no gaps in either run, so a lost, doubled or swapped
      // line fails here.
      ASSERT_EQ(event["sequence"], i + 1) << run_id;
      if (i % 3 == 2) {
        ASSERT_EQ(event["message"], line(i)) << run_id;
      } else {
        const Json& record = event["record"];
        ASSERT_EQ(record.contains("seq") ? record["seq"] : record["params"]["seq"], i) << run_id;
      }
    }
  }
}

}  // namespace
}  // namespace qm::test
