// Structured chats through the daemon with the JSON-lines fixture provider.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "agent_session/chat_fixture.h"

namespace qm::test {
namespace {

// Drives the daemon's agentChat methods through ChatHarness and compares replies, pushed events
// and the state of provider processes with fixed expectations. Each test builds its own harness,
// so no run passes from one test to another; within a test the run id from the start is the key
// for the later calls. The harness stores pushed events per run, and events_until walks them again
// from the first, so a later call returns the earlier events too. A test that releases a harness
// run itself must then call forget, or the harness destructor would release it a second time.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that ends it. For "12 (a) b) Z 1" the state letter is two characters after that last
  // ')'.
  auto close = line.rfind(')');
  // A zombie has exited and only waits to be reaped, so it counts as gone. A line without ')' or
  // too short to hold a state counts as a live process.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The ASSERT leaves only this helper, so a loop in the caller goes on with its next case. A call
// that got no answer arrives as null, has no "error" and fails here with its label. An error
// without data compares equal to an empty `data`.
void expect_error(const Json& response, int code, const std::string& message, const std::string& data,
                  const std::string& label) {
  ASSERT_TRUE(response.contains("error")) << label << ": " << response.dump();
  EXPECT_EQ(response["error"]["code"], code) << label;
  EXPECT_EQ(response["error"]["message"], message) << label;
  EXPECT_EQ(response["error"].value("data", ""), data) << label;
}

TEST(AgentChatDaemon, AnswersEveryRefusalWithItsTextAndCode) {
  ChatHarness chat;
  const std::string file = chat.home() + "/plain-file";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // request names it. It serves two cases: a cwd that is no folder, and a program without execute
  // permission.
  std::ofstream(file) << "x";
  const std::string start_failed = "Failed to start structured provider chat";
  Json no_env = chat.start_params({"claude"});
  // Overrides can replace members of the params but not remove them, so the missing member needs
  // an erase.
  no_env.erase("environment");
  struct Case {
    std::string label;
    Json params;
    std::string message;
    std::string data;
  };
  // start_params sends the three ids as empty strings, which is a stand-alone start. Setting one
  // of them makes an incomplete set; setting all three asks for a binding, which this daemon does
  // not have. An "environment" override replaces the whole object.
  const std::vector<Case> starts = {
      {"unreadable params", no_env, "Invalid structured chat request", "missing field `environment`"},
      {"one id only", chat.start_params({"claude"}, {{"terminalId", "t"}}), start_failed,
       "terminalId, launchId, and providerSessionId must be supplied together"},
      {"binding", chat.start_params({"claude"}, {{"terminalId", "t"}, {"launchId", "l"}, {"providerSessionId", "s"}}),
       start_failed, "remote terminal has no exact provider-session binding"},
      {"cwd not a folder", chat.start_params({"claude"}, {{"cwd", file}}), start_failed, "cwd is not a directory"},
      {"empty argument", chat.start_params({"claude", ""}), start_failed, "structured provider command is invalid"},
      {"empty command", chat.start_params({}), start_failed, "structured provider command is invalid"},
      {"unset variable", chat.start_params({"$NOPE/agent"}), start_failed,
       "structured provider path references unavailable $NOPE"},
      {"unknown program", chat.start_params({"no-such-agent-xyz"}), start_failed,
       "no-such-agent-xyz was not found in the request, login-shell, or fallback PATH on this host"},
      {"not executable", chat.start_params({file}), start_failed, file + " is not an executable file on this host"},
      {"bad env key", chat.start_params({"/bin/true"}, {{"environment", {{"A=B", "1"}}}}), start_failed,
       "structured provider environment is invalid"},
      {"empty env key", chat.start_params({"/bin/true"}, {{"environment", {{"", "1"}}}}), start_failed,
       "structured provider environment is invalid"},
      {"bad run id", chat.start_params({"/bin/true"}, {{"runId", "nope"}}), start_failed, "runId must be a UUID"},
  };
  for (const auto& c : starts) expect_error(chat.start(c.params), -32006, c.message, c.data, c.label);

  // This run stays alive for the checks below: the duplicate id, the input with a NUL byte and the
  // calls of another client need a run that exists.
  const std::string id = chat.start_provider({"wait"}, {{"keepStdinOpen", true}});
  expect_error(chat.start(chat.start_params({"/bin/true"}, {{"runId", id}})), -32006, start_failed,
               "structured chat run already exists", "duplicate run id");

  // Well formed as a UUID, so the refusals below come from the lookup and not from the form of the
  // id.
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  struct RunCase {
    std::string method;
    Json params;
    int code;
    std::string message;
    std::string data;
  };
  // The oversized write names a missing run yet expects -32006, not -32007: the input is judged
  // before the run is looked up. 4194305 is one byte over the 4 MiB limit. The text with a NUL
  // needs its explicit length 3, or it would end after "a". An empty last column means that the
  // error carries no data.
  const std::vector<RunCase> runs = {
      {"agentChat/write", {{"runId", missing}, {"data", "x"}}, -32007, "Failed to write structured provider input",
       "structured chat run was not found"},
      {"agentChat/write", {{"runId", missing}, {"data", std::string(4194305, 'x')}}, -32006,
       "Failed to write structured provider input", "structured chat input is invalid"},
      {"agentChat/write", {{"runId", id}, {"data", std::string("a\0b", 3)}}, -32006,
       "Failed to write structured provider input", "structured chat input is invalid"},
      {"agentChat/interrupt", {{"runId", missing}}, -32007, "Failed to interrupt structured provider chat",
       "structured chat run was not found"},
      {"agentChat/closeInput", Json::object(), -32007, "Failed to close structured provider input",
       "structured chat run was not found"},
      {"agentChat/release", {{"runId", missing}}, -32007, "Failed to release structured provider chat",
       "structured chat run was not found"},
      {"agentChat/events", {{"runId", missing}}, -32007, "Failed to replay structured provider events",
       "structured chat run was not found"},
      {"agentChat/events", {{"runId", 5}}, -32602, "Invalid parameter 'runId': expected a string", ""},
  };
  for (const auto& c : runs) expect_error(chat.call(c.method, c.params), c.code, c.message, c.data, c.method);

  // Another client sees the run as someone else's.
  TestClient other = chat.daemon().client("other-client");
  // One params object serves the five methods. The code is -32006, where an unknown run would give
  // -32007.
  for (const char* method : {"agentChat/write", "agentChat/interrupt", "agentChat/closeInput", "agentChat/release",
                             "agentChat/events"}) {
    auto response = other.call(method, {{"runId", id}, {"data", "x"}});
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["error"]["code"], -32006) << method;
    EXPECT_EQ((*response)["error"]["data"], "structured chat run belongs to another remote client") << method;
  }
  auto listed = other.call("agentChat/list");
  // Listing is no error for a client without runs; it just leaves out those of others.
  EXPECT_EQ((*listed)["result"]["runs"], Json::array());
}

TEST(AgentChatDaemon, RunsFromStartToReleaseWithReplay) {
  ChatHarness chat;
  // The echo action reports each line and then the end of input. The sleep after it keeps the
  // process alive, so that a write to closed stdin can be told apart from a write to a completed
  // run.
  Json response = chat.start(chat.start_params(chat.provider({"echo", "sleep:60"}),
                                               {{"keepStdinOpen", true}, {"stdin", "first\n"}}));
  ASSERT_TRUE(response.contains("result")) << response.dump();
  const Json& result = response["result"];
  // This is the number the first event will get, as events[0] shows below.
  EXPECT_EQ(result["nextSequence"], 1);
  EXPECT_EQ(result["executable"], "/usr/bin/python3");
  EXPECT_FALSE(result.contains("version"));
  EXPECT_FALSE(result.contains("sharedAppServer"));
  const std::string id = result["runId"];

  EXPECT_EQ(chat.call("agentChat/write", {{"runId", id}, {"data", "second\n"}})["result"], Json::object());
  EXPECT_EQ(chat.call("agentChat/closeInput", {{"runId", id}})["result"], Json::object());
  // Events of other kinds have no record, so the predicate checks for one before it looks inside.
  auto events = chat.events_until(id, [](const Json& e) { return e.contains("record") && e["record"].contains("eof"); });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Json{{"runId", id}, {"sequence", 1}, {"kind", "providerRecord"}, {"record", {{"echo", "first"}}}}));
  EXPECT_EQ(events[1]["record"]["echo"], "second");

  auto write_error = [&] { return chat.call("agentChat/write", {{"runId", id}, {"data", "x"}})["error"]["data"]; };
  EXPECT_EQ(write_error(), "structured chat stdin is closed");
  // Closing twice is accepted; only a write notices that stdin is closed.
  EXPECT_EQ(chat.call("agentChat/closeInput", {{"runId", id}})["result"], Json::object());

  EXPECT_EQ(chat.call("agentChat/interrupt", {{"runId", id}})["result"], Json::object());
  EXPECT_EQ(chat.call("agentChat/interrupt", {{"runId", id}})["result"], Json::object());
  events = chat.events_until_completed(id);
  // The harness hands out the run's events from the start again: the three seen before and the
  // completion.
  ASSERT_EQ(events.size(), 4u);
  // Ended by the interrupt, the provider has no exit status of its own, and -1 is reported.
  EXPECT_EQ(events[3], (Json{{"runId", id}, {"sequence", 4}, {"kind", "completed"}, {"exitCode", -1}}));
  // The same write now gets another reason: completion is reported ahead of the closed stdin.
  EXPECT_EQ(write_error(), "structured chat run has already completed");
  EXPECT_EQ(chat.call("agentChat/interrupt", {{"runId", id}})["result"], Json::object());

  Json page = chat.call("agentChat/events", {{"runId", id}})["result"];
  EXPECT_EQ(page["events"].size(), 4u);
  EXPECT_EQ(page["events"][0]["sequence"], 1);
  EXPECT_EQ(page["oldestSequence"], 1);
  // One past the last event: sequences 1 to 4 were used, so the next is 5.
  EXPECT_EQ(page["nextSequence"], 5);
  EXPECT_EQ(page["completed"], true);
  EXPECT_EQ(page["exitCode"], -1);
  // sinceSequence is exclusive: 4 asks for events after the fourth, and there are none.
  EXPECT_EQ(chat.call("agentChat/events", {{"runId", id}, {"sinceSequence", 4}})["result"]["events"], Json::array());

  Json runs = chat.call("agentChat/list", Json::object())["result"]["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["runId"], id);
  EXPECT_EQ(runs[0]["completed"], true);
  EXPECT_EQ(runs[0]["exitCode"], -1);
  EXPECT_EQ(runs[0]["cwd"], chat.home());
  EXPECT_EQ(runs[0]["sharedAppServer"], false);

  EXPECT_EQ(chat.call("agentChat/release", {{"runId", id}})["result"], Json::object());
  chat.forget(id);
  EXPECT_EQ(chat.call("agentChat/list", Json::object())["result"]["runs"], Json::array());
  EXPECT_EQ(chat.call("agentChat/events", {{"runId", id}})["error"]["code"], -32007);
}

TEST(AgentChatDaemon, TurnsOutputLinesAndExitIntoEvents) {
  ChatHarness chat;
  const std::string id = chat.start_provider({"echo", "out:42", "out:hello", "out:", "rawout:7b2274223a2261ff227d0a",
                                              "err:  warning  ", "exit:3"},
                                             {{"stdin", "only\n"}});
  auto events = chat.events_until_completed(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["exitCode"], 3);
  // Lines from stdout and stderr travel on separate pipes, so the order of diagnostics between
  // them is not fixed. A multiset ignores the order but still notices a message reported twice.
  std::multiset<std::string> diagnostics;
  std::vector<Json> records;
  for (const auto& e : events) {
    if (e["kind"] == "diagnostic") diagnostics.insert(e["message"].get<std::string>());
    if (e["kind"] == "providerRecord") records.push_back(e["record"]);
  }
  // Of the plain output, 42 is JSON but no object, "hello" is passed on as text, and the empty
  // line yields no event. The stderr line loses its surrounding blanks.
  EXPECT_EQ(diagnostics, (std::multiset<std::string>{"provider emitted a non-object JSON value", "hello", "warning"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (Json{{"echo", "only"}}));  // stdin was written, then closed
  EXPECT_EQ(records[1], (Json{{"eof", true}}));
  // EF BF BD is U+FFFD, the replacement character: text that is not valid UTF-8 still gives a
  // record.
  EXPECT_EQ(records[2], (Json{{"t", "a\xEF\xBF\xBD"}}));
}

TEST(AgentChatDaemon, EndsTheWholeGroupWithTermThenKill) {
  ChatHarness chat;
  // The provider leaves a child that ignores SIGTERM and exits.
  std::string id = chat.start_provider({"child-stubborn", "exit:0"});
  auto events = chat.events_until_completed(id);
  const Json child = record_with(events, "child");
  ASSERT_TRUE(child.is_object());
  // The code is the provider's own, although its child was still there when it exited.
  EXPECT_EQ(events.back()["exitCode"], 0);
  // Polled, because the completion of the provider does not promise that the child is gone
  // already.
  EXPECT_TRUE(eventually([&] { return process_gone(child["child"].get<pid_t>()); }));
  // Completed and drained: released at once.
  EXPECT_EQ(chat.call("agentChat/release", {{"runId", id}})["result"], Json::object());
  chat.forget(id);

  // A provider that ignores SIGTERM itself is killed by the interrupt's SIGKILL.
  id = chat.start_provider({"ignore-term", "child-stubborn", "wait"});
  // Waiting for the record first gives the child's pid and shows that the provider has got past
  // ignore-term before the signal is sent.
  events = chat.events_until(id, [](const Json& e) { return e.contains("record"); });
  const pid_t survivor = record_with(events, "child")["child"].get<pid_t>();
  EXPECT_EQ(chat.call("agentChat/interrupt", {{"runId", id}})["result"], Json::object());
  events = chat.events_until_completed(id);
  EXPECT_EQ(events.back()["exitCode"], -1);
  // No polling here: after an interrupt, completion must not be reported before the group is gone.
  EXPECT_TRUE(process_gone(survivor));

  // Release of a running provider waits for its group.
  id = chat.start_provider({"ignore-term", "child-stubborn", "wait"});
  events = chat.events_until(id, [](const Json& e) { return e.contains("record"); });
  const pid_t released = record_with(events, "child")["child"].get<pid_t>();
  EXPECT_EQ(chat.call("agentChat/release", {{"runId", id}})["result"], Json::object());
  chat.forget(id);
  // Checked directly after the reply, so a release that answered before the group ended would fail
  // here.
  EXPECT_TRUE(process_gone(released));
  EXPECT_EQ(chat.events_until_completed(id).back()["kind"], "completed");  // still told to the owner
}

TEST(AgentChatDaemon, AProviderThatNeverReadsStallsOnlyItsOwnWrite) {
  ChatHarness chat;
  const std::string id = chat.start_provider({"wait"}, {{"keepStdinOpen", true}});
  // 4194304 bytes is the largest input accepted and far more than a pipe holds, so the write
  // blocks on a provider that does not read. send_request does not wait; the answer is collected
  // by its id below.
  const uint64_t stalled = chat.client().send_request("agentChat/write", {{"runId", id}, {"data", std::string(4194304, 'x')}});
  // Other connections of the same client and other clients are answered meanwhile.
  TestClient second = chat.daemon().client("chat-client");
  auto page = second.call("agentChat/events", {{"runId", id}});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["result"]["completed"], false);
  TestClient other = chat.daemon().client("other-client");
  EXPECT_TRUE(other.call("agentChat/list"));
  // Started past the harness, which therefore does not remember the run. The test releases it
  // through `other`, since the harness client would not be its owner.
  auto start = other.call("agentChat/start", chat.start_params({"/bin/true"}));
  ASSERT_TRUE(start && start->contains("result"));
  other.call("agentChat/release", {{"runId", (*start)["result"]["runId"]}});

  // The wait has to be longer than the 10 s the daemon allows the provider.
  auto answer = chat.client().wait_response(stalled, std::chrono::seconds(30));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"]["data"],
            "failed to write structured chat stdin: the provider did not read its input within 10 s");
}

TEST(AgentChatDaemon, GivesTheProviderItsEnvironment) {
  // The stale id is in the daemon's own environment and must not be inherited by a provider
  // without a terminal.
  ChatHarness chat({"QUILLMORET_TERMINAL_ID=stale"});
  const std::string bin = chat.home() + "/.quillmoret/bin";
  const std::string id = chat.start_provider(
      {"env", "argv", "cwd"},
      {{"environment", {{"EXTRA", "1"}, {"QUILLMORET_REMOTE", "0"}, {"PATH", "/usr/bin:/bin"}}}});
  auto events = chat.events_until_completed(id);
  const Json env = record_with(events, "env")["env"];
  ASSERT_TRUE(env.is_object());
  EXPECT_EQ(env["EXTRA"], "1");
  EXPECT_EQ(env["QUILLMORET_SOCKET_PATH"], chat.daemon().socket_path());
  EXPECT_EQ(env["QUILLMORET_CHAT_RUN_ID"], id);
  EXPECT_EQ(env["QUILLMORET_WORKTREE_PATH"], chat.home());
  EXPECT_EQ(env["QUILLMORET_REMOTE"], "1");
  EXPECT_EQ(env["QUILLMORET_DAEMON_VERSION"], "0.9.61");
  EXPECT_FALSE(env.contains("QUILLMORET_TERMINAL_ID"));
  EXPECT_EQ(env["PATH"], bin + ":/usr/bin:/bin");
  EXPECT_EQ(env["HOME"], chat.home());
  EXPECT_EQ(record_with(events, "cwd")["cwd"], chat.home());
  EXPECT_EQ(record_with(events, "argv")["argv"][1], "env");

  // A managed folder that others can write stays off PATH.
  ::chmod(bin.c_str(), 0777);
  const std::string second = chat.start_provider({"env"}, {{"environment", {{"PATH", "/usr/bin:/bin"}}}});
  EXPECT_EQ(record_with(chat.events_until_completed(second), "env")["env"]["PATH"], "/usr/bin:/bin");
  ::chmod(bin.c_str(), 0700);
}

}  // namespace
}  // namespace qm::test
