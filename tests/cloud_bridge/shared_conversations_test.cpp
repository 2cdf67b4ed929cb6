// Shared conversations end to end: the cloud API stand-in answers registry
// refreshes and claims, two test clients play two Macs on control
// connections, and the conversations behind the sessions are real: bash
// terminals, Chat runs of the JSON-lines provider and bindings made with
// agentSession/register.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/encoding.h"
#include "support/cloud_api_stand_in.h"
#include "support/codex_binding.h"
#include "support/test_client.h"
#include "wire/frame.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TestClient;
using test::TestDaemon;
using namespace std::chrono_literals;

// Both Macs register this workspace in SetUp, and ws() puts it into the params of later calls, so
// the daemon keeps one registry entry that both clients work on.
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
const std::string kToken32(32, 'k');
const std::string kRuntimeToken = "rt_0123456789abcdefghijklmnopqrstuvwxyz";
// The letters matter here: upper(kU1) gives a different spelling, while kU2 to kU4 hold digits and
// dashes alone and would come back unchanged. Tests of id spelling therefore have to use this one.
const std::string kU1 = "1aaaaaaa-1111-4111-8111-11111111111a";
const std::string kU2 = "22222222-2222-4222-8222-222222222222";
const std::string kU3 = "33333333-3333-4333-8333-333333333333";
const std::string kU4 = "44444444-4444-4444-8444-444444444444";
const std::string kLaunch = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
// The same text turns up in two places: as the attachment_error kept on a session after a refresh,
// and as the error message of a claim.
constexpr const char* kDuplicateRuns =
    "More than one live run owns this conversation; close the duplicate before handing off";

// Resolves links and dots so that paths built from the result compare equal to the ones the daemon
// reports. When realpath fails, for example because the path does not exist, the input comes back
// unchanged.
std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The cast to unsigned char comes first because std::toupper is undefined for negative values
// other than EOF, which a plain char may hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The struct
// starts zeroed, so a missing path gives 0 and fails a comparison with 0600 or 0700.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions together with set-uid, set-gid and
  // sticky, so an unexpected special bit shows up as well.
  return st.st_mode & 07777;
}

// A session as the cloud lists it.
Json cloud_session(const std::string& id, uint64_t epoch, const Json& native, const Json& active = nullptr) {
  // An unheld session carries active_client_id as an explicit null. The user and device members
  // are then left out of the answer, and the daemon is expected to fill them in as null.
  Json s = {{"id", id}, {"epoch", epoch}, {"native_reference", native}, {"active_client_id", active}};
  if (active.is_string()) {
    // User and device are derived from the client id, so a test can predict them: the holder
    // "mac-a" gives "user-mac-a" and "device-mac-a".
    s["active_user_id"] = "user-" + active.get<std::string>();
    s["active_device_id"] = "device-" + active.get<std::string>();
  }
  return s;
}

// The keys of an object, in order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  // Anything but an object, such as the error string refresh() may return, gives an empty list and
  // no exception.
  if (!object.is_object()) return keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Fixture with one daemon, one test cloud API and a control connection for each Mac. SetUp leaves
// the workspace registered by both Macs and sharing enabled by mac-a with an empty registry at
// revision 0, and the tests then script the next cloud answer and trigger the call that reads it.
class SharedConversations : public ::testing::Test {
 protected:
  // The order matters: registration comes before the identity call, the identity supplies host_id
  // for the state answers, and those answers must be in place before enable(), which refreshes
  // from the cloud itself.
  void SetUp() override {
    // The outbox is placed inside the test's own folder so that records() and the checkpoint tests
    // can read what the daemon stores on disk.
    daemon = std::make_unique<TestDaemon>(
        std::vector<std::string>{"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + files.path() + "/outbox"});
    ASSERT_TRUE(daemon->ready());
    // The canonical form is taken once here, and project is built from it, because the tests
    // compare these paths as plain text with the cwd values in the daemon's answers.
    home = canonical(daemon->home());
    project = home + "/proj";
    fs::create_directories(project);
    // Both Macs register the same root with the same token and differ in the device name alone, so
    // they are two clients of one workspace.
    for (const char* mac : {"mac-a", "mac-b"}) {
      ASSERT_EQ(outcome(call(mac, "cloud.bridge.register",
                             {{"workspace_id", kWorkspace}, {"root", project}, {"token", kToken32}, {"device", mac}})),
                "ok");
    }
    auto identity = call("mac-a", "cloud.bridge.identity", ws());
    ASSERT_EQ(outcome(identity), "ok");
    host_id = (*identity)["result"]["host_id"];
    // The relay thread that enabling starts finds no relay and backs off.
    api.respond_to("ticket", {{"status", 503}});
    // Revision 0 with no sessions is the starting point, so a test can begin with revision 1 and
    // have it count as newer.
    answer_state(Json::array(), 0);
    ASSERT_EQ(enable(kRuntimeToken), "ok");
  }

  // Takes its argument by value, so the caller's object stays as it was. A workspace_id already
  // present is overwritten, which is why calls for another workspace build their params by hand.
  Json ws(Json extra = Json::object()) const {
    extra["workspace_id"] = kWorkspace;
    return extra;
  }
  std::optional<Json> call(const std::string& mac, const std::string& method, const Json& params,
                           std::chrono::milliseconds timeout = 30s) {
    return client(mac).call(method, params, timeout);
  }
  // Connects a Mac on first use and hands out the same connection afterwards. The reference stays
  // valid while other Macs are added, because std::map does not move its elements. A client that a
  // test closes stays in the map and is not reconnected.
  TestClient& client(const std::string& mac) {
    auto it = clients.find(mac);
    if (it == clients.end()) it = clients.emplace(mac, daemon->client(mac, ChannelRole::kControl)).first;
    return it->second;
  }
  // The error message of a cloud bridge response (always -32602), or "ok".
  static std::string outcome(const std::optional<Json>& response) {
    // A missing answer gets a text of its own, so a timeout fails the comparison with "ok" or with
    // the expected message and is not taken for either.
    if (!response) return "no response";
    if (response->contains("error")) {
      EXPECT_EQ((*response)["error"]["code"], -32602) << response->dump();
      return (*response)["error"]["message"];
    }
    return "ok";
  }
  // For calls that must succeed: a missing answer or an error is recorded as a test failure with
  // the method name, and the caller goes on with a null value.
  Json result(const std::string& mac, const std::string& method, const Json& params) {
    auto r = call(mac, method, params);
    EXPECT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no response") << " for " << method;
    return r && r->contains("result") ? (*r)["result"] : Json();
  }
  // The token is a parameter because changing it changes the relay settings, which the last test
  // relies on. The return value also covers the refresh that enabling performs, so a state answer
  // has to be scripted first.
  std::string enable(const std::string& token) {
    return outcome(call("mac-a", "cloud.bridge.enableRelay",
                        ws({{"config", {{"api_origin", api.origin()}, {"runtime_token", token}}}})));
  }

  // Scripts what the cloud says at the next refresh. A null revision leaves registry_revision out
  // of the body altogether, which is how the tests play a cloud API that does not send one.
  void answer_state(const Json& sessions, const Json& revision) {
    Json body = {{"host_id", host_id}, {"sessions", sessions}};
    if (!revision.is_null()) body["registry_revision"] = revision;
    api.respond_to("state", {{"status", 200}, {"body", body.dump()}});
  }
  void answer_claim(const Json& body) { api.respond_to("claim", {{"status", 200}, {"body", body.dump()}}); }
  // Counts refreshes by the end of the request path, so ticket and claim requests do not count.
  // SetUp has already caused a refresh, so callers compare with an earlier count and not with
  // zero.
  size_t state_calls() const {
    size_t n = 0;
    for (const Json& r : api.requests()) {
      if (r["path"].get<std::string>().ends_with("/state")) ++n;
    }
    return n;
  }
  // sharedState after a refresh from the cloud: the sessions, or the error text.
  Json refresh(const std::string& mac = "mac-a") {
    // Without "cached" in the params the daemon asks the cloud. Success gives an object and
    // failure a string, so callers test is_object() before they look at sessions.
    auto r = call(mac, "cloud.bridge.sharedState", ws());
    if (!r) return "no response";
    if (r->contains("error")) return (*r)["error"]["message"];
    return (*r)["result"];
  }
  // Reads the file anew on each call, so a test sees what has been stored by then and not what the
  // daemon merely answered.
  Json records() const {
    return Json::parse(test::slurp(files.path() + "/outbox/cloud-bridge/records.json"))["workspaces"][kWorkspace];
  }

  // A Chat run of mac-a in `folder` whose provider (named "claude") has
  // reported `provider_session`; it keeps running until its input closes.
  std::string start_chat(const std::string& provider_session, const std::string& folder = "") {
    // The provider script is reached through a link called "claude", and that path is part of the
    // command the daemon is given.
    const std::string named = home + "/bin/claude";
    // A test may start several runs, and create_symlink throws when the name already exists, so
    // the link is made on the first call alone.
    if (!fs::exists(named)) {
      fs::create_directories(home + "/bin");
      fs::create_symlink(std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session/json_lines_provider.py", named);
    }
    // The provider is told to print this record at its start. It carries the session id that the
    // daemon has to connect with the run.
    const Json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", provider_session}};
    const Json params = {{"terminalId", ""},
                         {"launchId", ""},
                         {"providerSessionId", ""},
                         {"command", {"/usr/bin/python3", named, "out:" + init.dump(), "echo"}},
                         {"cwd", folder.empty() ? project : folder},
                         {"environment", Json::object()},
                         {"stdin", ""},
                         {"keepStdinOpen", true}};
    Json started = result("mac-a", "agentChat/start", params);
    const std::string run_id = started.value("runId", "");
    // The start call returns before the provider's output has necessarily been read. Waiting until
    // the list shows the session id ensures that a following refresh can match the run; without it
    // the hand-over tests would depend on timing.
    EXPECT_TRUE(test::eventually(
        [&] {
          const Json listed = result("mac-a", "agentChat/list", Json::object());
          for (const Json& run : listed["runs"]) {
            if (run["runId"] == run_id && run["providerSessionId"] == provider_session) return true;
          }
          return false;
        },
        60s))
        << run_id;
    return run_id;
  }
  std::vector<std::string> runs_of(const std::string& mac) {
    std::vector<std::string> ids;
    // The list needs a name of its own: looping directly over a member of the temporary result
    // would leave the loop with a destroyed object.
    const Json listed = result(mac, "agentChat/list", Json::object());
    for (const Json& run : listed["runs"]) ids.push_back(run["runId"]);
    return ids;
  }
  std::string new_terminal(const std::string& mac = "mac-a") {
    return result(mac, "terminal/create", {{"cwd", project}}).value("terminalId", "");
  }
  // The caller's terminal record from terminal/list, or null.
  Json listed_terminal(const std::string& mac, const std::string& id) {
    Json listed = result(mac, "terminal/list", Json::object());
    // Accepts the list either under "terminals" or as the bare result.
    const Json& all = listed.is_object() && listed.contains("terminals") ? listed["terminals"] : listed;
    for (const Json& t : all) {
      if (t["id"] == id) return t;
    }
    return nullptr;
  }
  // Sends a single space with the given input sequence and returns the whole response, because
  // callers look at the acknowledged sequence in one case and at the error code in another.
  Json write(const std::string& mac, const std::string& id, uint64_t sequence) {
    auto r = call(mac, "terminal/write", {{"terminalId", id}, {"data", encode_base64(" ")}, {"inputSeq", sequence}});
    return r ? *r : Json();
  }
  // A terminal of mac-a whose foreground is the codex stand-in, bound to
  // `provider_session` with agentSession/register.
  std::string bound_terminal(const std::string& provider_session) {
    // The terminal is created and bound by mac-a, so it starts out in mac-a's hands and a test can
    // then move it to mac-b.
    const std::string id = new_terminal();
    test::bind_codex_terminal(client("mac-a"), home, id, project, provider_session, kLaunch);
    return id;
  }

  // Members are destroyed in reverse order of declaration: the clients go before the daemon they
  // talk to, and the daemon goes before the cloud API it calls and the folder it writes to. Keep
  // that order when adding members.
  test::TempDir files{"qmsc"};
  test::CloudApiStandIn api;
  // Held by pointer because the daemon needs the folder path in its environment and is therefore
  // created in SetUp.
  std::unique_ptr<TestDaemon> daemon;
  std::map<std::string, TestClient> clients;
  std::string home;
  std::string project;
  // Read from the daemon in SetUp and sent back in each scripted state answer.
  Json host_id;
};

// Follows one registry through a refresh, cached reads with filters and a retirement, counting
// cloud requests to show which reads leave the daemon.
TEST_F(SharedConversations, SharedStateReadsTheCloudOrTheLocalCopy) {
  const Json native = {{"provider", "codex"}, {"provider_session_id", "p-1"}, {"cwd", project}};
  answer_state(Json::array({cloud_session(kU1, 3, native), cloud_session(kU2, 1, nullptr)}), 4);
  const size_t before = state_calls();
  // The raw text is needed here because parsing into Json would lose the order in which the
  // members were written.
  auto text = client("mac-b").call_text("cloud.bridge.sharedState", ws());
  ASSERT_TRUE(text);
  EXPECT_EQ(state_calls(), before + 1);
  // Each session's members in their fixed order.
  const std::string first = "\"" + kU1 + "\":{\"id\":\"" + kU1 + "\",\"native_reference\":" + native.dump() +
                            ",\"epoch\":3,\"active_client_id\":null,\"active_user_id\":null,\"active_device_id\":null}";
  EXPECT_NE(text->find(first), std::string::npos) << *text;
  EXPECT_EQ(keys_of(Json::parse(*text)["result"]), (std::vector<std::string>{kU1, kU2}));

  // Cached reads and their filter. The ids are compared as exact text, so the upper-case kU1 finds
  // nothing; the number 7 is skipped and kU1 beside it still counts; an empty array selects
  // nothing; a plain string in place of the array is no filter at all, so both sessions come back.
  struct Case {
    Json params;
    std::vector<std::string> keys;
  } cases[] = {
      {ws({{"cached", true}}), {kU1, kU2}},
      {ws({{"cached", true}, {"session_ids", {kU2}}}), {kU2}},
      {ws({{"cached", true}, {"session_ids", Json::array()}}), {}},
      {ws({{"cached", true}, {"session_ids", {upper(kU1)}}}), {}},
      {ws({{"cached", true}, {"session_ids", {7, kU1}}}), {kU1}},
      {ws({{"cached", true}, {"session_ids", kU1}}), {kU1, kU2}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(result("mac-b", "cloud.bridge.sharedState", c.params)), c.keys) << c.params;
  // None of the six cached reads above may have caused a cloud request.
  EXPECT_EQ(state_calls(), before + 1);
  // "cached" other than true refreshes.
  EXPECT_EQ(keys_of(result("mac-b", "cloud.bridge.sharedState", ws({{"cached", "true"}}))),
            (std::vector<std::string>{kU1, kU2}));
  EXPECT_EQ(state_calls(), before + 2);

  // A retired session is never shown, with or without the cloud.
  answer_state(Json::array({cloud_session(kU1, 3, native)}), 5);
  // Revision 5 is newer than 4 and no longer lists kU2, so the refresh retires it. Asking for it
  // by id from the local copy must then find nothing either.
  EXPECT_EQ(keys_of(refresh()), (std::vector<std::string>{kU1}));
  EXPECT_EQ(keys_of(result("mac-b", "cloud.bridge.sharedState", ws({{"cached", true}, {"session_ids", {kU2}}}))),
            (std::vector<std::string>{}));
  EXPECT_EQ(keys_of(records()["retired_sessions"]), (std::vector<std::string>{kU2}));
}

// Runs a sequence of cloud answers against one stored registry, then an outage and a revocation,
// and checks the stored file after each to see what was applied.
TEST_F(SharedConversations, ReconcilingFollowsTheCloudRevisionByRevision) {
  const Json native = nullptr;
  auto state_of = [&](const Json& sessions, const Json& revision) {
    answer_state(sessions, revision);
    return refresh();
  };
  struct Step {
    std::string what;
    Json answer;  // null: a revocation
    Json revision;
    std::string error;                 // empty: success
    std::vector<std::string> shared;   // the stored sessions afterwards
    std::vector<std::string> retired;
    uint64_t stored_revision;
  };
  // The steps build on one another and cannot be reordered. The stored revision goes 0, 0, 0, 5,
  // 5, 5, 6, 7: malformed answers leave it alone, revision 4 is ignored without an error, and
  // revision 5 sent again is applied, so the missing kU2 is retired. Revision 6 brings kU2 back
  // out of the retired sessions.
  const std::vector<Step> steps = {
      {"sessions as an object", Json::object(), 1, "Invalid cloud session registry", {}, {}, 0},
      {"a session without epoch", Json::array({{{"id", kU1}, {"native_reference", nullptr}}}), 1,
       "Invalid cloud session registry", {}, {}, 0},
      {"no revision", Json::array(), nullptr, "Upgrade the cloud sharing API before attaching a Mac", {}, {}, 0},
      {"two sessions", Json::array({cloud_session(kU1, 2, native), cloud_session(kU2, 1, native)}), 5, "",
       {kU1, kU2}, {}, 5},
      {"a lower revision", Json::array(), 4, "", {kU1, kU2}, {}, 5},
      {"the same revision again", Json::array({cloud_session(kU1, 2, native)}), 5, "", {kU1}, {kU2}, 5},
      {"a dropped session comes back", Json::array({cloud_session(kU1, 2, native), cloud_session(kU2, 1, native)}), 6,
       "", {kU1, kU2}, {}, 6},
      {"a stale epoch beside newer ones",
       Json::array({cloud_session(kU1, 1, native), cloud_session(kU2, 4, native), cloud_session("not-a-uuid", 1, native)}),
       7, "", {kU1, kU2}, {}, 7},
  };
  for (const Step& step : steps) {
    Json got = state_of(step.answer, step.revision);
    if (step.error.empty()) {
      EXPECT_TRUE(got.is_object()) << step.what << ": " << got;
    } else {
      EXPECT_EQ(got, step.error) << step.what;
    }
    // Read after failed steps as well, so that an answer refused with an error is also shown to
    // have changed nothing in the file.
    const Json stored = records();
    EXPECT_EQ(keys_of(stored["sessions"]), step.shared) << step.what;
    EXPECT_EQ(keys_of(stored["retired_sessions"]), step.retired) << step.what;
    EXPECT_EQ(stored["registry_revision"], step.stored_revision) << step.what;
  }
  const Json stored = records();
  // In the last step kU1 arrives with epoch 1 while 2 is stored, and kU2 with 4 while 1 is stored.
  // Sessions are judged one by one: kU1 keeps 2, kU2 moves to 4, and the revision still advances
  // to 7.
  EXPECT_EQ(stored["sessions"][kU1]["epoch"], 2) << "the stale epoch was not applied";
  EXPECT_EQ(stored["sessions"][kU2]["epoch"], 4);
  // Entries that were passed over do not fail the refresh, so the log is where their reasons can
  // be checked.
  const std::string log = daemon->read_log();
  EXPECT_NE(log.find("cloud attachment could not rejoin its native process: Stale cloud attachment"), std::string::npos);
  EXPECT_NE(log.find("cloud attachment could not rejoin its native process: Invalid shared session identity"),
            std::string::npos);

  // An outage changes nothing.
  const std::string before = test::slurp(files.path() + "/outbox/cloud-bridge/records.json");
  // A 503 is reported as an error and must leave the file identical byte for byte, unlike the 401
  // below, which changes it.
  api.respond_to("state", {{"status", 503}});
  EXPECT_EQ(refresh(), "Cloud workspace access is temporarily unavailable");
  EXPECT_EQ(test::slurp(files.path() + "/outbox/cloud-bridge/records.json"), before);

  // A revoked access retires every session, holders cleared, and is no error.
  answer_state(Json::array({cloud_session(kU1, 5, native, "mac-a")}), 8);
  // Gives kU1 a holder first, so that the null checks after the revocation have something to
  // clear. kU2 is not in this list and is retired here already, before access is revoked.
  ASSERT_TRUE(refresh().is_object());
  api.respond_to("state", {{"status", 401}});
  EXPECT_EQ(refresh(), Json::object());
  const Json revoked = records();
  EXPECT_TRUE(revoked["sessions"].empty());
  EXPECT_EQ(keys_of(revoked["retired_sessions"]), (std::vector<std::string>{kU1, kU2}));
  EXPECT_EQ(revoked["retired_sessions"][kU1]["active_client_id"], nullptr);
  EXPECT_EQ(revoked["retired_sessions"][kU1]["active_user_id"], nullptr);
  EXPECT_EQ(revoked["retired_sessions"][kU1]["active_device_id"], nullptr);
  // The revocation keeps the last revision and does not start it again at 0.
  EXPECT_EQ(revoked["registry_revision"], 8);
}

// Each bad claim is arranged to fail at one point of the checks, which shows their order; a
// refused and a successful claim follow, and then a workspace without sharing.
TEST_F(SharedConversations, ClaimsAreCheckedInOrderAndAnswerTheSession) {
  // Revision 9 is the yardstick for the claims below: an answer with revision 3 is superseded, one
  // with 10 is not.
  answer_state(Json::array({cloud_session(kU2, 1, nullptr)}), 9);
  ASSERT_TRUE(refresh().is_object());
  // The cwd is the parent of the project folder and so lies outside the registered root.
  const Json outside = {{"provider", "codex"}, {"provider_session_id", "p"}, {"cwd", home}};
  const Json mine = cloud_session(kU1, 2, nullptr);
  struct Case {
    std::string what;
    Json params;
    Json answer;  // the claim's answer body
    std::string error;
  };
  const Json claim = ws({{"ticket", "tk-1"}, {"session_id", kU1}});
  // Some cases lack two things so that the message tells which check runs first. The claim for
  // another Mac has no session id either, and the Mac is reported; the one without a session id
  // has no revision either, and the session id is reported. The order is ticket, Mac, session id,
  // conversation, validity, revision, hand-over.
  const std::vector<Case> cases = {
      {"no ticket", ws({{"session_id", kU1}}), Json::object(), "Missing ticket"},
      {"another Mac, before the session id", ws({{"ticket", "tk-1"}}),
       {{"client_id", "mac-b"}, {"sessions", {mine}}, {"registry_revision", 10}}, "The claim belongs to another Mac"},
      {"no client id", claim, {{"sessions", {mine}}, {"registry_revision", 10}}, "The claim belongs to another Mac"},
      {"no session id", ws({{"ticket", "tk-1"}}), {{"client_id", "mac-a"}, {"sessions", {mine}}}, "Missing session_id"},
      {"another conversation", claim,
       {{"client_id", "mac-a"}, {"sessions", {cloud_session(kU3, 1, nullptr)}}, {"registry_revision", 10}},
       "The claim names another conversation"},
      {"sessions not an array", claim, {{"client_id", "mac-a"}, {"sessions", mine}, {"registry_revision", 10}},
       "The claim names another conversation"},
      {"an invalid session", claim,
       {{"client_id", "mac-a"}, {"sessions", {{{"id", kU1}, {"native_reference", nullptr}}}}, {"registry_revision", 10}},
       "Invalid claim"},
      {"no revision", claim, {{"client_id", "mac-a"}, {"sessions", {mine}}}, "Missing registry revision"},
      {"superseded", claim, {{"client_id", "mac-a"}, {"sessions", {mine}}, {"registry_revision", 3}},
       "Cloud claim was superseded"},
      {"a failed hand-over", claim,
       {{"client_id", "mac-a"}, {"sessions", {cloud_session(kU1, 2, outside, "mac-a")}}, {"registry_revision", 10}},
       "The conversation belongs to another workspace"},
  };
  for (const auto& c : cases) {
    answer_claim(c.answer);
    EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.claim", c.params)), c.error) << c.what;
  }
  // The failed hand-over is kept on the session.
  EXPECT_EQ(records()["sessions"][kU1]["native_reference"],
            (Json{{"provider", "codex"}, {"provider_session_id", "p"}, {"cwd", home}, {"live", false},
                  {"attachment_error", "The conversation belongs to another workspace"}}));
  // Ten cases ran and the first stops before any request, which leaves nine.
  const size_t claims = [&] {
    size_t n = 0;
    for (const Json& r : api.requests()) n += r["path"].get<std::string>().ends_with("/claim");
    return n;
  }();
  EXPECT_EQ(claims, 9u) << "the missing ticket is refused before the API is called";
  // A 403 fails this claim but does not retire the shared sessions: kU2 must still be among them
  // after the next claim.
  api.respond_to("claim", {{"status", 403}});
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.claim", claim)), "cloud_access_revoked: cloud workspace access was revoked");

  // A claim that succeeds: the session id in another spelling, the session
  // with its members in order, the claim's revision kept and the other
  // session left shared.
  const Json idle = {{"provider", "codex"}, {"provider_session_id", "p"}, {"cwd", project}};
  answer_claim({{"client_id", "mac-a"}, {"sessions", {cloud_session(kU1, 3, idle, "mac-a")}}, {"registry_revision", 12}});
  // The id in the request is upper case while the cloud lists it in lower case. The claim accepts
  // that, unlike the session_ids filter of sharedState, and the answer keeps the cloud's spelling.
  auto text = client("mac-a").call_text("cloud.bridge.claim", ws({{"ticket", "tk-3"}, {"session_id", upper(kU1)}}));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"result\":{\"id\":\"" + kU1 + "\",\"native_reference\":{\"cwd\":\"" + project +
                       "\",\"live\":false,\"provider\":\"codex\",\"provider_session_id\":\"p\"},\"epoch\":3,"
                       "\"active_client_id\":\"mac-a\",\"active_user_id\":\"user-mac-a\","
                       "\"active_device_id\":\"device-mac-a\"}"),
            std::string::npos)
      << *text;
  const Json stored = records();
  EXPECT_EQ(stored["registry_revision"], 12);
  // The claim's answer listed kU1 alone. A claim adds or updates its session and, unlike a
  // refresh, does not retire the ones it leaves out.
  EXPECT_EQ(keys_of(stored["sessions"]), (std::vector<std::string>{kU1, kU2}));
  // The session id stays with the daemon; the ticket is the whole body sent to the cloud.
  const Json body = Json::parse(api.requests().back()["body"].get<std::string>());
  EXPECT_EQ(body, (Json{{"ticket", "tk-3"}}));

  // A workspace that has not enabled sharing claims nothing.
  fs::create_directories(home + "/other");
  // Registered like the first workspace but without an enableRelay call, which is what the claim
  // below runs into.
  const std::string other = "5d0e3b1c-2f0a-4c6e-8d7b-9a1b2c3d4e05";
  ASSERT_EQ(outcome(call("mac-a", "cloud.bridge.register",
                         {{"workspace_id", other}, {"root", home + "/other"}, {"token", kToken32}, {"device", "a"}})),
            "ok");
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.claim", {{"workspace_id", other}, {"ticket", "t"}, {"session_id", kU1}})),
            "This workspace has not enabled sharing");
}

// A run that mac-a started must pass to the Mac the cloud names as holder, unless two live runs
// share the conversation; then closing one of them clears the way.
TEST_F(SharedConversations, ALiveChatRunMovesToTheHoldingMac) {
  const std::string run = start_chat("claude-one");
  const std::string first = start_chat("claude-dup");
  const std::string second = start_chat("claude-dup");
  // The provider is spelled "claudeCode" and the folder ends in "/.", while the run was started
  // under the name "claude" in the plain folder. The match has to work across both spellings.
  const Json one = {{"provider", "claudeCode"}, {"provider_session_id", "claude-one"}, {"cwd", project + "/."}};
  const Json dup = {{"provider", "claude"}, {"provider_session_id", "claude-dup"}, {"cwd", project}};
  answer_state(Json::array({cloud_session(kU1, 1, one, "mac-b"), cloud_session(kU2, 1, dup, "mac-b")}), 1);
  const Json shared = refresh();
  ASSERT_TRUE(shared.is_object()) << shared;

  const Json& handed = shared[kU1]["native_reference"];
  EXPECT_EQ(handed["live"], true);
  EXPECT_EQ(handed["run_id"], run);
  // The new holder reads on from this sequence. One record has been seen already, so 2 is the
  // lowest value possible, and further output may have raised it.
  EXPECT_GE(handed["next_sequence"].get<uint64_t>(), 2u) << "the provider's first record was sequence 1";
  EXPECT_FALSE(handed.contains("attachment_error"));
  EXPECT_EQ(runs_of("mac-b"), (std::vector<std::string>{run}));
  const auto left = runs_of("mac-a");
  // Compared as sets so that the test does not depend on the order in which runs are listed.
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{first, second}));

  // Two live runs of one conversation: nothing is handed over.
  EXPECT_EQ(shared[kU2]["native_reference"]["live"], false);
  EXPECT_EQ(shared[kU2]["native_reference"]["attachment_error"], kDuplicateRuns);
  // A refresh keeps the duplicate as a note on the session and succeeds, whereas a claim for the
  // same conversation answers with the error. Epoch and revision rise with each claim here, so
  // none of them is refused as stale or superseded.
  answer_claim({{"client_id", "mac-b"}, {"sessions", {cloud_session(kU2, 2, dup, "mac-b")}}, {"registry_revision", 2}});
  EXPECT_EQ(outcome(call("mac-b", "cloud.bridge.claim", ws({{"ticket", "t"}, {"session_id", kU2}}))), kDuplicateRuns);

  // The Mac that holds the conversation may close the duplicate; the next
  // claim hands the remaining run over.
  answer_claim({{"client_id", "mac-a"}, {"sessions", {cloud_session(kU2, 3, dup, "mac-a")}}, {"registry_revision", 3}});
  // Naming the Mac that already has the runs does not help while both are alive.
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.claim", ws({{"ticket", "t"}, {"session_id", kU2}}))), kDuplicateRuns);
  // mac-a can release the run because the failed hand-overs left both duplicates in its hands.
  // Afterwards first is the sole live run of the conversation.
  auto released = call("mac-a", "agentChat/release", {{"runId", second}});
  ASSERT_TRUE(released && released->contains("result")) << (released ? released->dump() : "");
  answer_claim({{"client_id", "mac-b"}, {"sessions", {cloud_session(kU2, 4, dup, "mac-b")}}, {"registry_revision", 4}});
  auto claimed = call("mac-b", "cloud.bridge.claim", ws({{"ticket", "t"}, {"session_id", kU2}}));
  ASSERT_EQ(outcome(claimed), "ok");
  EXPECT_EQ((*claimed)["result"]["native_reference"]["run_id"], first);
  EXPECT_EQ((*claimed)["result"]["native_reference"]["live"], true);
  EXPECT_FALSE((*claimed)["result"]["native_reference"].contains("attachment_error"));
  const auto moved = runs_of("mac-b");
  EXPECT_EQ(std::set<std::string>(moved.begin(), moved.end()), (std::set<std::string>{run, first}));
}

// Moves a bound terminal and a plain one to mac-b in a single refresh, beside two sessions that
// must fail, and then repeats the refresh to show that nothing moves twice.
TEST_F(SharedConversations, TerminalsMoveWithTheirOwnerGenerationAndBinding) {
  const std::string bound = bound_terminal("codex-one");
  const std::string plain = new_terminal();
  // Brings the input sequence to 5 under mac-a, so that the reset after the hand-over can be told
  // from a terminal that never had input.
  ASSERT_EQ(write("mac-a", bound, 5)["result"]["ackSeq"], 5);
  ASSERT_EQ(listed_terminal("mac-a", bound)["lastInputSeq"], 5);
  fs::create_directories(home + "/outside");

  const Json codex = {{"provider", "codex"}, {"provider_session_id", "codex-one"}, {"cwd", project}};
  const Json shell = {{"kind", "terminal"}, {"provider", "terminal"}, {"provider_session_id", "terminal:" + plain},
                      {"terminal_id", plain}, {"cwd", project}};
  Json mismatched = shell;
  // The session id still names the plain terminal while terminal_id names the bound one, so the
  // two contradict each other.
  mismatched["terminal_id"] = bound;
  Json outside = codex;
  outside["cwd"] = home + "/outside";
  answer_state(Json::array({cloud_session(kU1, 1, codex, "mac-b"), cloud_session(kU2, 1, shell, "mac-b"),
                            cloud_session(kU3, 1, mismatched, "mac-b"), cloud_session(kU4, 1, outside, "mac-b")}),
               1);
  const Json shared = refresh();
  ASSERT_TRUE(shared.is_object()) << shared;

  // The bound terminal: a new owner whose input sequences start again, and
  // the binding's revision moved on.
  Json expected = codex;
  // The cloud's reference had no terminal_id. The daemon finds the terminal through the bound
  // provider session and adds the id.
  expected["terminal_id"] = bound;
  expected["live"] = false;
  EXPECT_EQ(shared[kU1]["native_reference"], expected);
  EXPECT_EQ(listed_terminal("mac-a", bound), nullptr);
  EXPECT_EQ(listed_terminal("mac-b", bound)["lastInputSeq"], nullptr);
  // Sequence 1 is below the 5 that mac-a had reached and is accepted, because counting starts
  // again with the new owner. The old owner is refused even with 6, the number that would have
  // been next.
  EXPECT_EQ(write("mac-b", bound, 1)["result"]["ackSeq"], 1);
  EXPECT_EQ(write("mac-a", bound, 6)["error"]["code"], -32005);
  auto snapshot = call("mac-b", "agentSession/snapshot", {{"terminalId", bound}});
  ASSERT_TRUE(snapshot && snapshot->contains("result")) << (snapshot ? snapshot->dump() : "");
  EXPECT_EQ((*snapshot)["result"]["revision"], 2);

  // The plain shared terminal.
  expected = shell;
  expected["live"] = true;
  EXPECT_EQ(shared[kU2]["native_reference"], expected);
  // mac-b's list must now contain the plain terminal; listed_terminal gives null for one it cannot
  // find.
  EXPECT_NE(listed_terminal("mac-b", plain), nullptr);

  // A terminal id that does not match the session, a folder outside the
  // workspace: kept with the failure, nothing handed over.
  EXPECT_EQ(shared[kU3]["native_reference"]["attachment_error"], "Terminal identity changed");
  EXPECT_EQ(shared[kU3]["native_reference"]["live"], false);
  EXPECT_EQ(shared[kU4]["native_reference"]["attachment_error"], "The conversation belongs to another workspace");

  // The same holder again changes nothing more.
  answer_state(Json::array({cloud_session(kU1, 1, codex, "mac-b"), cloud_session(kU2, 1, shell, "mac-b"),
                            cloud_session(kU3, 1, mismatched, "mac-b"), cloud_session(kU4, 1, outside, "mac-b")}),
               2);
  ASSERT_TRUE(refresh().is_object());
  // Sequence 2 continues after the 1 written before the second refresh, and the binding stays at
  // revision 2, so the repeated answer did not start another hand-over.
  EXPECT_EQ(write("mac-b", bound, 2)["result"]["ackSeq"], 2);
  EXPECT_EQ((*call("mac-b", "agentSession/snapshot", {{"terminalId", bound}}))["result"]["revision"], 2);
}

// Walks a checkpoint through its refusals, a first save, the size limit, the stored form and
// damaged files, down to the session being dropped.
TEST_F(SharedConversations, CheckpointsArePublishedByTheHolderAndReadByAnyMirror) {
  answer_state(Json::array({cloud_session(kU1, 7, nullptr, "mac-a")}), 1);
  ASSERT_TRUE(refresh().is_object());
  const std::string folder = files.path() + "/outbox/cloud-bridge/" + kWorkspace + "/presentations";
  const std::string file = folder + "/" + kU1 + ".json";
  auto put = [&](const std::string& mac, Json params) {
    return outcome(call(mac, "cloud.bridge.presentation.put", ws(params)));
  };
  auto get = [&](const std::string& mac, const std::string& id) {
    return call(mac, "cloud.bridge.presentation.get", ws({{"session_id", id}}));
  };

  // The session is shared but nothing has been published yet, which is a different error from the
  // one for a session that is not shared.
  EXPECT_EQ(outcome(get("mac-b", kU1)), "No conversation checkpoint is available on the VM");
  const Json checkpoint = {{"title", "first"}, {"turns", {1, 2}}};
  struct Case {
    std::string mac;
    Json params;
    std::string error;
  } refusals[] = {
      {"mac-a", {{"epoch", 7}, {"presentation", checkpoint}}, "Missing session_id"},
      {"mac-a", {{"session_id", "nope"}, {"epoch", 7}, {"presentation", checkpoint}}, "Invalid conversation identity"},
      {"mac-a", {{"session_id", kU2}, {"epoch", 7}, {"presentation", checkpoint}}, "Cloud conversation is no longer shared"},
      {"mac-b", {{"session_id", kU1}, {"epoch", 7}, {"presentation", checkpoint}},
       "Cloud attachment changed before checkpoint publication"},
      {"mac-a", {{"session_id", kU1}, {"epoch", 6}, {"presentation", checkpoint}},
       "Cloud attachment changed before checkpoint publication"},
      {"mac-a", {{"session_id", kU1}, {"presentation", checkpoint}},
       "Cloud attachment changed before checkpoint publication"},
      {"mac-a", {{"session_id", kU1}, {"epoch", 7}, {"presentation", {1, 2}}}, "Missing conversation checkpoint"},
      {"mac-a", {{"session_id", kU1}, {"epoch", 7}}, "Missing conversation checkpoint"},
  };
  for (const auto& c : refusals) EXPECT_EQ(put(c.mac, c.params), c.error) << c.params;
  // Refusals come before anything is written, so even the folder must not exist yet.
  EXPECT_FALSE(fs::exists(folder));

  // Saved under the canonical id, read by the other Mac as it was stored.
  ASSERT_EQ(put("mac-a", {{"session_id", upper(kU1)}, {"epoch", 7}, {"presentation", checkpoint}}), "ok");
  EXPECT_EQ(test::slurp(file), checkpoint.dump());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  auto got = get("mac-b", kU1);
  ASSERT_EQ(outcome(got), "ok");
  EXPECT_EQ((*got)["result"], checkpoint);

  // A stale epoch keeps the old content.
  EXPECT_EQ(put("mac-a", {{"session_id", kU1}, {"epoch", 8}, {"presentation", {{"title", "second"}}}}),
            "Cloud attachment changed before checkpoint publication");
  EXPECT_EQ(test::slurp(file), checkpoint.dump());

  // Exactly 8 MiB of compact JSON is saved, a byte more is refused.
  const size_t limit = 8u * 1024u * 1024u;
  // The frame {"p":""} takes 8 bytes, so limit - 8 characters make exactly 8388608 bytes. With
  // limit - 7 below, the total is 8388609 and the checkpoint is refused.
  const Json largest = {{"p", std::string(limit - 8, 'x')}};
  ASSERT_EQ(largest.dump().size(), limit);
  ASSERT_EQ(put("mac-a", {{"session_id", kU1}, {"epoch", 7}, {"presentation", largest}}), "ok");
  EXPECT_EQ(fs::file_size(file), limit);
  auto large = client("mac-b").call_text("cloud.bridge.presentation.get", ws({{"session_id", kU1}}));
  ASSERT_TRUE(large);
  EXPECT_NE(large->find(largest.dump()), std::string::npos);
  EXPECT_EQ(put("mac-a", {{"session_id", kU1}, {"epoch", 7}, {"presentation", {{"p", std::string(limit - 7, 'x')}}}}),
            "Conversation preview exceeds 8 MiB");
  // The refused checkpoint must leave the earlier file of exactly 8 MiB in place.
  EXPECT_EQ(fs::file_size(file), limit);

  // A large checkpoint is stored in the compact form however the request
  // wrote it: from the request's own bytes when they are that form, else
  // written afresh (white space, escapes, keys out of order, numbers).
  const std::string bulk(2u * 1024u * 1024u, 'x');
  // The first form uses escapes that the compact form writes differently, the second is compact
  // already, and the third has white space, unsorted keys and unusual number spellings. Each is
  // over 2 MiB because of bulk.
  const std::string written_forms[] = {
      R"({"a":[1,-2,0.5,true,null],"p":")" + bulk + R"(","t":"caf\u00e9 \/ \" \n \u0001 \u001f \ud83d\ude00"})",
      R"({"a":[1,-2,0.5,true,null],"p":")" + bulk + "\",\"t\":\"caf\xc3\xa9 / \\\" \\n \\u0001\"}",
      R"({ "t":"x", "p" : ")" + bulk + R"(", "a":[1e2, -0, 1.50, 0.5E1] })",
  };
  uint64_t raw_id = 900;
  for (const std::string& presentation : written_forms) {
    // Cut to 30 characters so that a failure message does not print the whole 2 MiB text.
    SCOPED_TRACE(presentation.substr(0, 30));
    // Put together as text and sent raw, because building it as a Json value would write it afresh
    // and lose the very spelling under test.
    const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(++raw_id) +
                                R"(,"method":"cloud.bridge.presentation.put","params":{"workspace_id":")" + kWorkspace +
                                R"(","session_id":")" + kU1 + R"(","epoch":7,"presentation":)" + presentation + "}}";
    ASSERT_TRUE(client("mac-a").send_raw(request));
    ASSERT_EQ(outcome(client("mac-a").wait_response(raw_id, 30s)), "ok");
    // The expected content comes from parsing the same request in full and dumping the
    // presentation, so all three forms are held to one rule.
    auto sent = parse_json_strict(request);
    ASSERT_TRUE(sent);
    EXPECT_EQ(test::slurp(file), dump_json((*sent)["params"]["presentation"]));
  }

  // What the folder holds is read with care: content that is not JSON, a
  // file past the limit, a link in place of the file.
  std::ofstream(file, std::ios::trunc) << "{not json";
  EXPECT_EQ(outcome(get("mac-b", kU1)), "Invalid conversation checkpoint");
  // This is valid JSON, a string of 8 MiB plus two quotes, so it is the size and not the syntax
  // that the daemon has to notice.
  std::ofstream(file, std::ios::trunc) << "\"" << std::string(limit, 'y') << "\"";
  EXPECT_EQ(outcome(get("mac-b", kU1)), "Invalid conversation checkpoint");
  // The regular file has to go first, since create_symlink fails on a name that is taken. The link
  // points to a good checkpoint, so following it would succeed and the test would fail.
  fs::remove(file);
  std::ofstream(home + "/elsewhere.json") << checkpoint.dump();
  fs::create_symlink(home + "/elsewhere.json", file);
  EXPECT_EQ(outcome(get("mac-b", kU1)), "No conversation checkpoint is available on the VM");

  // A session no longer shared has no checkpoint to read.
  answer_state(Json::array(), 2);
  ASSERT_TRUE(refresh().is_object());
  EXPECT_EQ(outcome(get("mac-b", kU1)), "Cloud conversation is no longer shared");
}

// Files without a name that `pid` holds open in `folder`.
size_t unnamed_files_held(pid_t pid, const std::string& folder) {
  size_t held = 0;
  // With an error code the loop runs zero times when the process has no readable fd folder, and
  // the count is 0.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor can close between the listing and the reading of its link; such entries are
    // skipped.
    std::error_code link_error;
    const std::string target = fs::read_symlink(entry.path(), link_error).string();
    // Linux shows a file opened without a name as the folder followed by "/#" and a number.
    // Searching from position 0 makes this a prefix test, so files in subfolders do not count.
    if (!link_error && target.rfind(folder + "/#", 0) == 0) ++held;
  }
  return held;
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  // Takes all entries, whatever their type, so a leftover temporary file beside the checkpoint
  // would make the comparison fail.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A large checkpoint is copied to a file while its request still arrives;
// the request is read and checked in full before that copy is stored, and
// stored only when it holds the very bytes the plain write would store.
TEST_F(SharedConversations, LargeCheckpointsCopiedWhileArrivingAreStoredOnlyWhenTheRequestHoldsThem) {
  answer_state(Json::array({cloud_session(kU1, 7, nullptr, "mac-a")}), 1);
  ASSERT_TRUE(refresh().is_object());
  // Two folders are watched: unnamed copies are looked for directly in the bridge folder, while
  // finished checkpoints belong in presentations below it.
  const std::string bridge = files.path() + "/outbox/cloud-bridge";
  const std::string folder = bridge + "/" + kWorkspace + "/presentations";
  const std::string file = folder + "/" + kU1 + ".json";
  const std::set<std::string> just_the_checkpoint = {kU1 + ".json"};
  // A first large request leaves a buffer that the later ones are read
  // into while they arrive.
  const Json first = {{"p", std::string(3u << 20, 'a')}};
  // At 3 MiB this request is larger than the 2 MiB ones that follow, so they fit into the buffer
  // it leaves behind.
  ASSERT_EQ(outcome(call("mac-a", "cloud.bridge.presentation.put",
                         ws({{"session_id", kU1}, {"epoch", 7}, {"presentation", first}}))),
            "ok");
  ASSERT_EQ(test::slurp(file), first.dump());

  TestClient& mac = client("mac-a");
  uint64_t id = 7000;
  // The request's frame in two parts, the second once the daemon copies
  // the checkpoint of the first.
  auto request = [&](int epoch, const std::string& presentation, const std::string& after) {
    // The epoch is written before the presentation, but the session and workspace ids come after
    // it. The daemon thus has to start its copy before it can know which session the checkpoint is
    // for.
    return R"({"id":)" + std::to_string(++id) + R"(,"jsonrpc":"2.0","method":"cloud.bridge.presentation.put",)" +
           R"("params":{"epoch":)" + std::to_string(epoch) + R"(,"presentation":)" + presentation +
           R"(,"session_id":")" + kU1 + R"(","workspace_id":")" + kWorkspace + "\"" + after + "}}";
  };
  // Half of a frame of over 2 MiB ends well inside the presentation. Waiting for one unnamed file
  // shows that copying began with the request incomplete; if both parts went out at once, the test
  // could not tell this from a copy made afterwards.
  auto send_first_half = [&](const std::string& text) {
    const std::string frame = framed_bytes(text);
    EXPECT_TRUE(mac.send_bytes(frame.substr(0, frame.size() / 2)));
    EXPECT_TRUE(test::eventually([&] { return unnamed_files_held(daemon->process().pid(), bridge) == 1; }, 20s));
    return frame.substr(frame.size() / 2);
  };

  const std::string bulk(2u << 20, 'b');
  // The two bytes of the accented letter stand in an ordinary literal between the raw ones,
  // because a raw string would keep the backslashes as text.
  const std::string dumped = R"({"a":[1,true,null],"p":")" + bulk + R"(","t":"caf)" "\xc3\xa9" R"( \" \n"})";
  const std::string spaced = R"({ "p" : ")" + bulk + R"(", "a":[1e2, -0] })";
  const std::string refused = R"({"p":")" + std::string(2u << 20, 'r') + R"("})";
  // Guards the premise of the first two cases: if dumping changed this text, they would no longer
  // exercise storing the arriving bytes as they are.
  ASSERT_EQ(dump_json(*parse_json_strict(dumped)), dumped);  // stored from the request's bytes
  struct Case {
    std::string name;
    int epoch;
    std::string presentation;
    std::string after;  // further members of params
    std::string error;  // empty: saved
  } cases[] = {
      {"the stored form", 7, dumped, "", ""},
      {"the stored form, long members after it", 7, dumped, R"(,"zz":")" + std::string(64u << 10, 'z') + "\"", ""},
      {"another form", 7, spaced, "", ""},
      {"a stale epoch", 8, refused, "", "Cloud attachment changed before checkpoint publication"},
  };
  // Carries the expected file content from case to case, so that the refused one is compared with
  // what the last successful save left.
  std::string stored = first.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the request raises id, and wait_response below uses that new value, so one request
    // has to be finished before the next is built.
    const std::string text = request(c.epoch, c.presentation, c.after);
    const std::string rest = send_first_half(text);
    ASSERT_TRUE(mac.send_bytes(rest));
    auto answer = mac.wait_response(id, 30s);
    if (c.error.empty()) {
      ASSERT_EQ(outcome(answer), "ok");
      stored = dump_json((*parse_json_strict(text))["params"]["presentation"]);
    } else {
      EXPECT_EQ(outcome(answer), c.error);
    }
    EXPECT_EQ(test::slurp(file), stored);
    EXPECT_EQ(mode_of(file), 0600u);
    // The answer may arrive before the daemon has closed its copy, so the count is polled and not
    // checked once.
    EXPECT_TRUE(test::eventually([&] { return unnamed_files_held(daemon->process().pid(), bridge) == 0; }, 20s));
    EXPECT_EQ(names_in(folder), just_the_checkpoint);
  }

  // A connection cut in the middle of the frame leaves nothing either.
  send_first_half(request(7, refused, ""));
  // This ends mac-a's connection for the rest of the test, so the checks after it look at the
  // process and the files alone.
  mac.close();
  EXPECT_TRUE(test::eventually([&] { return unnamed_files_held(daemon->process().pid(), bridge) == 0; }, 20s));
  EXPECT_EQ(names_in(folder), just_the_checkpoint);
  EXPECT_EQ(test::slurp(file), stored);
}

// The daemon's threads, from /proc.
size_t thread_count(pid_t pid) {
  std::string status = test::slurp("/proc/" + std::to_string(pid) + "/status");
  // The label is 8 characters long, and std::stoul skips the white space between it and the
  // number. A missing label gives 0.
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 8));
}

// Enables sharing three more times, with the same token, with a new one and with the first one
// again, and checks what each leaves in the stored registry.
TEST_F(SharedConversations, EnablingAgainKeepsSessionsUnlessTheSettingsChange) {
  answer_state(Json::array({cloud_session(kU1, 2, nullptr), cloud_session(kU2, 1, nullptr)}), 6);
  ASSERT_TRUE(refresh().is_object());
  // Taken after SetUp has enabled sharing, so the relay thread is already part of the count.
  const size_t threads = thread_count(daemon->process().pid());

  // The same settings: sessions and revision stay, no second relay thread.
  answer_state(Json::array({cloud_session(kU1, 2, nullptr), cloud_session(kU2, 1, nullptr)}), 6);
  ASSERT_EQ(enable(kRuntimeToken), "ok");
  EXPECT_EQ(thread_count(daemon->process().pid()), threads);
  Json stored = records();
  EXPECT_EQ(keys_of(stored["sessions"]), (std::vector<std::string>{kU1, kU2}));
  EXPECT_EQ(stored["registry_revision"], 6);

  // A new credential retires every session and starts the revision again;
  // the refresh that follows applies what the cloud lists.
  answer_state(Json::array({cloud_session(kU2, 1, nullptr)}), 1);
  ASSERT_EQ(enable(kRuntimeToken + "-next"), "ok");
  stored = records();
  EXPECT_EQ(keys_of(stored["sessions"]), (std::vector<std::string>{kU2}));
  EXPECT_EQ(keys_of(stored["retired_sessions"]), (std::vector<std::string>{kU1}));
  EXPECT_EQ(stored["registry_revision"], 1);
  EXPECT_EQ(stored["relay"]["runtime_token"], kRuntimeToken + "-next");

  // A refresh that fails is the method's error; the settings stay stored.
  answer_state(Json::array(), nullptr);
  EXPECT_EQ(enable(kRuntimeToken), "Upgrade the cloud sharing API before attaching a Mac");
  stored = records();
  EXPECT_EQ(stored["relay"]["runtime_token"], kRuntimeToken);
  // Going back to the first token is a change like any other: the sessions are retired and the
  // revision returns to 0, and the failed refresh brings nothing back.
  EXPECT_TRUE(stored["sessions"].empty());
  EXPECT_EQ(stored["registry_revision"], 0);
}

}  // namespace
}  // namespace qm
