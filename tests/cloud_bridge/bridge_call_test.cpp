// cloud.bridge.call end to end: the real daemon, real bash terminals and
// Chat runs whose folders lie in registered roots, and test clients playing
// the Macs on control connections: they answer the forwarded
// `terminal/control` requests of action "cloud_bridge", or stay silent. The
// registry is written before the daemon starts, so shared conversations and
// a full set of job routes exist without a cloud API.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "support/codex_binding.h"
#include "support/test_client.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TestClient;
using test::TestDaemon;
using namespace std::chrono_literals;

// The first two workspaces are seeded into records.json before the daemon starts; kRegistered
// exists only once register_mac_r has registered it over a live connection.
const std::string kMain = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
const std::string kApp = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a02";
const std::string kRegistered = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a03";
// Each of these four shared conversations in kMain differs in its holder: mac-b for kHeld, nobody
// for kNoHolder, mac-a with an attachment error for kBroken, and for kOrphan a client that has no
// mirror in the workspace.
const std::string kHeld = "5e551011-0000-4000-8000-000000000001";
const std::string kNoHolder = "5e551011-0000-4000-8000-000000000002";
const std::string kBroken = "5e551011-0000-4000-8000-000000000003";
const std::string kOrphan = "5e551011-0000-4000-8000-000000000004";
// The hex letters in this id are needed: one test upper-cases it to get a different text for the
// same UUID, which an id of digits alone could not give.
const std::string kJob = "7a0b0c0d-1111-4222-8333-444455556666";
const std::string kGoneJob = "9a0b0c0d-1111-4222-8333-444455556666";
// This value stands both in kHeld's native reference and in the registration made by
// bound_terminal. The match is what lets a terminal that no seeded session names count as part of
// that conversation.
const std::string kProviderSession = "019a0000-0000-7000-8000-00000000c0de";
const std::string kLaunch = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
// mirror() appends the client id to this, so each seeded attachment has its own token and a
// forwarded request shows whose mirror the daemon chose.
const std::string kToken(32, 'k');

// Terminal ids are UUIDs; the tests name them.
std::string tid(const std::string& name) {
  // A UUID is 36 characters, and the last place is for the terminator. The fixed part takes 24 of
  // them and the 48-bit mask keeps the hash to the remaining 12 hex digits. Within one run the
  // same name gives the same id, so seeded records and later requests agree.
  char text[37];
  std::snprintf(text, sizeof text, "7e000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(std::hash<std::string>{}(name) & 0xffffffffffffULL));
  return text;
}

// Folders of the test exist; their real path is what the registry holds.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// `commands` decides whether the Mac may be given local commands, and `device` is the label that
// cloud.sync.status answers with. Nothing is acknowledged yet, so a seeded mirror starts without
// any receipt.
Json mirror(const std::string& client, bool commands, const std::string& device) {
  return {{"client_id", client},   {"device", device},     {"token", kToken + client}, {"automatic", false},
          {"commands", commands},  {"acknowledged", nullptr}, {"acknowledged_epoch", nullptr},
          {"acknowledged_revision", 0}, {"requested", nullptr}, {"acknowledged_status", nullptr},
          {"conflict_count", 0}};
}

// `active` is Json rather than a string so that a conversation without a holder can pass null,
// which also leaves the device id null. For "mac-b" the device id becomes "device-mac-b"; that and
// the epoch reappear in the admission of the conversation's jobs.
Json session(const std::string& id, const Json& native, const Json& active, uint64_t epoch = 7) {
  return {{"id", id},
          {"native_reference", native},
          {"epoch", epoch},
          {"active_client_id", active},
          {"active_user_id", nullptr},
          {"active_device_id", active.is_string() ? Json("device-" + active.get<std::string>()) : Json()}};
}

// `latest` is null, so no capture exists in a seeded workspace and its sync status reads "unknown"
// until something is captured.
Json workspace(const std::string& id, const std::string& root, const Json& mirrors, const Json& sessions) {
  return {{"id", id},         {"root", root},       {"mirrors", mirrors},   {"latest", nullptr},
          {"owner_client_id", "mac-a"}, {"relay", nullptr}, {"sessions", sessions},
          {"retired_sessions", Json::object()}, {"registry_revision", 0}};
}

// A route of the seeded registry: mac-a's job from terminal t-main.
Json seeded_route(const std::string& id, uint64_t created_at) {
  // The body holds only the request id, so a later start with exactly those parameters looks like
  // a retry of this route. `created_at` decides which route is the oldest when room is needed.
  return {{"id", id},
          {"workspace", kMain},
          {"client_id", "mac-a"},
          {"origin", "terminal_id:" + tid("t-main")},
          {"body", {{"request_id", id}}},
          {"shared_session_id", nullptr},
          {"admission", nullptr},
          {"created_at", created_at},
          {"native_identity", nullptr}};
}

std::string seeded_id(int i) {
  // The index fills the last four digits of the first group: 0 gives "00000000-aaaa-..." and 510
  // gives "000001fe-aaaa-...". The ids stay distinct and valid as UUIDs, and they all begin with
  // "00", which is the folder a spilled route is looked for in.
  char text[37];
  std::snprintf(text, sizeof text, "0000%04x-aaaa-4bbb-8ccc-dddddddddddd", i);
  return text;
}

// Each test gets its own daemon over a seeded registry. One thread plays both sides: the agent
// client sends cloud.bridge.call, a client from `macs` takes the forwarded request and replies,
// and only then is the agent's response read. Helpers that wait for a Mac therefore send without
// blocking, while answer() is for calls the daemon settles by itself.
class BridgeCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders come first because canonical() throws for a path that does not exist. "reg" and
    // "none" lie outside "w", so no seeded root contains them.
    fs::create_directories(files.path() + "/w/app/src");
    fs::create_directories(files.path() + "/w/lib");
    fs::create_directories(files.path() + "/reg");
    fs::create_directories(files.path() + "/none");
    main_root = canonical(files.path() + "/w");
    app_root = main_root + "/app";
    const Json native_cwd = {{"cwd", main_root}};
    Json sessions = Json::object();
    // The holder is mac-b although the tests create the terminal as mac-a, so a forwarded request
    // shows whether the holder or the terminal's owner was chosen.
    sessions[kHeld] = session(kHeld,
                              {{"terminal_id", tid("t-held")},
                               {"cwd", main_root},
                               {"provider", "codex"},
                               {"provider_session_id", kProviderSession}},
                              "mac-b");
    sessions[kNoHolder] = session(kNoHolder, {{"terminal_id", tid("t-noholder")}}, nullptr);
    // The holder mac-a is a registered mirror here, which leaves the attachment error as the
    // reason for the refusal.
    sessions[kBroken] = session(kBroken, {{"terminal_id", tid("t-broken")}, {"attachment_error", "gone"}}, "mac-a");
    sessions[kOrphan] = session(kOrphan, {{"terminal_id", tid("t-orphan")}}, "mac-gone");
    Json jobs = Json::object();
    // These 511 routes, created at 100 to 610, and the one below at 10000 make 512. The next new
    // job therefore pushes out seeded_id(0), the oldest.
    for (int i = 0; i < 511; ++i) jobs[seeded_id(i)] = seeded_route(seeded_id(i), 100 + i);
    // A job of the shared conversation whose Mac has since left.
    Json gone = seeded_route(kGoneJob, 10000);
    // The client has no mirror, but the route belongs to kHeld. A caller of that conversation thus
    // gets past the ownership check and meets the refusal about the departed Mac.
    gone["client_id"] = "mac-gone";
    gone["shared_session_id"] = kHeld;
    jobs[kGoneJob] = gone;
    // mac-n is the mirror without permission for local commands. mac-a appears in both workspaces
    // under different device names, so the name in a status answer tells which workspace was
    // picked.
    Json records = {
        {"workspaces",
         {{kMain, workspace(kMain, main_root,
                            {{"mac-a", mirror("mac-a", true, "Studio")},
                             {"mac-b", mirror("mac-b", true, "Laptop")},
                             {"mac-n", mirror("mac-n", false, "Kiosk")}},
                            sessions)},
          {kApp, workspace(kApp, app_root, {{"mac-a", mirror("mac-a", true, "App Studio")}}, Json::object())}}},
        {"jobs", jobs}};
    const std::string bridge = files.path() + "/outbox/cloud-bridge";
    fs::create_directories(bridge);
    ::chmod(bridge.c_str(), 0700);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is set and the daemon reads the file.
    std::ofstream(bridge + "/records.json") << records.dump();
    ::chmod((bridge + "/records.json").c_str(), 0600);

    // The daemon gets the same outbox that was seeded above and that records() reads back.
    daemon = std::make_unique<TestDaemon>(
        std::vector<std::string>{"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + files.path() + "/outbox"});
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a daemon that
    // is not ready.
    ASSERT_TRUE(daemon->ready());
  }

  TestClient& agent_client() {
    if (!agent) agent = std::make_unique<TestClient>(daemon->client("agent"));
    return *agent;
  }
  // Connects on first use and then keeps the connection. References stay valid while other Macs
  // are added, because map nodes do not move. Erasing an entry drops that client, and a later
  // mac(id) would connect it anew.
  TestClient& mac(const std::string& id) {
    auto it = macs.find(id);
    if (it == macs.end()) {
      it = macs.emplace(id, daemon->client(id, ChannelRole::kControl)).first;
      // Answered only once the connection takes notifications.
      EXPECT_TRUE(it->second.call("session/info")) << id;
    }
    return it->second;
  }
  // Returns the id even when creation failed; the failure is only recorded, and the test runs on.
  // `owner` is the client that creates the terminal, which need not be the one a conversation's
  // requests go to.
  std::string terminal(const std::string& owner, const std::string& id, const std::string& folder) {
    auto r = mac(owner).call("terminal/create", {{"terminalId", tid(id)}, {"cwd", folder}});
    EXPECT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no response");
    return tid(id);
  }
  // A terminal of `owner` in `folder` running the codex stand-in, bound to
  // kProviderSession with agentSession/register.
  std::string bound_terminal(const std::string& owner, const std::string& name, const std::string& folder) {
    const std::string id = terminal(owner, name, folder);
    test::bind_codex_terminal(mac(owner), daemon->home(), id, folder, kProviderSession, kLaunch);
    return id;
  }
  // mac-r registers `root` (holding one file) as kRegistered; the bridge
  // epoch, or "" when refused.
  std::string register_mac_r(const std::string& root, bool automatic) {
    // The file is written before registering so that the root has content to capture. The returned
    // epoch has to be sent back in each receipt, as the sync test does.
    std::ofstream(root + "/a.txt") << "one";
    auto r = mac("mac-r").call("cloud.bridge.register", {{"workspace_id", kRegistered},
                                                         {"root", root},
                                                         {"token", kToken},
                                                         {"device", "Reg"},
                                                         {"automatic", automatic}});
    EXPECT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no response");
    return r && r->contains("result") ? (*r)["result"].value("epoch", "") : "";
  }
  // A Chat run of the JSON-lines provider fixture; its run id, or "" when
  // the start failed.
  std::string chat(const std::string& owner, const std::string& folder, const std::string& action,
                   const Json& environment = Json::object(), bool keep_open = true) {
    // With `keep_open` the run's stdin stays open, so the run is still there when a call names it.
    // The turn-end test passes false because it needs the run to complete.
    const std::string provider = std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session/json_lines_provider.py";
    auto r = mac(owner).call("agentChat/start", {{"terminalId", ""},
                                                  {"launchId", ""},
                                                  {"providerSessionId", ""},
                                                  {"command", {"/usr/bin/python3", provider, action}},
                                                  {"cwd", folder},
                                                  {"environment", environment},
                                                  {"stdin", ""},
                                                  {"keepStdinOpen", keep_open}});
    EXPECT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no response");
    return r && r->contains("result") ? (*r)["result"].value("runId", "") : "";
  }
  static Json outer(const std::string& key, const std::string& caller, const std::string& method,
                    const Json& params = nullptr) {
    // `key` names the kind of caller, "terminal_id" or "chat_run_id". Null params are left out
    // altogether rather than sent as null, so passing nullptr tests a request without parameters.
    Json o = {{"action", "coordination"}, {"method", method}, {key, caller}};
    if (!params.is_null()) o["params"] = params;
    return o;
  }
  static Json from(const std::string& terminal_id, const std::string& method, const Json& params = nullptr) {
    return outer("terminal_id", tid(terminal_id), method, params);
  }
  // A call that the daemon answers without asking a Mac.
  Json answer(const Json& params) {
    // Use this only when no Mac has to reply: the call blocks this thread, so nobody could answer
    // a forwarded request meanwhile.
    auto r = agent_client().call("cloud.bridge.call", params, 30s);
    return r ? *r : Json("no response");
  }
  static std::string error_of(const Json& response) {
    // A response without an error member reads as "ok", and so does the "no response" text. The
    // refusal checks compare the whole code and message, so neither can pass for the expected
    // refusal.
    if (!response.contains("error")) return "ok";
    return std::to_string(response["error"]["code"].get<int>()) + " " + response["error"]["message"].get<std::string>();
  }
  // The Mac's next forwarded request (its params).
  Json receive(const std::string& id) {
    // Requests are taken from this Mac's own connection, which must be open before the daemon
    // forwards anything. When nothing arrives the result is null, and the expectation has already
    // failed.
    auto note = mac(id).wait_notification("terminal/control", 30s);
    EXPECT_TRUE(note) << id << " received nothing";
    return note ? (*note)["params"] : Json();
  }
  void reply(const std::string& id, const Json& request, const Json& result) {
    // The request id ties this reply to the call that is waiting in the daemon, so it has to be
    // copied from the forwarded request.
    auto r = mac(id).call("terminal/controlResult",
                          {{"request_id", request["request_id"]}, {"ok", true}, {"result", result}});
    EXPECT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no response");
  }
  void refuse(const std::string& id, const Json& request, int code, const std::string& message) {
    mac(id).call("terminal/controlResult", {{"request_id", request["request_id"]},
                                            {"ok", false},
                                            {"error", {{"code", code}, {"message", message}}}});
  }
  // Sends the call, lets `id` answer its one forwarded request with
  // `result`, and gives the forwarded request and the response.
  std::pair<Json, Json> through_mac(const std::string& id, const Json& params, const Json& result = {{"ok", 1}}) {
    mac(id);  // connected before the request is forwarded
    // Sent without waiting, because the response comes only after the Mac has replied, and the
    // same thread plays the Mac in the next two lines.
    const uint64_t sent = agent_client().send_request("cloud.bridge.call", params);
    Json request = receive(id);
    reply(id, request, result);
    auto response = agent_client().wait_response(sent, 30s);
    return {request, response ? *response : Json("no response")};
  }
  // Reads the file rather than asking the daemon, so the assertions cover what was persisted.
  Json records() const {
    return Json::parse(test::slurp(files.path() + "/outbox/cloud-bridge/records.json"));
  }

  // Members are destroyed in reverse order, so the clients close first, then the daemon goes, and
  // the folder it works in is removed last. Keep this declared before the others.
  test::TempDir files{"qmbc"};
  std::unique_ptr<TestDaemon> daemon;
  std::map<std::string, TestClient> macs;
  std::unique_ptr<TestClient> agent;
  std::string main_root;
  std::string app_root;
};

TEST_F(BridgeCall, TheCallerIsResolvedToItsWorkspaceAndMac) {
  terminal("mac-a", "t-main", main_root + "/lib");
  terminal("mac-a", "t-app", app_root + "/src");
  terminal("mac-a", "t-none", files.path() + "/none");
  // This terminal sits in a registered root, so its refusal can come only from having exited and
  // not from where it ran.
  terminal("mac-a", "t-exited", main_root);
  terminal("mac-a", "t-noholder", main_root);
  terminal("mac-a", "t-broken", main_root);
  terminal("mac-a", "t-orphan", main_root);
  ASSERT_TRUE(mac("mac-a").call("terminal/write", {{"terminalId", tid("t-exited")}, {"data", encode_base64("exit\n")}}));
  // The shell exits some time after the write returns, hence the polling. cloud.sync.status is
  // used because the daemon answers it alone; bridge.status would be forwarded to mac-a and wait
  // for a reply that nobody sends.
  ASSERT_TRUE(test::eventually([&] { return error_of(answer(from("t-exited", "cloud.sync.status"))) != "ok"; }, 20s));

  // The two "no.such.method" rows fix the order of the checks. From t-none the missing workspace
  // is reported, from t-main the unsupported operation, so the caller is resolved before the
  // method is looked at.
  const struct {
    Json params;
    std::string expected;
  } refusals[] = {
      {{{"action", "coordination"}, {"method", "bridge.status"}},
       "-32602 Run this command from an Quillmoret remote terminal or Chat"},
      {from("t-unknown", "bridge.status"), "-32004 Originating remote terminal was not found"},
      {from("t-exited", "bridge.status"), "-32004 Originating remote terminal was not found"},
      {outer("chat_run_id", "r-unknown", "bridge.status"), "-32004 Originating remote Chat is no longer running"},
      {from("t-none", "no.such.method"), "-32004 This cloud workspace has no registered local mirror"},
      {from("t-noholder", "bridge.status"),
       "-32005 local_unavailable: no Mac is attached to this shared conversation"},
      {from("t-broken", "bridge.status"),
       "-32005 local_unavailable: this shared conversation's native process is unavailable"},
      {from("t-orphan", "bridge.status"), "-32005 The conversation has no connected Mac"},
      {from("t-main", "no.such.method"), "-32602 Unsupported cloud bridge operation"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error_of(answer(c.params)), c.expected) << c.params.dump();

  // Nested roots: the deepest one holding the folder wins.
  EXPECT_EQ(answer(from("t-app", "cloud.sync.status"))["result"]["device"], "App Studio");
  // The folder "w/lib" lies in the outer root alone, so the outer workspace's device name is
  // expected.
  EXPECT_EQ(answer(from("t-main", "cloud.sync.status"))["result"]["device"], "Studio");

  // A Chat run in the workspace reaches its owner's Mac.
  const std::string run_id = chat("mac-a", main_root, "echo");
  ASSERT_FALSE(run_id.empty());
  auto [request, response] = through_mac("mac-a", outer("chat_run_id", run_id, "bridge.status"), {{"mac", "a"}});
  EXPECT_EQ(request["action"], "cloud_bridge");
  EXPECT_EQ(request["workspace_id"], kMain);
  EXPECT_EQ(request["attachment_token"], kToken + "mac-a");
  // The Mac sees the method without its "bridge." prefix, and the parameters the caller left out
  // arrive as an empty object.
  EXPECT_EQ(request["method"], "status");
  EXPECT_EQ(request["params"], Json::object());
  EXPECT_EQ(response["result"], (Json{{"mac", "a"}}));

  // The holder of a shared conversation is asked, not the terminal's owner.
  terminal("mac-a", "t-held", main_root);
  auto held = through_mac("mac-b", from("t-held", "bridge.status"), {{"mac", "b"}});
  EXPECT_EQ(held.first["attachment_token"], kToken + "mac-b");
  EXPECT_EQ(held.second["result"], (Json{{"mac", "b"}}));
}

TEST_F(BridgeCall, TheMacsRefusalsSilenceAndAbsenceComeBackUnchanged) {
  terminal("mac-a", "t-main", main_root);
  const uint64_t sent = agent_client().send_request("cloud.bridge.call", from("t-main", "bridge.status"));
  refuse("mac-a", receive("mac-a"), -32005, "local_permission_required: ask the Mac");
  auto refused = agent_client().wait_response(sent, 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(*refused), "-32005 local_permission_required: ask the Mac");

  // A Mac that never answers: the call gives up after its 10 s.
  const uint64_t silent = agent_client().send_request("cloud.bridge.call", from("t-main", "bridge.status"));
  // The request is taken but left unanswered on purpose. The Mac did receive it, so the outcome is
  // "unconfirmed" with -32006 and not the "unavailable" of a Mac that is not connected.
  EXPECT_TRUE(receive("mac-a").is_object());
  auto unconfirmed = agent_client().wait_response(silent, 30s);
  ASSERT_TRUE(unconfirmed);
  EXPECT_EQ(error_of(*unconfirmed), "-32006 local_unconfirmed: inspect the sync or job status before retrying");

  // The Mac's connection closed.
  macs.erase("mac-a");
  // The daemon notices the closed connection on its own time. Without waiting for its log line,
  // the next call could still find the Mac connected and be forwarded.
  ASSERT_TRUE(test::eventually([&] { return daemon->read_log().find("client disconnected: mac-a") != std::string::npos; }));
  // The terminal outlives its owner's connection; otherwise the answer would be that the
  // originating terminal was not found.
  EXPECT_EQ(error_of(answer(from("t-main", "bridge.status"))),
            "-32005 local_unavailable: the attached Mac is not connected");
}

TEST_F(BridgeCall, DevRpcStdioInATerminalReachesTheMac) {
  terminal("mac-a", "t-main", main_root);
  const std::string out = main_root + "/status.json";
  const std::string out2 = main_root + "/sync.json";
  // Each output is written under a ".part" name and renamed only after the command succeeds, so a
  // file that exists under its final name is complete. The semicolon lets the second request run
  // even if the first one fails.
  const std::string line = "printf '%s' '{\"id\":7,\"method\":\"bridge.status\"}' | '" + test::binary_path() +
                           "' dev-rpc-stdio > " + out + ".part && mv " + out + ".part " + out +
                           "; printf '%s' '{\"id\":8,\"method\":\"cloud.sync.status\"}' | '" + test::binary_path() +
                           "' dev-rpc-stdio > " + out2 + ".part && mv " + out2 + ".part " + out2 + "\n";
  ASSERT_TRUE(mac("mac-a").call("terminal/write", {{"terminalId", tid("t-main")}, {"data", encode_base64(line)}}));
  // The first command blocks the shell until the Mac replies, so the reply must be sent before
  // waiting for any file.
  const Json request = receive("mac-a");
  EXPECT_EQ(request["method"], "status");
  reply("mac-a", request, {{"connected", true}});
  // The shell runs the two requests in turn, so the second file appearing means that the first
  // request has finished as well.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out2); }, 30s));
  EXPECT_EQ(Json::parse(test::slurp(out)), (Json{{"id", 7}, {"ok", true}, {"result", {{"connected", true}}}}));
  const Json status = Json::parse(test::slurp(out2));
  EXPECT_EQ(status["result"]["status"], "unknown") << status.dump();
  EXPECT_EQ(status["result"]["device"], "Studio");
}

TEST_F(BridgeCall, SyncStatusFollowsCapturesRequestsAndReceipts) {
  const std::string root = canonical(files.path() + "/reg");
  const std::string epoch = register_mac_r(root, false);
  ASSERT_FALSE(epoch.empty());
  terminal("mac-r", "t-reg", root);
  auto status = [&] { return answer(from("t-reg", "cloud.sync.status"))["result"]; };

  EXPECT_EQ(status(), (Json{{"status", "unknown"},
                            {"generation", nullptr},
                            {"acknowledged_generation", nullptr},
                            {"device", "Reg"},
                            {"automatic", false},
                            {"conflict_count", 0}}));

  // Queued: recorded as requested, the Mac is not asked.
  const Json queued = answer(from("t-reg", "cloud.sync.request", {{"enqueue", true}}))["result"];
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["device"], "Reg");
  const std::string generation = queued["generation"];
  // A generation is now recorded as wanted but no receipt names it, so the status moves from
  // "unknown" to "pending".
  EXPECT_EQ(status()["status"], "pending");
  EXPECT_EQ(status()["generation"], generation);
  EXPECT_TRUE(mac("mac-r").take_notifications("terminal/control").empty());

  // "true" as text is not true: the Mac is asked to apply.
  auto [request, response] = through_mac("mac-r", from("t-reg", "cloud.sync.request", {{"enqueue", "true"}}),
                                         {{"applied", true}});
  EXPECT_EQ(request["method"], "sync.apply");
  // The folder has not changed since the queued request, so the Mac is asked to apply that same
  // generation.
  EXPECT_EQ(request["params"], (Json{{"generation", generation}, {"reason", "request"}}));
  EXPECT_EQ(response["result"], (Json{{"applied", true}}));

  // A receipt must name the manifest's revision along with the epoch from registration, so the
  // manifest is fetched first. The ASSERT lines return from the lambda only; the test itself
  // carries on after a failure.
  auto ack = [&](const std::string& outcome, uint64_t conflicts) {
    auto manifest = mac("mac-r").call("cloud.bridge.manifest", {{"workspace_id", kRegistered}, {"generation", generation}});
    ASSERT_TRUE(manifest && manifest->contains("result")) << (manifest ? manifest->dump() : "");
    auto r = mac("mac-r").call("cloud.bridge.ack", {{"workspace_id", kRegistered},
                                                    {"status", outcome},
                                                    {"generation", generation},
                                                    {"epoch", epoch},
                                                    {"revision", (*manifest)["result"]["revision"]},
                                                    {"conflict_count", conflicts}});
    ASSERT_TRUE(r && r->contains("result")) << (r ? r->dump() : "");
  };
  ack("applied", 0);
  EXPECT_EQ(status()["status"], "applied");
  EXPECT_EQ(status()["acknowledged_generation"], generation);
  // A second receipt for the same generation replaces the outcome of the first.
  ack("conflicts", 3);
  EXPECT_EQ(status()["status"], "conflicts");
  EXPECT_EQ(status()["conflict_count"], 3);

  // A newer capture than the receipt: pending again.
  std::ofstream(root + "/a.txt") << "two";
  // The new content gives a new generation while the receipt still names the old one, and that
  // mismatch is what "pending" reports.
  auto captured = mac("mac-r").call("cloud.bridge.capture", {{"workspace_id", kRegistered}});
  ASSERT_TRUE(captured && captured->contains("result"));
  EXPECT_EQ(status()["status"], "pending");
  EXPECT_NE(status()["generation"], generation);
}

TEST_F(BridgeCall, LocalCommandsStartOnceAndFollowTheirRoute) {
  // The callers differ in one respect each from t-main: t-other is another terminal of the same
  // Mac and workspace, t-app is in another workspace, and t-kiosk belongs to a Mac without command
  // permission.
  terminal("mac-a", "t-main", main_root);
  terminal("mac-a", "t-other", main_root + "/lib");
  terminal("mac-a", "t-app", app_root);
  terminal("mac-n", "t-kiosk", main_root);
  auto start = [&](const std::string& caller, const Json& params) {
    return from(caller, "bridge.command.start", params);
  };
  const Json job = {{"request_id", kJob}, {"command", "make test"}};

  // The size comes before the permission: exactly 256 KiB passes it.
  const size_t framing = Json{{"pad", ""}, {"request_id", kJob}}.dump().size();
  const Json too_big = {{"pad", std::string(262145 - framing, 'x')}, {"request_id", kJob}};
  EXPECT_EQ(error_of(answer(start("t-kiosk", too_big))), "-32602 Local command request exceeds 256 KiB");
  const Json just_fits = {{"pad", std::string(262144 - framing, 'x')}, {"request_id", kJob}};
  // The permission refusal proves that the size check was passed, and no job is started by it.
  EXPECT_EQ(error_of(answer(start("t-kiosk", just_fits))),
            "-32005 local_permission_required: enable local commands for this cloud workspace on the Mac");

  const struct {
    Json params;
    std::string expected;
  } refusals[] = {
      {{{"command", "ls"}}, "-32602 Missing request_id"},
      {{{"request_id", ""}}, "-32602 Missing request_id"},
      {{{"request_id", "not-a-uuid"}}, "-32602 Invalid command request ID"},
      {nullptr, "-32602 Missing request_id"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error_of(answer(start("t-main", c.params))), c.expected) << c.params.dump();

  // The first start: 512 routes are held, so the oldest moves to its file.
  auto [first, started] = through_mac("mac-a", start("t-main", job), {{"job", "running"}});
  EXPECT_EQ(first["method"], "command.start");
  EXPECT_EQ(first["params"], (Json{{"request_id", kJob}, {"command", "make test"}, {"origin", "terminal_id:" + tid("t-main")}}));
  EXPECT_EQ(started["result"], (Json{{"job", "running"}}));
  const Json held = records()["jobs"];
  // The registry held 512 routes; kJob was added and seeded_id(0) moved out, which leaves 512
  // again.
  EXPECT_EQ(held.size(), 512u);
  EXPECT_FALSE(held.contains(seeded_id(0)));
  // The stored body is what the caller sent, without the origin added for the Mac, so that a retry
  // can be compared with it.
  EXPECT_EQ(held[kJob]["body"], job);
  EXPECT_TRUE(fs::exists(files.path() + "/outbox/cloud-bridge/job-routes/00/" + seeded_id(0) + ".json"));

  // A retry sends the stored admission again and adds no route.
  auto retry = through_mac("mac-a", start("t-main", job), {{"job", "known"}});
  EXPECT_EQ(retry.first["params"], first["params"]);
  EXPECT_EQ(retry.second["result"], (Json{{"job", "known"}}));
  EXPECT_EQ(records()["jobs"].size(), 512u);
  Json other_work = job;
  other_work["command"] = "rm -rf build";
  Json upper = job;
  std::string shouted = kJob;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["request_id"] = shouted;
  // Each variation changes one thing: the command, the spelling of the id, or the calling
  // terminal. The upper-case id still finds the existing route but does not count as the same
  // request.
  for (const auto& [caller, params] : {std::pair<std::string, Json>{"t-main", other_work}, {"t-main", upper},
                                       {"t-other", job}}) {
    EXPECT_EQ(error_of(answer(start(caller, params))),
              "-32602 Command request ID was already used for different work")
        << caller << " " << params.dump();
  }

  // Follow-up calls go to the route's Mac with the parameters unchanged,
  // from any terminal of that Mac in that workspace.
  const Json asked = {{"job_id", shouted}, {"since", 4}};
  // t-other was refused when it tried to start this job, yet it may follow it. The upper-case id
  // finds the route here too, and it reaches the Mac as the caller wrote it.
  auto status = through_mac("mac-a", from("t-other", "bridge.command.events", asked), {{"events", Json::array()}});
  EXPECT_EQ(status.first["method"], "command.events");
  EXPECT_EQ(status.first["params"], asked);
  EXPECT_EQ(status.second["result"], (Json{{"events", Json::array()}}));
  auto cancel = through_mac("mac-a", from("t-main", "bridge.command.cancel", {{"job_id", kJob}}), {{"cancelled", true}});
  EXPECT_EQ(cancel.first["method"], "command.cancel");
  // The spilled route is read from its file.
  auto spilled = through_mac("mac-a", from("t-main", "bridge.command.status", {{"job_id", seeded_id(0)}}),
                             {{"state", "done"}});
  EXPECT_EQ(spilled.first["method"], "command.status");
  EXPECT_EQ(spilled.second["result"], (Json{{"state", "done"}}));

  // The last two rows separate the two halves of the ownership check: t-app has the right Mac in
  // the wrong workspace, t-kiosk the right workspace on the wrong Mac.
  const struct {
    Json params;
    std::string expected;
  } follow_up_refusals[] = {
      {from("t-main", "bridge.command.status"), "-32602 Missing job_id"},
      {from("t-main", "bridge.command.status", {{"job_id", "nope"}}), "-32602 Invalid job identity"},
      {from("t-main", "bridge.command.status", {{"job_id", "99999999-9999-4999-8999-999999999999"}}),
       "-32602 Unknown local job"},
      {from("t-app", "bridge.command.status", {{"job_id", kJob}}),
       "-32602 Local job belongs to another Mac or workspace"},
      {from("t-kiosk", "bridge.command.cancel", {{"job_id", kJob}}),
       "-32602 Local job belongs to another Mac or workspace"},
  };
  for (const auto& c : follow_up_refusals) EXPECT_EQ(error_of(answer(c.params)), c.expected) << c.params.dump();
}

TEST_F(BridgeCall, ASharedConversationsJobsCarryItsAdmission) {
  terminal("mac-a", "t-held", main_root);
  const Json job = {{"request_id", kJob}, {"command", "make"}};
  auto [first, started] = through_mac("mac-b", from("t-held", "bridge.command.start", job), {{"job", 1}});
  // The last three keys are the admission: the conversation, its epoch from the seeded session,
  // and the holder's device id. A job outside a shared conversation is sent without them.
  EXPECT_EQ(first["params"], (Json{{"request_id", kJob},
                                   {"command", "make"},
                                   {"origin", "terminal_id:" + tid("t-held")},
                                   {"shared_session_id", kHeld},
                                   {"attachment_epoch", 7},
                                   {"device_id", "device-mac-b"}}));
  const Json route = records()["jobs"][kJob];
  EXPECT_EQ(route["client_id"], "mac-b");
  EXPECT_EQ(route["shared_session_id"], kHeld);
  EXPECT_EQ(route["body"], job);

  // Another caller of the same conversation (a Chat run the holder started
  // for it) retries and follows the job.
  const std::string run_id = chat("mac-b", main_root, "echo", {{"QUILLMORET_SHARED_SESSION_ID", kHeld}});
  ASSERT_FALSE(run_id.empty());
  auto retry = through_mac("mac-b", outer("chat_run_id", run_id, "bridge.command.start", job), {{"job", 1}});
  // Equality covers the origin too, so the Mac sees t-held as the origin although a Chat run sent
  // the retry.
  EXPECT_EQ(retry.first["params"], first["params"]);
  auto status = through_mac("mac-b", outer("chat_run_id", run_id, "bridge.command.status", {{"job_id", kJob}}),
                            {{"state", "running"}});
  EXPECT_EQ(status.second["result"], (Json{{"state", "running"}}));
  // So does another terminal whose agent is the conversation's.
  bound_terminal("mac-a", "t-second", main_root);
  // t-second belongs to mac-a and has no session of its own in the registry; its registered
  // provider session leads to kHeld, and so the request goes to mac-b.
  auto second = through_mac("mac-b", from("t-second", "bridge.command.start", job), {{"job", 1}});
  EXPECT_EQ(second.first["params"], first["params"]);
  auto events = through_mac("mac-b", from("t-second", "bridge.command.events", {{"job_id", kJob}}), {{"events", 0}});
  EXPECT_EQ(events.first["method"], "command.events");

  // Parameters that cannot carry the admission keys.
  EXPECT_EQ(error_of(answer(from("t-held", "bridge.command.start", Json::array({1, 2})))),
            "-32602 Local command parameters must be a JSON object");
  // The conversation's job of a Mac that has left.
  EXPECT_EQ(error_of(answer(from("t-held", "bridge.command.status", {{"job_id", kGoneJob}}))),
            "-32602 Command's original Mac is no longer attached");
  // The parameters equal the seeded body, so this is a retry of the old job. It is refused rather
  // than started afresh on the present holder mac-b.
  EXPECT_EQ(error_of(answer(from("t-held", "bridge.command.start", {{"request_id", kGoneJob}}))),
            "-32602 Command's original Mac is no longer attached");
  // A terminal of mac-a outside the conversation may not follow mac-b's job.
  terminal("mac-a", "t-main", main_root);
  // mac-a is attached to the same workspace, but it is neither the job's Mac nor, through this
  // terminal, part of the conversation.
  EXPECT_EQ(error_of(answer(from("t-main", "bridge.command.status", {{"job_id", kJob}}))),
            "-32602 Local job belongs to another Mac or workspace");
}

TEST_F(BridgeCall, TurnEndsOfChatsAndTerminalsOfferTheAutomaticMirrorASnapshot) {
  const std::string root = canonical(files.path() + "/reg");
  ASSERT_FALSE(register_mac_r(root, true).empty());
  // No agent call triggers these requests; the daemon sends them itself when a turn ends. The
  // offered generation is compared with the one recorded as latest, and the request is answered so
  // that it does not stay open into the next step.
  auto expect_turn_offer = [&](const std::string& what) {
    const Json request = receive("mac-r");
    EXPECT_EQ(request["method"], "sync.apply") << what;
    EXPECT_EQ(request["params"]["reason"], "turn") << what;
    EXPECT_EQ(request["workspace_id"], kRegistered) << what;
    const Json latest = records()["workspaces"][kRegistered]["latest"];
    EXPECT_EQ(request["params"]["generation"], latest) << what;
    reply("mac-r", request, Json::object());
  };

  // A Chat run that completes.
  ASSERT_FALSE(chat("mac-r", root, "out:{}", Json::object(), false).empty());
  expect_turn_offer("chat completed");

  // A terminal that exits.
  terminal("mac-r", "t-reg", root);
  // Typing "exit" ends the shell itself, so the offer awaited next comes from the terminal's exit
  // and not from a Chat run.
  ASSERT_TRUE(mac("mac-r").call("terminal/write", {{"terminalId", tid("t-reg")}, {"data", encode_base64("exit\n")}}));
  expect_turn_offer("terminal exit");
}

}  // namespace
}  // namespace qm
