// Shared conversations inside one process: which session a caller belongs
// to, what a hand-over changes on record-only terminals and runs, requests
// forwarded to an attached Mac, and reconciliations, claims and checkpoints
// of one workspace running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent_session/agent_registry.h"
#include "cloud_bridge/shared/presentations.h"
#include "cloud_bridge/shared_conversations.h"
#include "support/cloud_api_stand_in.h"
#include "support/stderr_capture.h"
#include "support/test_client.h"
#include "terminal/terminal_registry.h"
#include "terminal_control/forwarding.h"

namespace qm::cloud_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
const std::string kS1 = "1aaaaaaa-1111-4111-8111-11111111111a";
const std::string kS2 = "22222222-2222-4222-8222-222222222222";

// With active left out the session has no holder. The native reference may be any JSON value,
// which lets tests pass text or null where an object is expected.
Session make_session(const std::string& id, uint64_t epoch, Json native, std::optional<std::string> active = {}) {
  Session s;
  s.id = id;
  s.epoch = epoch;
  s.native_reference = std::move(native);
  s.active_client_id = std::move(active);
  return s;
}

// A bridge with one workspace over a real folder, and native registries
// holding record-only terminals and runs.
class HandOver : public ::testing::Test {
 protected:
  HandOver() {
    // The temporary folder may be reached through a symbolic link. Resolving it first gives root
    // the same spelling as paths the bridge resolves itself.
    root = fs::canonical(dir.path()).string() + "/proj";
    fs::create_directories(root);
    bridge = new_cloud_bridge_state(dir.path() + "/cloud-bridge");
    agents = agent_session::new_agent_registry();
    terminals = terminal::new_terminal_registry();
    bridge->agents = agents;
    bridge->terminals = terminals;
    Workspace w;
    w.id = kWorkspace;
    w.root = root;
    w.mirrors["mac-a"] = Mirror{"mac-a", "A", std::string(32, 'a')};
    // The record goes straight into memory, so the fixture needs no registry file. The guard is
    // held to the end of the constructor.
    std::lock_guard<std::mutex> guard(bridge->records_lock);
    bridge->records.workspaces[kWorkspace] = w;
  }
  // Returns a copy. Changes made to it do not reach the bridge, and a copy taken before a
  // hand-over does not show its result, so tests ask again for each call.
  Workspace workspace() { return find_local_bridge(*bridge, kWorkspace).value(); }
  std::shared_ptr<terminal::Terminal> add_terminal(const std::string& id, const std::string& owner) {
    auto t = std::make_shared<terminal::Terminal>(id, "/bin/sh", root, -1, -1, -1);
    t->owner_client_id = owner;
    // The temporary returned by lock() lives to the end of this statement. The pointer handed back
    // shares the stored object, so a test sees owner changes made through the registry.
    terminals->lock()->terminals[id] = t;
    return t;
  }
  // An empty session stands for a run whose provider has not named its conversation yet.
  std::shared_ptr<agent_session::ChatRun> add_run(const std::string& id, const std::string& provider,
                                                  const std::string& session, bool completed = false) {
    auto run = std::make_shared<agent_session::ChatRun>();
    run->owner_client_id = "mac-a";
    run->provider = provider;
    run->provider_session_id = session;
    run->cwd = root;
    run->completed = completed;
    // A value unlikely to appear by default, so the hand-over test can tell that next_sequence was
    // copied from the run.
    run->next_sequence = 9;
    agents->runs[id] = run;
    return run;
  }
  // Ties a terminal to a conversation through provider and provider_session_id, the same pair that
  // runs and native references carry. No frontend is set here.
  void bind(const std::string& terminal_id, const std::string& provider, const std::string& session) {
    agent_session::SessionBinding b;
    b.owner_client_id = "mac-a";
    b.terminal_id = terminal_id;
    b.provider = provider;
    b.provider_session_id = session;
    b.cwd = root;
    agents->bindings[terminal_id] = b;
  }
  Json native(const std::string& provider, const std::string& session) const {
    return {{"provider", provider}, {"provider_session_id", session}, {"cwd", root}};
  }

  // Declared first because the constructor takes the other paths from it, and members are
  // destroyed in reverse order, so the folder goes after the bridge that uses it.
  test::TempDir dir{"qmho"};
  std::string root;
  std::shared_ptr<CloudBridgeState> bridge;
  std::shared_ptr<agent_session::AgentRegistry> agents;
  std::shared_ptr<terminal::TerminalRegistry> terminals;
};

TEST_F(HandOver, TheCallersSessionByTerminalRunOrConversation) {
  add_run("run-claude", "claude", "c-1");
  add_run("run-fresh", "codex", "");
  // No session below names codex "x-9", so this run can be found only through its shared session
  // id.
  add_run("run-shared", "codex", "x-9")->shared_session_id = kS2;
  add_terminal("t-bound", "mac-a");
  add_terminal("t-plain", "mac-a");
  // The binding gives codex "x-1", which is the native reference of the third session below. That
  // is how t-bound leads to it.
  bind("t-bound", "codex", "x-1");

  // The sessions are added to this copy only. The lookup takes the workspace as an argument, so
  // the bridge's own record can stay empty.
  Workspace w = workspace();
  w.sessions[kS1] = make_session(kS1, 1, native("claudeCode", "c-1"));
  // Has no provider_session_id, so only its terminal_id can match. It is a retired session, which
  // shows that those are searched too.
  w.retired_sessions[kS2] = make_session(kS2, 1, {{"terminal_id", "t-plain"}, {"provider", "codex"}});
  const std::string x1 = "33333333-3333-4333-8333-333333333333";
  w.sessions[x1] = make_session(x1, 1, native("codex", "x-1"));

  struct Case {
    Json params;
    std::string found;  // empty: none
  } cases[] = {
      {{{"chat_run_id", "run-claude"}}, kS1},        // "claudeCode" is "claude"
      {{{"chat_run_id", "run-fresh"}}, ""},          // no provider session yet
      {{{"chat_run_id", "run-shared"}}, kS2},        // by its shared session alone, retired included
      {{{"terminal_id", "t-bound"}}, x1},            // the terminal's binding
      {{{"terminal_id", "t-plain"}}, kS2},           // named by the native reference
      {{{"terminal_id", "t-none"}, {"chat_run_id", "run-claude"}}, ""},  // no binding: the run is not tried
      {{{"chat_run_id", "nope"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) {
    auto found = find_caller_shared_session(*bridge, w, c.params);
    EXPECT_EQ(found ? found->id : "", c.found) << c.params;
  }
  EXPECT_FALSE(resolve_caller_conversation(agents.get(), {{"terminal_id", "t-none"}, {"chat_run_id", "run-claude"}}));
  // A native reference that is text has no provider to compare. The answer is false, not an
  // exception.
  EXPECT_FALSE(conversation_identity_matches(make_session(kS1, 1, "text"), {"claude", "c-1"}));

  // Jobs of a conversation: tagged with it, from its origin, or started by it.
  JobRoute job;
  job.origin = "terminal_id:t-1";
  // The job starts with an origin alone, so the first two checks turn on that string. Identity and
  // shared session id are then added one at a time, with origins that do not match.
  const Session s = make_session(kS1, 1, native("claude", "c-1"));
  EXPECT_TRUE(job_belongs_to_conversation(job, s, "terminal_id:t-1"));
  EXPECT_FALSE(job_belongs_to_conversation(job, s, "terminal_id:t-2"));
  job.native_identity = {{"claudeCode", "c-1"}};
  EXPECT_TRUE(job_belongs_to_conversation(job, s, "chat_run_id:r"));
  // The same session id under another provider is another conversation.
  job.native_identity = {{"codex", "c-1"}};
  EXPECT_FALSE(job_belongs_to_conversation(job, s, "chat_run_id:r"));
  job.shared_session_id = kS1;
  // The shared session id is enough by itself: the origin is empty and the native identity still
  // names codex.
  EXPECT_TRUE(job_belongs_to_conversation(job, s, ""));

  // Paths are compared by whole components. root + "x" begins with the same characters as root but
  // is a sibling folder, so a plain prefix test would wrongly let it in.
  for (const auto& [path, inside] : std::vector<std::pair<std::string, bool>>{
           {root, true}, {root + "/", true}, {root + "/a/b", true}, {root + "x", false}, {fs::path(root).parent_path(), false}}) {
    EXPECT_EQ(workspace_contains_path(path, w), inside) << path;
  }
}

// Moves one conversation, codex "x-1", from mac-a to mac-b and checks everything tied to it: the
// terminal, its binding, live and completed runs, and job routes. The run of "x-2" and the job
// from t-9 are there to stay unchanged.
TEST_F(HandOver, OwnersChangeWithGenerationsAndJobRoutesAreTagged) {
  auto bound = add_terminal("t-bound", "mac-a");
  bound->last_input_seq = 12;
  bound->owner_generation = 3;
  bind("t-bound", "codex", "x-1");
  auto live = add_run("run-live", "codex", "x-1");
  auto done = add_run("run-done", "codex", "x-1", true);
  auto other = add_run("run-other", "codex", "x-2");
  {
    // The inner block ends this guard before the hand-over. A std::mutex cannot be locked twice by
    // one thread, so code that takes the same lock must run after it.
    std::lock_guard<std::mutex> guard(bridge->records_lock);
    for (const auto& [id, origin] : std::vector<std::pair<std::string, std::string>>{
             {"j-run", "chat_run_id:run-live"}, {"j-term", "terminal_id:t-bound"}, {"j-else", "terminal_id:t-9"}}) {
      JobRoute route;
      route.id = id;
      route.workspace = kWorkspace;
      route.origin = origin;
      bridge->records.jobs[id] = route;
    }
  }

  auto attached = attach_shared_conversation(*bridge, workspace(), {make_session(kS1, 2, native("codex", "x-1"), "mac-b")},
                                             1, false);
  ASSERT_TRUE(attached.ok()) << attached.error();
  // The result is the reference as given plus what the local registries know. Two runs match
  // "x-1", and the live one is chosen over the completed one.
  Json expected = native("codex", "x-1");
  expected["live"] = true;
  expected["run_id"] = "run-live";
  expected["next_sequence"] = 9;
  expected["terminal_id"] = "t-bound";
  EXPECT_EQ(attached.value().sessions.at(kS1).native_reference, expected);
  EXPECT_EQ(bound->owner_client_id, "mac-b");
  EXPECT_TRUE(bound->shared);
  // A change of owner adds one, 3 to 4, and clears the last input sequence, which was 12.
  EXPECT_EQ(bound->owner_generation, 4u);
  EXPECT_FALSE(bound->last_input_seq);
  EXPECT_EQ(agents->bindings.at("t-bound").owner_client_id, "mac-b");
  EXPECT_EQ(agents->bindings.at("t-bound").frontend->revision, 2u);
  EXPECT_EQ(live->owner_client_id, "mac-b");
  EXPECT_EQ(done->owner_client_id, "mac-b") << "completed runs of the conversation follow it";
  EXPECT_EQ(other->owner_client_id, "mac-a");
  {
    std::lock_guard<std::mutex> guard(bridge->records_lock);
    EXPECT_EQ(bridge->records.jobs.at("j-run").shared_session_id, kS1);
    EXPECT_EQ(bridge->records.jobs.at("j-term").shared_session_id, kS1);
    // Its origin, terminal t-9, is not bound to the conversation, so the route stays untagged.
    EXPECT_FALSE(bridge->records.jobs.at("j-else").shared_session_id);
  }

  // The same holder again: no new generation, no new revision.
  ASSERT_TRUE(attach_shared_conversation(*bridge, workspace(), {make_session(kS1, 3, native("codex", "x-1"), "mac-b")},
                                         2, false)
                  .ok());
  // The epoch rose from 2 to 3 but mac-b already was the owner. The generation counts changes of
  // owner, not calls.
  EXPECT_EQ(bound->owner_generation, 4u);
  EXPECT_EQ(agents->bindings.at("t-bound").frontend->revision, 2u);

  // A generation at its largest value stays there.
  bound->owner_generation = UINT64_MAX;
  ASSERT_TRUE(attach_shared_conversation(*bridge, workspace(), {make_session(kS1, 4, native("codex", "x-1"), "mac-a")},
                                         3, false)
                  .ok());
  EXPECT_EQ(bound->owner_client_id, "mac-a");
  // Adding one would wrap to 0, below every earlier generation. The count stops at the top while
  // the owner still changes.
  EXPECT_EQ(bound->owner_generation, UINT64_MAX);
}

// Each of the five sessions lacks something different. The call as a whole succeeds, and a failure
// is recorded in that session's own native reference, so one bad session does not hold up those
// after it.
TEST_F(HandOver, FailedHandOversAreMarkedAndTheNextSessionGoesOn) {
  // The binding still leads to this terminal, but it has exited and cannot be handed over.
  add_terminal("t-gone", "mac-a")->exited = true;
  bind("t-gone", "codex", "x-1");
  // A plain terminal session with no terminal_id, so there is nothing to look up in the registry.
  Json plain = {{"kind", "terminal"}, {"provider", "terminal"}, {"provider_session_id", "terminal:t-9"}, {"cwd", root}};
  const std::string s3 = "33333333-3333-4333-8333-333333333333";
  const std::string s4 = "44444444-4444-4444-8444-444444444444";
  const std::string s5 = "55555555-5555-4555-8555-555555555555";
  test::StderrCapture log(dir.file("log"));
  auto attached = attach_shared_conversation(*bridge, workspace(),
                                             {make_session(kS1, 1, native("codex", "x-1"), "mac-b"),
                                              make_session(kS2, 1, "a text", "mac-b"),
                                              make_session(s3, 1, plain, "mac-b"),
                                              make_session(s4, 1, nullptr, "mac-b"),
                                              make_session(s5, 1, {{"provider", "codex"}, {"cwd", root}}, "mac-b")},
                                             1, true);
  // Read before the second hand-over further down, so the text checked comes from this call alone.
  const std::string text = log.text();
  ASSERT_TRUE(attached.ok()) << attached.error();
  const auto& sessions = attached.value().sessions;
  ASSERT_EQ(sessions.size(), 5u);
  // value() gives "" when there is no mark, but throws on JSON that is not an object. That is why
  // the text reference of kS2 is compared directly.
  auto error_of = [&](const std::string& id) { return sessions.at(id).native_reference.value("attachment_error", ""); };
  EXPECT_EQ(error_of(kS1), "The shared terminal is no longer available at its registered directory");
  EXPECT_EQ(sessions.at(kS2).native_reference, "a text") << "kept as it is";
  EXPECT_EQ(error_of(s3), "Missing terminal");
  // A null reference is replaced by an object that carries the mark, whereas text is left alone.
  EXPECT_EQ(sessions.at(s4).native_reference,
            (Json{{"live", false}, {"attachment_error", "Missing native conversation"}}));
  // This reference has a provider and a folder but no provider_session_id, so it names no
  // conversation.
  EXPECT_EQ(error_of(s5), "Missing native conversation");
  // A failed hand-over leaves the previous owner in the binding.
  EXPECT_EQ(agents->bindings.at("t-gone").owner_client_id, "mac-a");
  EXPECT_NE(text.find("cloud attachment keeps a native reference that is not an object as it is"), std::string::npos);
  EXPECT_NE(text.find("could not rejoin its native process: Missing terminal"), std::string::npos);

  // A later successful hand-over removes the mark.
  plain["provider_session_id"] = "terminal:t-new";
  plain["terminal_id"] = "t-new";
  // The reference now names a terminal that exists and has not exited, so the same session can be
  // handed over.
  add_terminal("t-new", "mac-a");
  attached = attach_shared_conversation(*bridge, workspace(), {make_session(s3, 2, plain, "mac-b")}, 2, false);
  ASSERT_TRUE(attached.ok());
  EXPECT_FALSE(attached.value().sessions.at(s3).native_reference.contains("attachment_error"));
  EXPECT_EQ(attached.value().sessions.at(s3).native_reference["live"], true);
}

// The Mac's side of forwarded requests: what reached it, and its answer.
struct AttachedMac {
  PendingReplyTable pending;
  std::mutex sink_lock;
  std::optional<NotificationSink> sink;
  // Guards seen, which the sink fills. It is separate from sink_lock, which is handed out with the
  // sink in route().
  std::mutex lock;
  std::vector<std::pair<std::string, Json>> seen;
  std::optional<Json> answer;  // the controlResult params to send back; none: silence
  // Returned by the sink as the number of clients reached. Zero means nobody received the request,
  // and then no reply is sent even if answer is set.
  size_t connected = 1;

  AttachedMac() {
    sink = [this](const std::string& client, const Json& params) -> size_t {
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace_back(client, params);
      if (connected && answer) {
        Json reply = *answer;
        // The reply repeats the id of the request, which is how it finds its pending entry.
        reply["request_id"] = params["request_id"];
        // The sink runs inside the forwarding call, so the reply comes from another thread and the
        // sink can return first. client and reply are captured by value because the thread goes on
        // after this function ends.
        std::thread([this, client, reply] { terminal_control::complete_terminal_control(pending, client, reply); })
            .detach();
      }
      return connected;
    };
  }
  terminal_control::ControlRoute route() { return {pending, sink_lock, sink}; }
};

TEST(AttachedMacForwarding, AnswersPassOnAndAbsenceOrSilenceAreCoded) {
  const Mirror mirror{"mac-a", "Studio", "attach-token-0123456789abcdef0123"};
  const Json params = {{"generation", "g-1"}};
  struct Case {
    std::string what;
    size_t connected;
    std::optional<Json> answer;
    bool ok;
    int32_t code;
    std::string message;
    Json result;
  } cases[] = {
      {"a result", 1, Json{{"ok", true}, {"result", {{"applied", true}}}}, true, 0, "", {{"applied", true}}},
      {"the Mac's error", 1, Json{{"ok", false}, {"error", {{"code", -32011}, {"message", "sync refused"}}}}, false,
       -32011, "sync refused", nullptr},
      {"not connected", 0, Json{{"ok", true}}, false, -32005, "local_unavailable: the attached Mac is not connected",
       nullptr},
      {"no answer in time", 1, std::nullopt, false, -32006,
       "local_unconfirmed: inspect the sync or job status before retrying", nullptr},
  };
  // A new AttachedMac for each case keeps seen and pending from carrying over. The two local
  // errors differ in what the caller may assume: -32005 means the request reached nobody, -32006
  // that it was delivered but its outcome is unknown.
  for (const auto& c : cases) {
    AttachedMac mac;
    mac.connected = c.connected;
    mac.answer = c.answer;
    RpcResult r = forward_to_attached_mac(mac.route(), kWorkspace, mirror, "sync.apply", params, 1);
    ASSERT_EQ(r.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.result) << c.what;
    } else {
      EXPECT_EQ(r.error().code, c.code) << c.what;
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // Exactly one request in each case, so neither a missing connection nor silence leads to a
    // second attempt that might apply the method twice.
    ASSERT_EQ(mac.seen.size(), 1u);
    EXPECT_EQ(mac.seen[0].first, "mac-a");
    Json sent = mac.seen[0].second;
    EXPECT_TRUE(sent["request_id"].is_string());
    // The id is chosen by the forwarding code and cannot be predicted. With it removed, the rest
    // can be compared whole, which also catches extra fields.
    sent.erase("request_id");
    EXPECT_EQ(sent, (Json{{"action", "cloud_bridge"}, {"workspace_id", kWorkspace},
                          {"attachment_token", mirror.token}, {"method", "sync.apply"}, {"params", params}}));
    // The entry is gone after an answer, after a failed delivery and after a timeout alike.
    // Otherwise unanswered requests would pile up in the table.
    EXPECT_TRUE(mac.pending.entries.empty()) << c.what;
  }
}

// Claims, refreshes and checkpoint puts of one workspace at once: they end,
// and the registry and the checkpoint file are whole afterwards (run under
// ThreadSanitizer for races).
TEST_F(HandOver, ClaimsRefreshesAndPutsOfOneWorkspaceRunAtOnce) {
  test::CloudApiStandIn api;
  {
    std::lock_guard<std::mutex> guard(bridge->records_lock);
    // Forty characters, a length the token check accepts. With a shorter one than 32 each call
    // would fail before curl ran.
    bridge->records.workspaces[kWorkspace].relay = Config{api.origin(), std::string(40, 't')};
  }
  add_terminal("t-1", "mac-a");
  bind("t-1", "codex", "x-1");
  add_run("run-1", "codex", "x-1");
  // Builds the session list both endpoints return. It gives only provider, session and folder for
  // kS1, so a run or terminal id found later must come from the local registries.
  auto listed = [&](uint64_t epoch, const std::string& holder) {
    Json s = {{"id", kS1}, {"epoch", epoch}, {"native_reference", native("codex", "x-1")}, {"active_client_id", holder}};
    return Json::array({s, {{"id", kS2}, {"epoch", 1}, {"native_reference", nullptr}}});
  };
  // Both endpoints answer with the same epoch, holder and revision, so the final registry does not
  // depend on which thread finishes last.
  api.respond_to("state", {{"status", 200}, {"body", Json{{"sessions", listed(1, "mac-a")}, {"registry_revision", 1}}.dump()}});
  api.respond_to("claim", {{"status", 200},
                           {"body", Json{{"client_id", "mac-a"}, {"sessions", listed(1, "mac-a")}, {"registry_revision", 1}}.dump()}});
  // Fills the registry first, with kS1 at epoch 1 held by mac-a. The checkpoint puts name that
  // session, epoch and client.
  ASSERT_TRUE(fetch_cloud_session_registry(*bridge, workspace()).ok());
  auto first = put_conversation_checkpoint(*bridge, workspace(), "mac-a",
                                           {{"session_id", kS1}, {"epoch", 1u}, {"presentation", Json::object()}});
  ASSERT_TRUE(first.ok()) << first.error();

  // The threads only count failures, and the count is checked after they have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Two rounds of four kinds of work make eight threads running at once.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!fetch_cloud_session_registry(*bridge, workspace()).ok()) ++failures;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto claimed = claim_shared_conversation(*bridge, workspace(), "mac-a", {{"ticket", "t"}, {"session_id", kS1}});
        if (!claimed.ok()) ++failures;
      }
    });
    // t is captured by value, because the loop changes it while the thread runs. The other lambdas
    // do not use it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Json params = {{"session_id", kS1}, {"epoch", 1u}, {"presentation", {{"writer", t}, {"turn", i}}}};
        if (!put_conversation_checkpoint(*bridge, workspace(), "mac-a", params).ok()) ++failures;
      }
    });
    // Hands over kS2, which has no native reference and no holder, and looks up a caller. The
    // results are dropped, as these calls are here to run beside the others.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        (void)attach_shared_conversation(*bridge, workspace(), {make_session(kS2, 1, nullptr)}, 1, false);
        (void)find_caller_shared_session(*bridge, workspace(), {{"terminal_id", "t-1"}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  auto stored = get_conversation_checkpoint(*bridge, workspace(), {{"session_id", kS1}});
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Each writer stores turns 0 to 19 in order, so whichever put came last overall was that
  // writer's turn 19. Which writer it was is left open.
  EXPECT_EQ(Json::parse(stored.value())["turn"], 19);
  // Read back from the folder, not from memory, so a registry file left half written by
  // overlapping saves would show here.
  const Records reloaded = load_bridge_records(bridge->bridge_dir);
  const Workspace& w = reloaded.workspaces.at(kWorkspace);
  EXPECT_EQ(w.registry_revision, 1u);
  ASSERT_EQ(w.sessions.size(), 2u);
  // The service never sent these two ids. They show that the local run and terminal were matched
  // to the conversation and stored with it.
  EXPECT_EQ(w.sessions.at(kS1).native_reference["run_id"], "run-1");
  EXPECT_EQ(w.sessions.at(kS1).native_reference["terminal_id"], "t-1");
}

}  // namespace
}  // namespace qm::cloud_bridge
