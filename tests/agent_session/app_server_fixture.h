// Chats on shared app servers of the stand-in (tests/fixtures), driven
// through the chat registry as the agentChat/ methods drive it, with every
// event collected per run.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session/agent_registry.h"
#include "agent_session/app_server/shared_app_server.h"
#include "agent_session/chat_control.h"
#include "agent_session/chat_start.h"
#include "support/test_client.h"

namespace qm::test {

inline std::string app_server_stand_in() {
  return std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session/app_server_stand_in.py";
}

// The events the registry's sink delivered, by run id.
class EventCollector {
 public:
  void add(const Json& event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_[event["runId"].get<std::string>()].push_back(event);
    changed_.notify_all();
  }
  // Waits until an event of the run satisfies `match`; the events up to and
  // including it (all of them when none matched in time).
  template <typename Match>
  std::vector<Json> until(const std::string& run_id, Match match, std::chrono::milliseconds timeout) {
    // The lock is held while `match` runs, so `match` must not call back into the collector. The
    // scan begins at the run's first event, so one delivered before this call also counts.
    std::unique_lock<std::mutex> guard(lock_);
    std::vector<Json> out;
    // Kept across wake-ups, so `match` sees each event once and in order, and a matcher that
    // counts its calls works.
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto& list = events_[run_id];
      for (; seen < list.size(); ++seen) {
        out.push_back(list[seen]);
        if (match(list[seen])) return out;
      }
      // A timeout ends the wait only when nothing is left to look at. If it strikes with 3 events
      // seen and 4 stored, the loop checks the fourth first, and the next wait then ends at once.
      if (changed_.wait_until(guard, deadline) == std::cv_status::timeout && seen == events_[run_id].size()) return out;
    }
  }
  std::vector<Json> all(const std::string& run_id) {
    std::lock_guard<std::mutex> guard(lock_);
    return events_[run_id];
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Json>> events_;
};

// A server request may carry the same id as a response, so a record with a method is refused:
// `{"id":70,"method":"item/approve"}` is no answer to request 70.
inline bool has_record_id(const Json& event, const Json& id) {
  return event.contains("record") && event["record"].contains("id") && event["record"]["id"] == id &&
         !event["record"].contains("method");
}

class AppServerChats {
 public:
  AppServerChats() : registry_(agent_session::new_agent_registry()), events_(std::make_shared<EventCollector>()) {
    // The lambda holds its own reference to the collector instead of `this`, so an event delivered
    // late still has somewhere to go.
    registry_->event_sink = [events = events_](const std::string&, const Json& params) {
      events->add(params);
      return size_t(1);
    };
    std::filesystem::create_directories(dir_.path() + "/bin");
    program_ = dir_.path() + "/bin/quillmoret";
    std::filesystem::create_symlink(app_server_stand_in(), program_);
  }
  ~AppServerChats() {
    // Runs still recorded are released under the lock, and the result is ignored because a run may
    // have ended by itself.
    std::lock_guard<std::mutex> chat(registry_->lock);
    for (const auto& [run_id, client] : started_) (void)agent_session::release_chat(*registry_, client, run_id);
  }

  agent_session::ChatRegistry& registry() { return *registry_; }
  const std::string& log_path() const { return log_; }
  const std::string& cwd() const { return dir_.path(); }

  // The stand-in's command: its flags, then "app-server".
  std::vector<std::string> command(const std::vector<std::string>& flags = {}) const {
    // Every process of one fixture gets the same log path, which is why log lines need a pid to
    // tell them apart.
    std::vector<std::string> out = {program_, "--log", log_};
    out.insert(out.end(), flags.begin(), flags.end());
    out.push_back("app-server");
    return out;
  }
  agent_session::StartStructuredChatRequest request(const std::vector<std::string>& flags = {},
                                                    std::map<std::string, std::string> env = {}) const {
    agent_session::StartStructuredChatRequest r;
    r.command = command(flags);
    r.cwd = dir_.path();
    r.environment = std::move(env);
    r.keep_stdin_open = true;
    r.shared_app_server = true;
    return r;
  }
  agent_session::StartOutcome start(agent_session::StartStructuredChatRequest r, const std::string& client = "c1") {
    std::unique_lock<std::mutex> chat(registry_->lock);
    auto outcome = agent_session::start_structured_chat(*registry_, chat, client, std::move(r));
    // A refused start is not recorded, so the destructor has nothing to release for it.
    if (outcome.started) started_[outcome.started->run_id] = client;
    return outcome;
  }
  // The run id of a shared start; fails the test otherwise.
  std::string start_shared(const std::vector<std::string>& flags = {}, std::map<std::string, std::string> env = {},
                           const std::string& client = "c1") {
    auto outcome = start(request(flags, std::move(env)), client);
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the caller gets an empty run id.
    EXPECT_TRUE(outcome.started) << outcome.error;
    if (!outcome.started) return {};
    EXPECT_TRUE(outcome.started->shared_app_server);
    return outcome.started->run_id;
  }

  // agentChat/write: nothing on success, else the failure text.
  std::optional<std::string> write(const std::string& run_id, const std::string& text) {
    std::lock_guard<std::mutex> chat(registry_->lock);
    // Preparing and performing happen under one hold of the lock. A plan with neither an error nor
    // a write counts as success with nothing to send.
    auto plan = agent_session::prepare_chat_write(*registry_, started_[run_id], run_id, text);
    if (!plan.error.empty()) return plan.error;
    if (plan.write) return agent_session::perform_chat_write(*plan.write, text);
    return std::nullopt;
  }
  // Sends one request and waits for the response under the Chat's own id.
  Json call(const std::string& run_id, const Json& request) {
    EXPECT_EQ(write(run_id, request.dump() + "\n"), std::nullopt);
    // The search covers the run's whole history, so an id must be new to the run: a second request
    // under id 9002 would be given the first one's answer.
    auto events = until(run_id, [&](const Json& e) { return has_record_id(e, request["id"]); });
    EXPECT_FALSE(events.empty() || !has_record_id(events.back(), request["id"])) << request.dump();
    return events.empty() ? Json() : events.back()["record"];
  }
  Json call(const std::string& run_id, int id, const std::string& method, const Json& params = Json::object()) {
    return call(run_id, Json{{"id", id}, {"method", method}, {"params", params}});
  }
  // initialize, then the server's pid.
  int initialize(const std::string& run_id) {
    Json answer = call(run_id, 9001, "initialize", {{"clientInfo", {{"name", "tests"}}}});
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer["result"].value("pid", 0);
  }
  int pid_of(const std::string& run_id) { return call(run_id, 9002, "fixture/pid")["result"].value("pid", 0); }
  std::string start_thread(const std::string& run_id, int id) {
    return call(run_id, id, "thread/start", {{"cwd", cwd()}})["result"]["thread"]["id"].get<std::string>();
  }

  template <typename Match>
  std::vector<Json> until(const std::string& run_id, Match match,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return events_->until(run_id, match, timeout);
  }
  std::vector<Json> events(const std::string& run_id) { return events_->all(run_id); }
  std::vector<Json> completed(const std::string& run_id) {
    return until(run_id, [](const Json& e) { return e["kind"] == "completed"; });
  }

  // The lines the stand-in processes received, as JSON (pid first).
  std::vector<std::pair<int, Json>> received() const {
    std::vector<std::pair<int, Json>> out;
    std::istringstream in(slurp(log_));
    std::string line;
    while (std::getline(in, line)) {
      // A line such as `41 {"id":1}` gives pid 41 and an object. Text that does not parse is kept
      // as a JSON string, which the filter by method then skips.
      const size_t space = line.find(' ');
      auto parsed = parse_json_strict(line.substr(space + 1));
      out.emplace_back(std::stoi(line.substr(0, space)), parsed ? *parsed : Json(line.substr(space + 1)));
    }
    return out;
  }
  // Received messages with this method (or, for "", the answers).
  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& [pid, message] : received()) {
      if (!message.is_object()) continue;
      if (method.empty() ? !message.contains("method") : message.value("method", "") == method) out.push_back(message);
    }
    return out;
  }
  // For a run the test released itself, so that the destructor does not release it again.
  void forget(const std::string& run_id) { started_.erase(run_id); }

 private:
  // Declared first because `log_` is built from it, and so destroyed last, after the registry and
  // the collector references.
  TempDir dir_{"qmas"};
  std::string program_;
  std::string log_ = dir_.file("received.log");
  std::shared_ptr<agent_session::ChatRegistry> registry_;
  std::shared_ptr<EventCollector> events_;
  std::map<std::string, std::string> started_;  // run id -> client
};

inline bool process_running(int pid) {
  // Signal 0 only tests for existence. A pid of 0 or below would address process groups, so it is
  // refused first.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may contain some itself, so the last one counts: in
  // `41 (a) b) S` the state is two characters after it. A zombie still accepts signal 0 but counts
  // as not running.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace qm::test
