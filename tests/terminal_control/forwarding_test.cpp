// The daemon side of terminal control and agent renames, on a registry with
// record-only terminals and sinks that stand in for the app's connections.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session/agent_registry.h"
#include "base/encoding.h"
#include "terminal_control/agent_rename.h"
#include "terminal_control/forwarding.h"

namespace qm::test {
namespace {

using terminal_control::ControlRoute;
using Kind = terminal_control::TerminalControlOutcome::Kind;

// A terminal known to the registry without a shell behind it.
void add_terminal(terminal::TerminalRegistry& registry, const std::string& id, const std::string& owner,
                  bool exited = false) {
  // Routing looks at the owner and the exited flag, so a bare record is enough and no process has
  // to be started.
  auto record = std::make_shared<terminal::Terminal>(id, "/bin/sh", "/", -1, -1, -1);
  record->owner_client_id = owner;
  record->exited = exited;
  // The temporary returned by lock() lives to the end of the statement, which covers the
  // insertion.
  registry.lock()->terminals[id] = record;
}

// The app side: what each sink call delivered, with an answer hook.
struct FakeApp {
  PendingReplyTable pending;
  std::mutex sink_lock;
  // An empty optional stands for a daemon that has no way to notify clients.
  std::optional<NotificationSink> sink;
  // Guards sent, which sink calls on several threads append to and last reads.
  std::mutex lock;
  std::vector<std::pair<std::string, Json>> sent;
  std::function<void(const std::string&, const Json&)> on_send;
  // What the sink reports as the number of connections reached. Zero makes the forward end as not
  // delivered.
  size_t reached = 1;

  FakeApp() {
    // The sink captures this, so a FakeApp must stay at one address while it is in use: a copy
    // would still record into the first object.
    sink = [this](const std::string& client, const Json& params) -> size_t {
      {
        std::lock_guard<std::mutex> guard(lock);
        sent.emplace_back(client, params);
      }
      // The hook runs after the lock is released, so it may call last without deadlock, and before
      // the sink returns, on the thread that is forwarding.
      if (on_send) on_send(client, params);
      return reached;
    };
  }
  ControlRoute route() { return ControlRoute{pending, sink_lock, sink}; }
  Json last() {
    std::lock_guard<std::mutex> guard(lock);
    return sent.empty() ? Json() : sent.back().second;
  }
  // Answers the request `params` from `client` on another thread.
  void answer_later(const std::string& client, Json answer) {
    // Client and answer are captured by value because the hook outlives this call. It has to be
    // installed before the forward starts, as the request is sent from inside it.
    on_send = [this, client, answer](const std::string&, const Json& params) {
      // A fresh copy for each request, since the id differs and the captured answer is const here.
      Json reply = answer;
      reply["request_id"] = params["request_id"];
      std::thread([this, client, reply] { terminal_control::complete_terminal_control(pending, client, reply); })
          .detach();
    };
  }
};

// A usable terminal id decides first: t-live wins even beside the unknown chat c. An exited
// terminal is reported like an unknown one, and a finished chat like a missing one. For chats the
// action is checked before the run is looked up, so chat c with no action gets the message about
// chat actions, while with coordination it gets the one about a chat no longer running. A
// terminal_id that is a number, such as 7, does not count as an id.
TEST(TerminalControlOrigin, EveryRuleWithItsError) {
  auto terminals = terminal::new_terminal_registry();
  auto chats = agent_session::new_agent_registry();
  add_terminal(*terminals, "t-live", "app-1");
  add_terminal(*terminals, "t-gone", "app-1", true);
  for (const auto& [id, completed] : std::vector<std::pair<std::string, bool>>{{"c-live", false}, {"c-done", true}}) {
    auto run = std::make_shared<agent_session::ChatRun>();
    run->owner_client_id = "app-chat";
    run->completed = completed;
    chats->runs[id] = run;
  }
  struct Case {
    Json params;
    // When set, the case expects this owner, and code and message are not looked at.
    std::optional<std::string> owner;
    int32_t code = 0;
    std::string message;
  };
  const std::string kNoOrigin = "Run this command from an Quillmoret remote terminal or Chat";
  const std::string kChatAction =
      "Run terminal commands from an Quillmoret remote terminal; Chat sessions support only coordination and "
      "browser/computer/device viewers";
  const std::vector<Case> cases = {
      {{{"terminal_id", "t-live"}, {"action", "new_tab"}}, "app-1"},
      {{{"terminal_id", "t-live"}, {"chat_run_id", "c"}, {"action", "new_tab"}}, "app-1"},
      {{{"terminal_id", "t-gone"}}, std::nullopt, -32004, "Originating remote terminal was not found"},
      {{{"terminal_id", "nope"}}, std::nullopt, -32004, "Originating remote terminal was not found"},
      {Json::object(), std::nullopt, -32602, kNoOrigin},
      {{{"terminal_id", ""}}, std::nullopt, -32602, kNoOrigin},
      {{{"terminal_id", 7}, {"chat_run_id", ""}}, std::nullopt, -32602, kNoOrigin},
      {{{"terminal_id", ""}, {"chat_run_id", "c"}, {"action", "new_tab"}}, std::nullopt, -32602, kChatAction},
      {{{"chat_run_id", "c"}}, std::nullopt, -32602, kChatAction},
      {{{"chat_run_id", "c"}, {"action", "coordination"}}, std::nullopt, -32004,
       "Originating remote Chat is no longer running"},
      {{{"chat_run_id", "c"}, {"action", "browser_close"}}, std::nullopt, -32004,
       "Originating remote Chat is no longer running"},
      {{{"chat_run_id", "c-live"}, {"action", "device_open"}}, "app-chat"},
      {{{"terminal_id", ""}, {"chat_run_id", "c-live"}, {"action", "coordination"}}, "app-chat"},
      {{{"chat_run_id", "c-live"}, {"action", "new_tab"}}, std::nullopt, -32602, kChatAction},
      {{{"chat_run_id", "c-done"}, {"action", "coordination"}}, std::nullopt, -32004,
       "Originating remote Chat is no longer running"},
  };
  for (const auto& c : cases) {
    auto origin = terminal_control::resolve_control_origin(c.params, *terminals, *chats);
    if (c.owner) {
      ASSERT_TRUE(std::holds_alternative<std::string>(origin)) << c.params;
      EXPECT_EQ(std::get<std::string>(origin), *c.owner);
    } else {
      ASSERT_TRUE(std::holds_alternative<RpcError>(origin)) << c.params;
      EXPECT_EQ(std::get<RpcError>(origin).code, c.code) << c.params;
      EXPECT_EQ(std::get<RpcError>(origin).message, c.message) << c.params;
    }
  }
}

// The wait is held between 60 and 3600 seconds: 30 is raised to 60, 120 is kept and 5000 is cut to
// 3600. A value of another type, such as the string 120, is ignored and gives 60. The method
// artifact.share under the action coordination has a fixed 900, whatever timeout is asked for.
// Under new_tab the same method changes nothing.
TEST(TerminalControlWait, LimitsFromTheParameters) {
  const std::vector<std::pair<Json, int>> cases = {
      {Json::object(), 60},
      {{{"timeout_seconds", 0}}, 60},
      {{{"timeout_seconds", 10}}, 60},
      {{{"timeout_seconds", 30}}, 60},
      {{{"timeout_seconds", "120"}}, 60},
      {{{"timeout_seconds", -5}}, 60},
      {{{"timeout_seconds", 120}}, 120},
      {{{"timeout_seconds", 5000}}, 3600},
      {{{"timeout_seconds", 7200}}, 3600},
      {{{"action", "coordination"}, {"method", "artifact.share"}, {"timeout_seconds", 30}}, 900},
      {{{"action", "coordination"}, {"method", "artifact.share"}, {"timeout_seconds", 7200}}, 900},
      {{{"action", "new_tab"}, {"method", "artifact.share"}}, 60},
  };
  for (const auto& [params, seconds] : cases) {
    EXPECT_EQ(terminal_control::terminal_control_wait(params).count(), seconds) << params;
  }
}

TEST(TerminalControlForward, TheAppsAnswerReachesTheCaller) {
  FakeApp app;
  app.answer_later("app-1", {{"ok", true}, {"result", {{"terminal_id", "t2"}}}});
  auto outcome = terminal_control::forward_terminal_control(
      app.route(), "app-1", {{"action", "new_tab"}, {"request_id", "mine"}, {"x", 1}}, std::chrono::seconds(20));
  ASSERT_EQ(outcome.kind, Kind::kReplied);
  ASSERT_TRUE(outcome.reply.ok());
  EXPECT_EQ(outcome.reply.value(), (Json{{"terminal_id", "t2"}}));
  const Json sent = app.last();
  // The caller's own request_id is replaced by a new one, so two callers using the same id cannot
  // receive each other's answers. Other members, such as x, pass through.
  EXPECT_NE(sent["request_id"], "mine");
  EXPECT_TRUE(is_valid_uuid(sent["request_id"].get<std::string>()));
  EXPECT_EQ(sent["x"], 1);
  // The entry is gone once the forward returns; one left behind would let a second answer be
  // accepted.
  EXPECT_TRUE(app.pending.entries.empty());
}

// An answer with ok true and no result is a success with null. For errors, code and message are
// judged separately. The code must be an integer that fits int32_t: 4294967296 is 2 to the 32nd
// and -2147483649 is one below the minimum, so both become -32603, as does 1.5, while the message
// big is kept. A message that is missing or not a string becomes the general text.
TEST(TerminalControlForward, AnswersAndTheirShapes) {
  struct Case {
    Json answer;
    bool ok;
    Json value;
    int32_t code = 0;
    std::string message = {};
  };
  const std::vector<Case> cases = {
      {{{"ok", true}}, true, Json()},
      {{{"ok", false}}, false, Json(), -32603, "Terminal control failed"},
      {{{"ok", false}, {"error", {{"code", 12}, {"message", ""}}}}, false, Json(), 12, ""},
      {{{"ok", false}, {"error", {{"code", -32099}, {"message", "busy"}}}}, false, Json(), -32099, "busy"},
      {{{"ok", false}, {"error", {{"code", 4294967296LL}, {"message", "big"}}}}, false, Json(), -32603, "big"},
      {{{"ok", false}, {"error", {{"code", -2147483649LL}}}}, false, Json(), -32603, "Terminal control failed"},
      {{{"ok", false}, {"error", {{"code", 1.5}, {"message", 3}}}}, false, Json(), -32603, "Terminal control failed"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.answer_later("app-1", c.answer);
    auto outcome = terminal_control::forward_terminal_control(app.route(), "app-1", Json::object(),
                                                              std::chrono::seconds(20));
    ASSERT_EQ(outcome.kind, Kind::kReplied) << c.answer;
    ASSERT_EQ(outcome.reply.ok(), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(outcome.reply.value(), c.value);
    } else {
      EXPECT_EQ(outcome.reply.error().code, c.code) << c.answer;
      EXPECT_EQ(outcome.reply.error().message, c.message) << c.answer;
    }
  }
}

// Zero connections reached and no sink at all give the same outcome. In both cases the pending
// entry must be removed again, since no answer will come to clear it.
TEST(TerminalControlForward, NotDeliveredAndTimedOut) {
  FakeApp app;
  app.reached = 0;
  EXPECT_EQ(terminal_control::forward_terminal_control(app.route(), "a", Json::object(), std::chrono::seconds(20)).kind,
            Kind::kNotDelivered);
  app.sink.reset();
  EXPECT_EQ(terminal_control::forward_terminal_control(app.route(), "a", Json::object(), std::chrono::seconds(20)).kind,
            Kind::kNotDelivered);
  EXPECT_TRUE(app.pending.entries.empty());

  FakeApp silent;
  auto outcome =
      terminal_control::forward_terminal_control(silent.route(), "a", Json::object(), std::chrono::milliseconds(50));
  // A request that was delivered but not answered has its own outcome, which lets callers tell it
  // from an absent app.
  EXPECT_EQ(outcome.kind, Kind::kTimedOut);
  EXPECT_TRUE(silent.pending.entries.empty());
  // The late answer finds nothing.
  auto late = terminal_control::complete_terminal_control(
      silent.pending, "a", {{"request_id", silent.last()["request_id"]}, {"ok", true}});
  EXPECT_EQ(late.error().code, -32004);
  EXPECT_EQ(late.error().message, "Terminal control is no longer pending");
  // A wait too long to add to the clock waits without a deadline.
  FakeApp forever;
  forever.answer_later("a", {{"ok", true}, {"result", 1}});
  EXPECT_EQ(terminal_control::forward_terminal_control(forever.route(), "a", Json::object(),
                                                       std::chrono::nanoseconds::max())
                .reply.value(),
            1);
}

TEST(TerminalControlComplete, ChecksAndOwnership) {
  FakeApp app;
  // The forward returns as soon as the first valid answer arrives, while the thread below may
  // still be writing second. Waiting for this flag orders those writes before the checks.
  std::atomic<bool> done{false};
  std::optional<RpcResult> foreign, second;
  app.on_send = [&](const std::string&, const Json& params) {
    // The id is copied into the thread because params is a reference that may be gone once the
    // hook returns.
    std::thread([&, id = params["request_id"]] {
      // The order is the point of the test. The wrong client's attempt must leave the entry in
      // place, or the owner's answer after it would fail. The owner's answer uses the entry up, so
      // the same call made again finds nothing.
      foreign = terminal_control::complete_terminal_control(app.pending, "intruder", {{"request_id", id}, {"ok", true}});
      auto first = terminal_control::complete_terminal_control(app.pending, "app-1",
                                                               {{"request_id", id}, {"ok", true}, {"result", "mine"}});
      EXPECT_TRUE(first.ok());
      EXPECT_EQ(first.value(), Json::object());
      second = terminal_control::complete_terminal_control(app.pending, "app-1", {{"request_id", id}, {"ok", true}});
      done = true;
    }).detach();
  };
  auto outcome =
      terminal_control::forward_terminal_control(app.route(), "app-1", Json::object(), std::chrono::seconds(20));
  EXPECT_EQ(outcome.reply.value(), "mine");
  while (!done) std::this_thread::yield();
  EXPECT_EQ(foreign->error().code, -32005);
  EXPECT_EQ(foreign->error().message, "Only the owning app may acknowledge terminal control");
  EXPECT_EQ(second->error().code, -32004);
  EXPECT_EQ(second->error().message, "Terminal control is no longer pending");

  // The shape is checked before the table: x is not a pending id, yet the complaint is about ok.
  // Types are strict, so the number 5 is no id and the string true is no boolean.
  const std::vector<std::pair<Json, std::string>> bad = {
      {Json::object(), "Missing request_id"},
      {{{"request_id", 5}, {"ok", true}}, "Missing request_id"},
      {{{"request_id", "x"}}, "Missing ok"},
      {{{"request_id", "x"}, {"ok", "true"}}, "Missing ok"},
      {Json(), "Missing request_id"},
  };
  for (const auto& [params, message] : bad) {
    auto r = terminal_control::complete_terminal_control(app.pending, "app-1", params);
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, message);
  }
  // An entry whose waiter already left (before removing it) is expired.
  auto channel = std::make_shared<ReplyChannel>();
  channel->closed = true;
  // The entry is still in the table but its channel is closed, which gives the message expired
  // instead of no longer pending.
  app.pending.entries["gone"] = PendingReply{"app-1", channel};
  auto expired = terminal_control::complete_terminal_control(app.pending, "app-1", {{"request_id", "gone"}, {"ok", true}});
  EXPECT_EQ(expired.error().message, "Terminal control expired");
}

// A hundred callers share twenty owners, so an owner has five requests open and its name alone
// cannot pick the right one. The number n travels out and back to show crossed answers.
TEST(TerminalControlForward, ManyConcurrentRequestsEachGetTheirOwnAnswer) {
  FakeApp app;
  std::mutex lock;
  std::vector<Json> waiting;
  app.on_send = [&](const std::string&, const Json& params) {
    std::lock_guard<std::mutex> guard(lock);
    waiting.push_back(params);
  };
  constexpr int kCallers = 100;
  std::vector<std::thread> callers;
  // Sized before the threads start, so each writes its own element without a lock or a
  // reallocation.
  std::vector<Json> got(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto outcome = terminal_control::forward_terminal_control(app.route(), "app-" + std::to_string(i % 20),
                                                                {{"n", i}}, std::chrono::seconds(60));
      got[i] = outcome.reply.ok() ? outcome.reply.value() : Json("failed");
    });
  }
  // Answer in reverse order of arrival, each from its own owner.
  size_t answered = 0;
  while (answered < kCallers) {
    std::vector<Json> batch;
    {
      std::lock_guard<std::mutex> guard(lock);
      // The batch is taken out under the lock and answered without it, so hooks on other threads
      // can go on adding requests.
      batch.swap(waiting);
    }
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      const int n = (*it)["n"];
      // The owner is worked out from n just as the caller did it, for example 37 % 20 gives
      // app-17. Another name would be refused.
      auto r = terminal_control::complete_terminal_control(
          app.pending, "app-" + std::to_string(n % 20),
          {{"request_id", (*it)["request_id"]}, {"ok", true}, {"result", {{"n", n}}}});
      EXPECT_TRUE(r.ok());
      ++answered;
    }
    std::this_thread::yield();
  }
  // Joining first makes the results complete and visible to this thread.
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], (Json{{"n", i}}));
}

TEST(AgentRename, ChecksExchangeAndAnswers) {
  auto terminals = terminal::new_terminal_registry();
  add_terminal(*terminals, "t1", "app-1");
  struct Case {
    Json params;
    int32_t code;
    std::string message;
    std::optional<std::string> data;
  };
  // A name of blanks, including the wide space U+3000, counts as missing. The string true is not
  // taken as clear, so that case does not conflict with its name and gets as far as delivery,
  // where the absent owner gives -32005. The terminal id is trimmed before use: nope comes back
  // without its spaces in data. Cases that list no data expect the error to have none.
  const std::vector<Case> refused = {
      {{{"terminal_id", "t1"}, {"display_name", "x"}, {"clear", true}}, -32602,
       "Pass either display_name or clear=true, not both"},
      {{{"terminal_id", "t1"}}, -32602, "Missing required parameter: 'display_name'"},
      {{{"terminal_id", "t1"}, {"display_name", " \u3000\t"}}, -32602, "Missing required parameter: 'display_name'"},
      {{{"terminal_id", "t1"}, {"display_name", "x"}, {"clear", "true"}}, -32005,
       "The Quillmoret client that owns this terminal is not connected", "Reconnect the remote workspace and retry"},
      {{{"display_name", "x"}}, -32602, "Run this command from an Quillmoret remote terminal",
       "QUILLMORET_TERMINAL_ID is missing"},
      {{{"terminal_id", "  "}, {"clear", true}}, -32602, "Run this command from an Quillmoret remote terminal",
       "QUILLMORET_TERMINAL_ID is missing"},
      {{{"terminal_id", " nope "}, {"clear", true}}, -32004, "Originating remote terminal was not found", "nope"},
  };
  // No connection is reached here, so a request that passes the checks ends as not connected
  // instead of waiting.
  FakeApp offline;
  offline.reached = 0;
  for (const auto& c : refused) {
    auto r = terminal_control::request_agent_rename(offline.route(), *terminals, c.params);
    ASSERT_FALSE(r.ok()) << c.params;
    EXPECT_EQ(r.error().code, c.code) << c.params;
    EXPECT_EQ(r.error().message, c.message) << c.params;
    EXPECT_EQ(r.error().data, c.data) << c.params;
  }
  EXPECT_TRUE(offline.pending.entries.empty());

  // Set and clear, answered by the owner.
  FakeApp app;
  app.on_send = [&](const std::string& client, const Json& params) {
    EXPECT_EQ(client, "app-1");
    std::thread([&, id = params["request_id"]] {
      EXPECT_TRUE(terminal_control::complete_agent_rename(app.pending, "app-1", {{"request_id", id}, {"ok", true}}).ok());
    }).detach();
  };
  // The id and the name are trimmed for the lookup and the caller's answer, while the app receives
  // the name with its spaces and newline, along with the unknown member extra.
  auto set = terminal_control::request_agent_rename(app.route(), *terminals,
                                                    {{"terminal_id", " t1 "}, {"display_name", "  Reviewer \n"}, {"extra", 1}});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value(), (Json{{"ok", true}, {"terminal_id", "t1"}, {"display_name", "Reviewer"}, {"clear", false}}));
  EXPECT_EQ(app.last()["extra"], 1);
  EXPECT_EQ(app.last()["display_name"], "  Reviewer \n");
  // A blank name beside clear is no conflict, since it counts as no name. The answer then carries
  // display_name as null.
  auto clear = terminal_control::request_agent_rename(app.route(), *terminals,
                                                      {{"terminal_id", "t1"}, {"display_name", "  "}, {"clear", true}});
  ASSERT_TRUE(clear.ok());
  EXPECT_EQ(clear.value(), (Json{{"ok", true}, {"terminal_id", "t1"}, {"display_name", nullptr}, {"clear", true}}));

  // The app's refusal, as it gave it.
  const std::vector<std::pair<Json, RpcError>> refusals = {
      {{{"code", 4294967296LL}}, {-32603, "The Quillmoret app rejected the agent rename", std::nullopt}},
      {{{"code", 17}, {"message", "  no  "}, {"data", " why "}}, {17, "no", std::string(" why ")}},
      {Json("bad"), {-32603, "The Quillmoret app rejected the agent rename", std::nullopt}},
  };
  for (const auto& [error, expected] : refusals) {
    // The init-capture copies error under its own name, because C++17 does not let a lambda
    // capture a structured binding directly. The thread takes a further copy as it can outlive the
    // hook call.
    app.on_send = [&, error = error](const std::string&, const Json& params) {
      std::thread([&, id = params["request_id"], error] {
        terminal_control::complete_agent_rename(app.pending, "app-1", {{"request_id", id}, {"ok", false}, {"error", error}});
      }).detach();
    };
    auto r = terminal_control::request_agent_rename(app.route(), *terminals, {{"terminal_id", "t1"}, {"clear", true}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, expected.code);
    EXPECT_EQ(r.error().message, expected.message);
    EXPECT_EQ(r.error().data, expected.data);
  }
}

TEST(AgentRename, SilentAppTimesOutAndLateAnswersAreRefused) {
  auto terminals = terminal::new_terminal_registry();
  add_terminal(*terminals, "t1", "app-1");
  FakeApp app;
  std::optional<RpcResult> foreign;
  app.on_send = [&](const std::string&, const Json& params) {
    // This answers from inside the sink, on the forwarding thread. It gets -32005 and not -32004,
    // which shows that the entry is registered before the request is sent. The refusal does not
    // end the wait, so the rename still times out.
    foreign = terminal_control::complete_agent_rename(app.pending, "other", {{"request_id", params["request_id"]}, {"ok", true}});
  };
  auto r = terminal_control::request_agent_rename(app.route(), *terminals, {{"terminal_id", "t1"}, {"clear", true}},
                                                  std::chrono::milliseconds(50));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -32006);
  EXPECT_EQ(r.error().message, "The Quillmoret app did not confirm the agent rename");
  EXPECT_EQ(r.error().data, "No response was received within 1 seconds");  // the 50 ms wait, rounded up
  EXPECT_EQ(foreign->error().code, -32005);
  EXPECT_EQ(foreign->error().message, "Only the Quillmoret client that owns the terminal may acknowledge this rename");
  const std::string id = app.last()["request_id"];
  // Even the rightful owner is refused after the timeout, and the error's data carries the id it
  // tried to answer.
  auto late = terminal_control::complete_agent_rename(app.pending, "app-1", {{"request_id", id}, {"ok", true}});
  EXPECT_EQ(late.error().code, -32004);
  EXPECT_EQ(late.error().message, "Agent rename request is no longer pending");
  EXPECT_EQ(late.error().data, id);
  // A request_id of blanks counts as missing, and ok must be a real boolean, so 1 is refused.
  // These checks come before the lookup, as the id x is not pending either.
  for (const auto& [params, message] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "Missing required parameter: 'request_id'"},
           {{{"request_id", "  "}, {"ok", true}}, "Missing required parameter: 'request_id'"},
           {{{"request_id", "x"}, {"ok", 1}}, "Missing required parameter: 'ok'"}}) {
    EXPECT_EQ(terminal_control::complete_agent_rename(app.pending, "app-1", params).error().message, message);
  }
}

}  // namespace
}  // namespace qm::test
