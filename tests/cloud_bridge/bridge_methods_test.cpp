// The cloud.bridge. registration and relay enrolment methods, end to end
// over the daemon's socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/log.h"
#include "support/cloud_api_stand_in.h"
#include "support/test_client.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TestClient;
using test::TestDaemon;

// The same UUID in two spellings, lower case with hyphens and upper case without. Requests may use
// either one; the saved records and the key folder use the hyphenated form.
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
const std::string kSimpleUpper = "0C1F4A527A434A8E9A4B2F7F1B9D0A01";
// 32 characters is a length the register call accepts; the refusal table tries 31.
const std::string kToken32(32, 'k');
const std::string kRuntimeToken = "rt_0123456789abcdefghijklmnopqrstuvwxyz";

// Permission bits of the path itself, since lstat does not follow a link. The mask keeps the
// set-id and sticky bits, so a match with 0600 also shows that these are clear. A missing file
// leaves the zeroed struct as it is and gives 0, which fails the comparisons below.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The error message of a response, or "ok".
std::string outcome(const std::optional<Json>& response) {
  // A lost reply becomes a text that matches no expected message, so the comparison fails and
  // nothing is dereferenced.
  if (!response) return "no response";
  if (response->contains("error")) {
    // Refusals share the JSON-RPC code for invalid params, so only the message tells them apart. A
    // wrong code is recorded as a failure, and the message is still returned and compared.
    EXPECT_EQ((*response)["error"]["code"], -32602);
    return (*response)["error"]["message"];
  }
  return "ok";
}

// Runs a real daemon for each test and talks to it under named clients. The bridge files sit in a
// directory owned by the fixture, so a test can stop the daemon, edit records.json and start
// another one on the same state.
class CloudBridgeMethods : public ::testing::Test {
 protected:
  // The work is in start() because ASSERT_TRUE returns from the function it stands in and so needs
  // a void function, which a constructor is not.
  CloudBridgeMethods() { start(); }
  // The bridge files live outside the daemon's home, so a second daemon
  // finds them after a restart.
  void start() {
    // These clients belong to the previous daemon. Dropping them makes call() connect again, to
    // the new one.
    clients.clear();
    daemon = std::make_unique<TestDaemon>(std::vector<std::string>{"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + files.path() + "/outbox"});
    ASSERT_TRUE(daemon->ready());
  }
  // The old daemon's home (and the folders made in it) stays until the test ends.
  void stop() {
    // SIGKILL leaves the daemon no chance to write on its way out, so the disk holds just what it
    // had saved while running. The wait makes sure it is gone before a test rewrites its files.
    daemon->process().kill(SIGKILL);
    daemon->process().wait(std::chrono::seconds(5));
    // The move leaves daemon null, so home(), make_folder() and call() must not be used again
    // until start() has run.
    stopped.push_back(std::move(daemon));
  }
  std::string home() const { return daemon->home(); }
  std::string bridge() const { return files.path() + "/outbox/cloud-bridge"; }
  std::string records_path() const { return bridge() + "/records.json"; }
  // The first call under a client name opens its connection and later calls reuse it. The name is
  // what the daemon takes as the Mac's identity, so "mac-a" and "mac-b" are two Macs here.
  std::optional<Json> call(const std::string& client, const std::string& method, const Json& params) {
    auto it = clients.find(client);
    if (it == clients.end()) it = clients.emplace(client, daemon->client(client)).first;
    return it->second.call(method, params);
  }
  // The smallest accepted request: it leaves out the optional "automatic" and "commands" flags,
  // which are then saved as false.
  Json registration(const std::string& root, const std::string& device = "Studio") const {
    return {{"workspace_id", kWorkspace}, {"root", root}, {"token", kToken32}, {"device", device}};
  }
  std::string make_folder(const std::string& name) const {
    fs::create_directories(home() + "/" + name);
    return home() + "/" + name;
  }

  // Members are destroyed in reverse order: the clients first, then the daemons, and last the
  // directory that the daemons write to.
  test::TempDir files{"qmcb"};
  std::unique_ptr<TestDaemon> daemon;
  std::vector<std::unique_ptr<TestDaemon>> stopped;
  std::map<std::string, TestClient> clients;
};

TEST_F(CloudBridgeMethods, RegisterRefusalsChangeNothing) {
  const std::string project = make_folder("proj");
  std::ofstream(home() + "/file.txt") << "x";
  // Works on a copy, so one good request serves every row. A null value removes the key, so those
  // rows test an absent member and not a JSON null.
  auto with = [&](Json params, const char* key, Json value) {
    if (value.is_null()) params.erase(key);
    else params[key] = value;
    return params;
  };
  const Json good = registration(project);
  // Rows that break one member keep the others valid, so the message can only come from that
  // member. The second row sends no params and still gets the client refusal, which shows that the
  // client name is checked first and that the bare prefix is enough to match.
  struct Case {
    std::string client;
    Json params;
    std::string error;
  } cases[] = {
      {"remote-dev-cli-4242", good, "Attach a Mac from the desktop app"},
      {"remote-dev-cli-", Json::object(), "Attach a Mac from the desktop app"},
      {"mac-a", Json::object(), "Missing workspace_id"},
      {"mac-a", with(good, "workspace_id", ""), "Missing workspace_id"},
      {"mac-a", with(good, "workspace_id", 7), "Missing workspace_id"},
      {"mac-a", with(good, "workspace_id", "not-a-uuid"), "Invalid workspace identity"},
      {"mac-a", with(good, "root", nullptr), "Missing root"},
      {"mac-a", with(good, "root", "/"), "A workspace directory is required"},
      {"mac-a", with(good, "root", home() + "/file.txt"), "A workspace directory is required"},
      {"mac-a", with(good, "root", home() + "/missing"), "No such file or directory (os error 2)"},
      {"mac-a", with(good, "token", std::string(31, 'k')), "Invalid desktop attachment token"},
      {"mac-a", with(good, "token", nullptr), "Missing token"},
      {"mac-a", with(good, "device", nullptr), "Missing device"},
      {"mac-a", with(good, "device", ""), "Missing device"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.client, "cloud.bridge.register", c.params)), c.error) << c.params;
  // No refusal above may leave a records file behind, not even an empty one. The identity call
  // then shows that the running daemon does not hold the workspace in memory either.
  EXPECT_FALSE(fs::exists(records_path()));
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.identity", {{"workspace_id", kWorkspace}})),
            "Cloud workspace has no local bridge");
  // Params that are not an object hold no members.
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.register", Json::array({1}))), "Missing workspace_id");
}

TEST_F(CloudBridgeMethods, RegistrationsAreSavedInTheFixedLayoutAndSurviveARestart) {
  const std::string project = make_folder("proj");
  // A second path to the same folder. It must resolve to the project, or the later registration
  // through it would count as a changed root.
  fs::create_directory_symlink(project, home() + "/link");

  // Simple upper-case id, a "~/" root, "true" as a text.
  Json first = registration("~/proj");
  first["workspace_id"] = kSimpleUpper;
  first["automatic"] = "true";
  first["commands"] = true;
  auto r = call("mac-a", "cloud.bridge.register", first);
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ((*r)["result"]["capability"], "cloud/localBridgeV1");
  // The reply repeats the id as the client spelled it, although the record is stored under the
  // hyphenated form.
  EXPECT_EQ((*r)["result"]["workspace_id"], kSimpleUpper);
  EXPECT_TRUE(is_valid_uuid((*r)["result"]["epoch"].get<std::string>()));
  // The epoch belongs to one run of the daemon: mac-b gets the same value below, and the
  // registration after the restart gets a new one.
  const Json epoch = (*r)["result"]["epoch"];

  // The hyphenated form and a linked path name the same workspace and root.
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.register", registration(home() + "/link"))), "ok");
  // A workspace keeps the root it was first registered with, so a different existing folder is
  // refused even for the Mac that created it.
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.register", registration(make_folder("other")))),
            "Workspace root changed; reconnect with a new identity");
  Json second = registration(project, "Laptop");
  second["token"] = std::string(40, 'b');
  second["automatic"] = true;
  auto r2 = call("mac-b", "cloud.bridge.register", second);
  ASSERT_EQ(outcome(r2), "ok");
  EXPECT_EQ((*r2)["result"]["epoch"], epoch);

  // The whole file is compared as text, which also pins key order and spacing. It reflects the
  // accepted calls so far: mac-a's second registration, which replaced its first, and mac-b's. The
  // refused root must leave no trace.
  std::string expected = test::slurp(std::string(QM_SOURCE_DIR) + "/tests/fixtures/cloud_bridge/registered.json");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // The project path differs from run to run, so the fixture holds a six-character placeholder.
  // Only its first occurrence is replaced.
  expected.replace(expected.find("@ROOT@"), 6, project);
  EXPECT_EQ(test::slurp(records_path()), expected);
  // The records contain the attachment tokens, so only the owner may read the file or enter its
  // folder.
  EXPECT_EQ(mode_of(records_path()), 0600u);
  EXPECT_EQ(mode_of(bridge()), 0700u);

  // Acknowledgements and a pending request survive a restart and a new
  // registration of the same Mac, which replaces device, token and flags.
  Json saved = Json::parse(test::slurp(records_path()));
  // The reference points into saved, so the assignments below change the document that is written
  // back after the stop.
  Json& mirror = saved["workspaces"][kWorkspace]["mirrors"]["mac-a"];
  mirror["acknowledged"] = "gen-1";
  mirror["acknowledged_epoch"] = epoch;
  mirror["acknowledged_revision"] = 3;
  mirror["requested"] = "gen-2";
  mirror["acknowledged_status"] = "conflicts";
  mirror["conflict_count"] = 2;
  // The daemon has to be down before the edit, so that the next one loads the changed file at its
  // start. The project folder is in the old home, which stays, so the saved root remains valid.
  stop();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // start().
  std::ofstream(records_path()) << saved.dump();
  start();
  Json again = registration(project, "Renamed");
  again["token"] = std::string(33, 'n');
  auto r3 = call("mac-a", "cloud.bridge.register", again);
  ASSERT_EQ(outcome(r3), "ok");
  EXPECT_NE((*r3)["result"]["epoch"], epoch);
  Json after = Json::parse(test::slurp(records_path()));
  const Json& kept = after["workspaces"][kWorkspace]["mirrors"]["mac-a"];
  EXPECT_EQ(kept["device"], "Renamed");
  EXPECT_EQ(kept["token"], std::string(33, 'n'));
  // The new registration names neither flag. A missing flag means false and does not keep an
  // earlier value.
  EXPECT_EQ(kept["automatic"], false);
  EXPECT_EQ(kept["commands"], false);
  EXPECT_EQ(kept["acknowledged"], "gen-1");
  // Still the epoch of the first run, although the daemon now reports another. The acknowledgement
  // is kept as it was saved and is not moved to the new epoch.
  EXPECT_EQ(kept["acknowledged_epoch"], epoch);
  EXPECT_EQ(kept["acknowledged_revision"], 3);
  EXPECT_EQ(kept["requested"], "gen-2");
  EXPECT_EQ(kept["acknowledged_status"], "conflicts");
  EXPECT_EQ(kept["conflict_count"], 2);
  // Ownership stays with the first Mac to register. Two mirrors means that mac-a's entry was
  // replaced, not added again, and that mac-b's was left in place.
  EXPECT_EQ(after["workspaces"][kWorkspace]["owner_client_id"], "mac-a");
  EXPECT_EQ(after["workspaces"][kWorkspace]["mirrors"].size(), 2u);
}

TEST_F(CloudBridgeMethods, IdentityAndEnableRelayRefusals) {
  const std::string project = make_folder("proj");
  // The order matters: mac-a registers first and becomes the owner, so mac-b has a mirror but may
  // not enroll the relay.
  ASSERT_EQ(outcome(call("mac-a", "cloud.bridge.register", registration(project))), "ok");
  ASSERT_EQ(outcome(call("mac-b", "cloud.bridge.register", registration(project))), "ok");
  const Json ws = {{"workspace_id", kWorkspace}};

  // The common checks come first; names outside the table are refused before them.
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.bogus", Json::object())), "Unsupported cloud bridge operation");
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.claim", Json::object())), "Missing workspace_id");
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.identity", {{"workspace_id", "5d0e3b1c-2f0a-4c6e-8d7b-9a1b2c3d4e05"}})),
            "Cloud workspace has no local bridge");
  // mac-c never registered, so it fails the mirror check. mac-b passes that one and fails the
  // owner check below.
  EXPECT_EQ(outcome(call("mac-c", "cloud.bridge.identity", ws)), "This Mac has no mirror for the workspace");
  EXPECT_EQ(outcome(call("mac-a", "cloud.bridge.claim", ws)), "This workspace has not enabled sharing");
  EXPECT_EQ(outcome(call("mac-b", "cloud.bridge.identity", ws)), "Only the creating Mac can enroll this runtime");
  EXPECT_EQ(outcome(call("mac-b", "cloud.bridge.enableRelay", ws)), "Only the creating Mac can enroll this runtime");

  auto identity = call("mac-a", "cloud.bridge.identity", {{"workspace_id", kSimpleUpper}});
  ASSERT_EQ(outcome(identity), "ok");
  const Json id = (*identity)["result"];
  EXPECT_EQ(id["enabled"], false);
  EXPECT_EQ(id["host_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(id["public_key"].get<std::string>().size(), 44u);
  // The folder has the hyphenated name although the identity was asked for in the other spelling.
  // Since mode_of gives 0 for a missing path, this also proves that the key file exists.
  EXPECT_EQ(mode_of(bridge() + "/" + kWorkspace + "/relay-private-key"), 0600u);
  EXPECT_EQ(mode_of(bridge() + "/" + kWorkspace), 0700u);

  test::CloudApiStandIn api;
  auto enable = [&](Json config) {
    return outcome(call("mac-a", "cloud.bridge.enableRelay", {{"workspace_id", kWorkspace}, {"config", config}}));
  };
  const Json good = {{"api_origin", api.origin()}, {"runtime_token", kRuntimeToken}};
  // The token rows sit just outside the accepted lengths, at 31 and 129. The last one is 31
  // letters and a dot, 32 in all, so it is refused for the character and not for the length.
  struct Case {
    Json config;
    std::string error;
  } refusals[] = {
      {nullptr, "Invalid cloud sharing configuration"},
      {"text", "Invalid cloud sharing configuration"},
      {{{"api_origin", api.origin()}}, "Invalid cloud sharing configuration"},
      {{{"api_origin", 5}, {"runtime_token", kRuntimeToken}}, "Invalid cloud sharing configuration"},
      {{{"api_origin", "http://cloud.example"}, {"runtime_token", kRuntimeToken}}, "Cloud sharing requires HTTPS"},
      {{{"api_origin", "https://cloud.example/api"}, {"runtime_token", kRuntimeToken}}, "Expected a cloud API origin"},
      {{{"api_origin", "not an origin"}, {"runtime_token", kRuntimeToken}}, "Invalid cloud API address"},
      {{{"api_origin", api.origin()}, {"runtime_token", std::string(31, 'a')}}, "Invalid scoped runtime credential"},
      {{{"api_origin", api.origin()}, {"runtime_token", std::string(129, 'a')}}, "Invalid scoped runtime credential"},
      {{{"api_origin", api.origin()}, {"runtime_token", std::string(31, 'a') + "."}}, "Invalid scoped runtime credential"},
  };
  for (const auto& c : refusals) EXPECT_EQ(enable(c.config), c.error) << c.config;
  // The configuration is checked in full before the network is used, so none of these refusals may
  // reach the API.
  EXPECT_TRUE(api.requests().empty());

  // Here the configuration is good and the API's answer decides. A success status is not enough:
  // the reply must name this host's id, and a reply without one counts as a different key.
  struct Answer {
    Json response;
    std::string error;
  } answers[] = {
      {{{"status", 401}}, "cloud_access_revoked: cloud workspace access was revoked"},
      {{{"status", 503}}, "Cloud workspace access is temporarily unavailable"},
      {{{"status", 200}, {"body", "{}"}}, "The API registered a different runtime key"},
      {{{"status", 200}, {"body", R"({"host_id":"00000000000000000000000000000000"})"}},
       "The API registered a different runtime key"},
  };
  for (const auto& a : answers) {
    api.respond(a.response);
    EXPECT_EQ(enable(good), a.error) << a.response;
  }
  // The relay settings are saved only after the API has confirmed the key, so the failed attempts
  // leave none. A missing member reads as null, which is not an object.
  EXPECT_FALSE(Json::parse(test::slurp(records_path()))["workspaces"][kWorkspace]["relay"].is_object());

  // This answer returns the host id from the identity call, which is what turns the same request
  // into a success.
  api.respond({{"status", 200},
               {"body", Json{{"host_id", id["host_id"]}, {"sessions", Json::array()}, {"registry_revision", 0}}.dump()}});
  EXPECT_EQ(enable(good), "ok");
  // The relay thread may already have asked for its ticket; the enable's own
  // request is the state read.
  Json state_read;
  // The failed attempts above also asked for the state, so several requests can match; the last
  // one is kept. If none matches, state_read stays null and the assertion stops the test.
  for (const Json& r : api.requests()) {
    if (r.value("path", "") == "/v1/cloud-bridge/runtime/" + kWorkspace + "/state") state_read = r;
  }
  ASSERT_TRUE(state_read.is_object());
  EXPECT_EQ(state_read["method"], "GET");
  EXPECT_EQ(state_read["authorization"], "Bearer " + kRuntimeToken);
  const Json relay = Json::parse(test::slurp(records_path()))["workspaces"][kWorkspace]["relay"];
  // Exactly the two configured members are saved, with nothing added from the API's reply.
  EXPECT_EQ(relay, good);
  auto enabled = call("mac-a", "cloud.bridge.identity", ws);
  EXPECT_EQ((*enabled)["result"]["enabled"], true);
  EXPECT_EQ((*enabled)["result"]["host_id"], id["host_id"]);
  // The runtime token is stored in the records and sent in a header, but it must not appear in the
  // log.
  EXPECT_EQ(daemon->read_log().find(kRuntimeToken), std::string::npos);
}

}  // namespace
}  // namespace qm
