// Relay channels end to end: a Mac on Node's crypto (the relay stand-in's
// mac_peer.js) opens a channel through the stand-in relay, is admitted by
// the stand-in cloud API, and talks to a real daemon through the channel.
#include "cloud_bridge/relay/cloud_channel.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <limits>

#include "base/encoding.h"
#include "cloud_bridge/relay/identity.h"
#include "support/cloud_api_stand_in.h"
#include "support/relay_runtime_harness.h"
#include "support/relay_stand_in.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"

namespace qm::cloud_bridge {
namespace {

using namespace std::chrono_literals;
using test::RelayStandIn;

const std::string kToken = "rt_0123456789abcdefghijklmnopqrstuvwxyz-ABCD";
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
const std::string kSession = "5d0c3c0e-8f4b-4c53-9b59-1f2a3b4c5d6e";
const std::string kClient = "mac-client-7";

// Thirty zero digits and two hex digits fill the 32 characters before the terminator, so 27 gives
// thirty zeros and "1b". Keep n within 0 to 255: 256 would need a third digit, which snprintf cuts
// off, leaving the id of channel 16.
std::string channel_hex(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%030x%02x", 0, n);
  return buf;
}

// Puts n in the last of the 16 bytes, so it names the same channel as channel_hex(n), in the text
// form that the log lines carry.
std::string channel_uuid(int n) {
  ChannelId id{};
  id[15] = static_cast<uint8_t>(n);
  return channel_id_text(id);
}

// Taken from the system clock because expires_at in an admission is an absolute time in whole
// seconds, not a duration.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class CloudChannelTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a closed socket fails with an error instead of killing the
  // test process. The session goes into the workspace before the workspace is stored in the state.
  // No "admit" answer is set here: each test supplies one once it knows the Mac's key.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(daemon.ready());
    root = home.path() + "/project";
    ::mkdir(root.c_str(), 0700);
    state = new_cloud_bridge_state(home.path() + "/cloud-bridge");
    workspace.id = kWorkspace;
    workspace.root = root;
    workspace.relay = Config{api.origin(), kToken};
    Session session;
    session.id = kSession;
    session.active_client_id = kClient;
    workspace.sessions[kSession] = session;
    state->records.workspaces[kWorkspace] = workspace;
    // Loaded before the ticket answer is built, because that answer has to name this identity's
    // host_id.
    auto identity = load_relay_identity(state->bridge_dir, workspace);
    ASSERT_TRUE(identity.ok()) << identity.error();
    api.respond_to("ticket", answer(Json{{"relay_url", relay.ws_url()},
                                         {"host_id", identity.value().identity["host_id"]},
                                         {"ticket", "tkt-host"}}));
    api.respond_to("state", answer(Json::object()));
  }

  static Json answer(const Json& body) { return Json{{"status", 200}, {"body", body.dump()}}; }

  // Starts the relay connection; gives the stand-in's connection number.
  int connect(test::RelayRuntimeHarness& harness) {
    // Taken before the connection starts. The relay outlives each harness, so a search from 0
    // could return the proof of an earlier connection in the same test.
    const size_t from = relay.event_count();
    ended = harness.connect(workspace, state);
    auto proof = relay.wait_for([](const Json& e) { return e["ev"] == "proof" && e["valid"] == true; }, 60s, from);
    // 0 means that no valid proof came within 60 s; callers assert a number above 0 before they
    // use it.
    return proof ? (*proof)["conn"].get<int>() : 0;
  }
  // The relay ends the connection, so that its runtime runs out of work.
  void hang_up(int conn) {
    relay.command(Json{{"op", "close"}, {"conn", conn}});
    // Waiting on a future without shared state is undefined, hence the valid() check for a test
    // that never connected. The wait is bounded, and the result is not read.
    if (ended.valid()) ended.wait_for(60s);
  }

  // Opens channel `n` for a Mac; gives the Mac's ephemeral key text.
  std::string open_mac(int conn, int n) {
    relay.command(Json{{"op", "mac_open"}, {"conn", conn}, {"id", channel_hex(n)}});
    // The key is known only once this event arrives, and the admission must repeat it, so this
    // call comes before the "admit" answer is built. An empty string means the event did not
    // arrive.
    auto key = mac_event(n, "mac_key");
    return key ? (*key)["ephemeral_key"].get<std::string>() : "";
  }
  // Matches what the Mac and the workspace expect, so that a case can spoil one member at a time.
  // The deadline counts from the moment of the call; a negative lifetime gives one that has
  // already passed.
  Json admission(const std::string& key, int64_t lifetime = 600) {
    return Json{{"ephemeral_key", key},
                {"client_id", kClient},
                {"expires_at", now_seconds() + lifetime},
                {"sessions", Json::array({Json{{"id", kSession}, {"can_edit", true}}})}};
  }
  // The hello makes the channel ask the cloud API for admission, so the "admit" answer has to be
  // in place before this is sent.
  void hello(int n, const std::string& ticket = "tkt-mac-1", const Json& overrides = Json::object()) {
    relay.command(Json{{"op", "mac_hello"}, {"id", channel_hex(n)}, {"ticket", ticket}, {"hello", overrides}});
  }
  // Open, admitted and welcomed.
  bool welcomed_mac(int conn, int n, int64_t lifetime = 600) {
    const std::string key = open_mac(conn, n);
    api.respond_to("admit", answer(admission(key, lifetime)));
    hello(n);
    return mac_event(n, "mac_welcome").has_value();
  }
  // The cuts are the offsets at which the frames' bytes are split into packets. With none, several
  // frames can travel in one packet.
  void rpc(int n, const Json& frames, const Json& cuts = Json::array()) {
    relay.command(Json{{"op", "mac_rpc"}, {"id", channel_hex(n)}, {"frames", frames}, {"cuts", cuts}});
  }
  static Json transport_hello(const std::string& client_id) {
    return Json{{"transport", "quillmoret-rpc"}, {"version", 1}, {"clientId", client_id}};
  }
  static Json request(int id, const std::string& method, const Json& params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  }

  // Searches from event `from`, by default the first, so an event that came before the call is
  // still found. To wait for a second event of the same name on one channel, pass a count taken
  // beforehand.
  std::optional<Json> mac_event(int n, const std::string& name, size_t from = 0,
                                std::chrono::milliseconds limit = 60s) {
    const std::string id = channel_hex(n);
    return relay.wait_for([&](const Json& e) { return e["ev"] == name && e.value("id", "") == id; }, limit, from);
  }
  // The Mac's reassembled frame that answers `rpc_id`.
  std::optional<Json> mac_answer(int n, int rpc_id, size_t from = 0) {
    const std::string id = channel_hex(n);
    return relay.wait_for(
        [&](const Json& e) {
          // Large frames are reported without their message, so contains() comes first. A message
          // without an id, such as the hello's ack, yields null here and never equals a number.
          return e["ev"] == "mac_frame" && e.value("id", "") == id && e.contains("message") &&
                 e["message"].value("id", Json()) == Json(rpc_id);
        },
        60s, from);
  }
  // Type 4 is the close frame. The search starts at the first event, so a test must not use a
  // channel number twice, or it would find the earlier channel's close.
  std::optional<Json> closed_frame(int n) {
    const std::string id = channel_hex(n);
    return relay.wait_for([&](const Json& e) { return e["ev"] == "frame" && e["type"] == 4 && e["id"] == id; }, 60s);
  }
  // Polls, since the log is written while the test runs. Callers that end the line with "\n" check
  // the whole failure text and not just its beginning.
  bool logged(const std::string& line) {
    return test::eventually([&] { return test::slurp(log_file).find(line) != std::string::npos; }, 30s);
  }

  // The order of these members matters, as they are built from top to bottom: log_file needs home,
  // capture needs log_file, and socket_env needs the daemon's socket path. They are destroyed in
  // reverse, after the harness that each test holds as a local.
  test::TempDir home{"qmchan"};
  std::string log_file = home.path() + "/stderr.log";
  test::StderrCapture capture{log_file};
  test::TestDaemon daemon;
  test::ScopedEnv socket_env{"QUILLMORET_DAEMON_SOCKET_PATH", daemon.socket_path().c_str()};
  test::CloudApiStandIn api;
  RelayStandIn relay;
  std::string root;
  std::shared_ptr<CloudBridgeState> state;
  Workspace workspace;
  std::future<RelayEnd> ended;
};

TEST_F(CloudChannelTest, AMacReachesTheDaemonThroughASealedChannel) {
  test::RelayRuntimeHarness harness;
  const int conn = connect(harness);
  ASSERT_GT(conn, 0);
  const std::string key = open_mac(conn, 1);
  ASSERT_FALSE(key.empty());
  api.respond_to("admit", answer(admission(key)));
  hello(1);

  // The admit call carries the hello's ticket; the plain reply a fresh nonce.
  auto reply = mac_event(1, "mac_reply");
  ASSERT_TRUE(reply) << test::slurp(log_file);
  EXPECT_EQ((*reply)["reply"]["protocol"], "cloud-bridge-v2");
  // 44 characters is the base64 length of 32 bytes: eleven groups of four, the last one padded.
  EXPECT_EQ((*reply)["reply"]["host_nonce"].get<std::string>().size(), 44u);
  bool admitted = false;
  // The API also records the ticket and state calls, so the admit call is picked out by its path,
  // and the flag proves that there was one.
  for (const Json& r : api.requests()) {
    if (r["path"] == "/v1/cloud-bridge/runtime/" + kWorkspace + "/admit") {
      EXPECT_EQ(r["method"], "POST");
      EXPECT_EQ(Json::parse(r["body"].get<std::string>()), (Json{{"ticket", "tkt-mac-1"}}));
      admitted = true;
    }
  }
  EXPECT_TRUE(admitted);

  // The welcome is packet 0, a bare object.
  auto welcome = mac_event(1, "mac_welcome");
  ASSERT_TRUE(welcome);
  EXPECT_EQ((*welcome)["seq"], 0);
  EXPECT_EQ((*welcome)["first"], '{');
  EXPECT_EQ((*welcome)["welcome"], (Json{{"v", 2}, {"client_id", kClient}, {"workspace_id", kWorkspace}}));

  // Hello and ping in one packet: the daemon knows the Mac by its admitted
  // id, whatever the Mac called itself.
  rpc(1, Json::array({transport_hello("what-the-mac-says"), request(1, "session/ping")}));
  auto ack = relay.wait_for([](const Json& e) { return e["ev"] == "mac_frame" && e["message"].contains("sessionToken"); });
  ASSERT_TRUE(ack);
  // A second client says hello straight to the daemon under the admitted id. Equal session tokens
  // show that the daemon took the channel's Mac for kClient and not for the name in its own hello.
  test::TestClient same;
  ASSERT_TRUE(same.connect(daemon.socket_path()));
  auto same_ack = same.hello(kClient);
  ASSERT_TRUE(same_ack);
  EXPECT_EQ((*ack)["message"]["sessionToken"], (*same_ack)["sessionToken"]);
  auto ping = mac_answer(1, 1);
  ASSERT_TRUE(ping);
  EXPECT_TRUE((*ping)["message"].contains("result"));

  // One request cut over three packets.
  const std::string second = request(2, "session/ping").dump();
  // Cuts at 2 and 11 leave two bytes, nine bytes and the rest, so the channel has to hold the
  // partial frame until the last packet completes it.
  rpc(1, Json::array({second}), Json::array({2, 11}));
  ASSERT_TRUE(mac_answer(1, 2));

  // A refused request is answered by the channel; a refused notification
  // gets nothing, and the channel goes on.
  const size_t before = relay.event_count();
  // The ping comes last on purpose: its answer shows that the channel has passed both refused
  // messages and still works.
  rpc(1, Json::array({request(7, "admin/shutdownIfIdle"),
                      Json{{"jsonrpc", "2.0"}, {"method", "terminal.control"}, {"params", Json::object()}},
                      request(8, "session/ping")}));
  auto refused = mac_answer(1, 7, before);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["message"],
            (Json{{"jsonrpc", "2.0"},
                  {"id", 7},
                  {"error", Json{{"code", -32005}, {"message", "Use this Mac before controlling the shared agent"}}}}));
  ASSERT_TRUE(mac_answer(1, 8, before));
  // Counts from the start of the test, not from `before`. The answer to request 8 is already in,
  // so a wrong answer to the notification sent ahead of it would make this 6.
  size_t frames_after = 0;
  for (const Json& e : relay.events()) frames_after += e["ev"] == "mac_frame";
  EXPECT_EQ(frames_after, 5u);  // ack, three pings, one refusal

  // A renewal is admitted with its own ticket and answered.
  api.respond_to("admit", answer(admission(key)));
  relay.command(Json{{"op", "mac_renew"}, {"id", channel_hex(1)}, {"ticket", "tkt-renew-2"}});
  auto renewed = mac_event(1, "mac_renewed");
  ASSERT_TRUE(renewed);
  EXPECT_EQ((*renewed)["text"], "{\"type\":\"renewed\"}");
  bool renewal_call = false;
  for (const Json& r : api.requests()) {
    // Calls without a text body are passed over, as get<std::string>() would throw on them.
    if (r["body"].is_string() && r["body"].get<std::string>().find("tkt-renew-2") != std::string::npos) renewal_call = true;
  }
  EXPECT_TRUE(renewal_call);
  // Looks over the events of the whole test, so the wait can be short: an error reported earlier
  // is found at once.
  ASSERT_TRUE(mac_event(1, "mac_error", 0, 10ms) == std::nullopt);

  const std::string log = test::slurp(log_file);
  for (const char* secret : {"tkt-mac-1", "tkt-renew-2", kToken.c_str()}) EXPECT_EQ(log.find(secret), std::string::npos);
  hang_up(conn);
}

TEST_F(CloudChannelTest, AChannelEndsWhenItsAdmissionRunsOut) {
  cloud_bridge::RelayTimings timings = test::quick_relay_timings();
  // Lies between the two lifetimes used below. With 5 s left the admission runs out before these 8
  // s do; with 600 s left the 8 s pass first.
  timings.channel_renewal = 8000ms;
  test::RelayRuntimeHarness harness(timings);
  const int conn = connect(harness);
  ASSERT_GT(conn, 0);
  // A few seconds left: the admission ends it. Ten minutes left: the
  // longest wait for a renewal does.
  ASSERT_TRUE(welcomed_mac(conn, 1, 5));
  ASSERT_TRUE(welcomed_mac(conn, 2, 600));
  for (int n : {1, 2}) {
    auto closed = closed_frame(n);
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["text"], "Cloud connection closed");
  }
  // Both are ordinary ends, so neither leaves the "closed:" line that a failure writes.
  EXPECT_EQ(test::slurp(log_file).find("closed:"), std::string::npos) << test::slurp(log_file);
  hang_up(conn);
}

TEST_F(CloudChannelTest, ARefusalWaitsUntilTheFrameBeingStreamedHasGoneOut) {
  // 20,971,520 bytes become 27,962,028 characters of base64, far more than one packet of 65,536,
  // so the answer is still going out when the refused request is sent.
  const size_t size = 20u << 20;
  std::ofstream(root + "/big.bin") << std::string(size, 'z');
  test::RelayRuntimeHarness harness;
  const int conn = connect(harness);
  ASSERT_GT(conn, 0);
  ASSERT_TRUE(welcomed_mac(conn, 1));
  rpc(1, Json::array({transport_hello("m")}));
  ASSERT_TRUE(relay.wait_for([](const Json& e) { return e["ev"] == "mac_frame"; }));

  const size_t from = relay.event_count();
  rpc(1, Json::array({request(5, "fs/readFile", {{"path", root + "/big.bin"}})}));
  // The answer is streaming: now a request the channel refuses itself.
  ASSERT_TRUE(relay.wait_for([&](const Json& e) { return e["ev"] == "mac_packet" && e["len"] == 65536; }, 120s, from));
  rpc(1, Json::array({request(6, "admin/shutdownIfIdle")}));
  ASSERT_TRUE(mac_answer(1, 6, from));
  ASSERT_TRUE(relay.wait_for([](const Json& e) { return e["ev"] == "mac_frame" && e.value("large", false); }, 120s, from));
  int big_at = -1;
  int refusal_at = -1;
  // Taken only after both answers have arrived. The events stand in order of arrival, so comparing
  // indexes compares times.
  const std::vector<Json> events = relay.events();
  for (size_t i = from; i < events.size(); ++i) {
    const Json& e = events[i];
    EXPECT_NE(e["ev"], "mac_error") << e.dump();
    if (e["ev"] != "mac_frame") continue;
    // A large frame carries its rpc_id and content_length in place of the message.
    if (e.value("large", false) && e["rpc_id"] == 5) {
      big_at = static_cast<int>(i);
      // Base64 length with padding: 20,971,522 / 3 rounds down to 6,990,507 groups of four
      // characters.
      EXPECT_EQ(e["content_length"], (size + 2) / 3 * 4);
    }
    if (e.contains("message") && e["message"]["id"] == 6) refusal_at = static_cast<int>(i);
  }
  // Without this check a missing answer would leave big_at at -1, and the comparison below would
  // pass.
  ASSERT_GE(big_at, 0);
  EXPECT_GT(refusal_at, big_at);
  hang_up(conn);
}

// The delay is the smaller of the seconds remaining and the limit: 30 gives 30 s and 600 gives 60
// s. The largest uint64_t guards the order of the steps, since turning it into milliseconds before
// comparing would overflow.
TEST(CloudChannelDelay, TheExpiryTimerWaitsForTheAdmissionButNoLongerThanAMinute) {
  const std::pair<uint64_t, std::chrono::milliseconds> cases[] = {
      {30, 30s}, {600, 60s}, {60, 60s}, {1, 1s}, {std::numeric_limits<uint64_t>::max(), 60s}};
  for (const auto& [remaining, delay] : cases) EXPECT_EQ(channel_expiry_delay(remaining, 60s), delay) << remaining;
}

}  // namespace
}  // namespace qm::cloud_bridge

namespace qm::cloud_bridge {
namespace {

// One scripted Mac per channel id; each case ends its channel with one text,
// which the channel task logs before the relay hears the close frame.
TEST_F(CloudChannelTest, EachFailureEndsTheChannelWithItsText) {
  cloud_bridge::RelayTimings timings = test::quick_relay_timings();
  // The channel that sends no hello ends after these 3 s; every other case has to send its hello
  // within them.
  timings.channel_hello = 3000ms;
  test::RelayRuntimeHarness harness(timings);
  const int conn = connect(harness);
  ASSERT_GT(conn, 0);
  // 31, 32 and 33 bytes all encode to 44 characters, so only the decoded length tells them apart.
  // Dropping the single "=" of the 32-byte text leaves 43 characters, which fails as a key before
  // any length is checked.
  const std::string b64_31 = encode_base64(std::string(31, 'k'));
  const std::string b64_33 = encode_base64(std::string(33, 'k'));
  const std::string unpadded = encode_base64(std::string(32, 'k')).substr(0, 43);
  auto plain = [](const std::string& bytes) { return encode_base64(bytes); };
  const std::string head = "{\"protocol\":\"v1\",\"pad\":\"";
  // The opening takes 24 characters and the closing quote and brace 2, so 16,358 of padding make
  // exactly 16,384.
  const std::string exactly_the_limit = head + std::string(kMaxChannelHello - head.size() - 2, 'p') + "\"}";

  // Before the admission: hello payloads.
  struct HelloCase {
    Json hello;           // overrides of the Mac's hello
    std::string raw;      // or this text instead
    const char* failure;
  } hellos[] = {
      {Json::object(), std::string(16385, ' '), "Cloud hello too large"},
      // Exactly 16,384 bytes is read: it fails later, on its protocol.
      {Json::object(), exactly_the_limit, "Cloud bridge protocol upgrade required"},
      {Json::object(), "{\"protocol\":", "Invalid cloud hello"},
      {Json::object(), "[\"cloud-bridge-v2\"]", "Cloud bridge protocol upgrade required"},
      {{{"protocol", "cloud-bridge-v3"}}, "", "Cloud bridge protocol upgrade required"},
      {{{"ephemeral_key", nullptr}}, "", "Missing ephemeral key"},
      {{{"ephemeral_key", b64_31}}, "", "Invalid key length"},
      {{{"ephemeral_key", b64_33}}, "", "Invalid key length"},
      {{{"ephemeral_key", unpadded}}, "", "Invalid public key"},
      {{{"nonce", 5}}, "", "Missing channel nonce"},
      {{{"nonce", b64_31}}, "", "Invalid key length"},
      {{{"ticket", nullptr}}, "", "Missing cloud admission"},
  };
  // Runs on through all the tables below and is never reset, because closed_frame finds the first
  // close of a number.
  int n = 0;
  // The Mac is told only the general text; the reason appears in the log alone, so both are
  // checked. A failed ASSERT leaves just this lambda, and the next case still runs.
  auto expect_end = [&](int channel, const std::string& failure) {
    auto closed = closed_frame(channel);
    ASSERT_TRUE(closed) << failure;
    EXPECT_EQ((*closed)["text"], "Cloud connection closed");
    EXPECT_TRUE(logged("cloud relay channel " + channel_uuid(channel) + " closed: " + failure + "\n")) << failure;
  };
  for (const auto& c : hellos) {
    ++n;
    open_mac(conn, n);
    if (!c.raw.empty()) {
      relay.command(Json{{"op", "mac_hello"}, {"id", channel_hex(n)}, {"ticket", "t"}, {"raw", c.raw}});
    } else {
      hello(n, "t", c.hello);
    }
    expect_end(n, c.failure);
  }

  // No hello at all; the relay closing the channel first.
  open_mac(conn, ++n);
  expect_end(n, "Cloud hello timed out");
  open_mac(conn, ++n);
  relay.command(Json{{"op", "send"}, {"conn", conn}, {"type", 4}, {"id", channel_hex(n)}});
  auto gone = closed_frame(n);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(logged("cloud relay channel " + channel_uuid(n) + " closed: Cloud client closed"));

  // The admission's answers: the Mac's own with one member changed (null
  // removes it).
  auto changed = [this](const char* member, const Json& value) {
    // Captures by copy, since the arguments of changed() are gone by the time the table is run.
    // The admission is built when the case runs, with that channel's real key and a fresh
    // deadline.
    return [this, member, value](const std::string& key) {
      Json a = admission(key);
      if (value.is_null()) {
        a.erase(member);
      } else {
        a[member] = value;
      }
      return a;
    };
  };
  // The answer is a function because the key exists only after open_mac. A deadline given as text
  // or as 1.5 counts as missing, while a whole number in the past counts as expired.
  struct AdmitCase {
    std::function<Json(const std::string& key)> answer;
    int status;
    const char* failure;
  } admits[] = {
      {[&](const std::string&) { return Json::object(); }, 403, "cloud_access_revoked: cloud workspace access was revoked"},
      {changed("ephemeral_key", encode_base64(std::string(32, 'o'))), 200, "Cloud admission names another key"},
      {changed("client_id", 12), 200, "Missing admitted client"},
      {changed("expires_at", std::to_string(now_seconds() + 600)), 200, "Missing admission deadline"},
      {changed("expires_at", 1.5), 200, "Missing admission deadline"},
      {[&](const std::string& key) { return admission(key, -5); }, 200, "Cloud admission expired"},
  };
  for (const auto& c : admits) {
    const std::string key = open_mac(conn, ++n);
    api.respond_to("admit", Json{{"status", c.status}, {"body", c.answer(key).dump()}});
    hello(n);
    expect_end(n, c.failure);
  }

  // Packets after the welcome.
  struct PacketCase {
    Json command;  // without "id"
    const char* failure;
  } packets[] = {
      {{{"op", "mac_seal_at"}, {"seq", 1}, {"b64", plain(std::string(1, '\0'))}}, "Replayed or out-of-order cloud frame"},
      {{{"op", "mac_plain"}, {"b64", ""}}, "Unknown encrypted cloud packet"},
      {{{"op", "mac_plain"}, {"b64", plain("\x02x")}}, "Unknown encrypted cloud packet"},
      {{{"op", "mac_plain"}, {"b64", plain("\x01{\"ticket\":")}}, "Invalid renewal"},
      {{{"op", "mac_plain"}, {"b64", plain("\x01{\"ticket\":7}")}}, "Missing renewal ticket"},
      {{{"op", "mac_rpc"}, {"frames", Json::array({request(1, "session/ping")})}}, "Missing RPC hello"},
      {{{"op", "mac_plain"}, {"b64", plain(std::string("\x00\x02\x00\x00\x01", 5))}}, "Cloud RPC frame too large"},
      {{{"op", "mac_plain"}, {"b64", plain(std::string("\x00\x00\x00\x00\x00", 5))}}, "Invalid cloud RPC"},
      {{{"op", "mac_rpc"}, {"frames", Json::array({std::string(513, '[') + std::string(513, ']')})}},
       "Invalid cloud RPC"},
  };
  for (const auto& c : packets) {
    ASSERT_TRUE(welcomed_mac(conn, ++n));
    Json command = c.command;
    command["id"] = channel_hex(n);
    relay.command(command);
    expect_end(n, c.failure);
  }
  // Raw payloads the relay passes on: too short, or forged.
  for (const auto& [payload, failure] : {std::pair<std::string, const char*>{std::string(23, 'x'), "Invalid cloud frame length"},
                                         {std::string(8, '\0') + std::string(40, 'x'), "Cloud frame authentication failed"}}) {
    ASSERT_TRUE(welcomed_mac(conn, ++n));
    // The frame is built by hand: type 6, the 16-byte channel id ending in n, then the payload. 23
    // bytes fail on length; the 48 bytes pass that check and fail authentication.
    relay.command(Json{{"op", "raw"}, {"conn", conn}, {"b64", encode_base64(std::string(1, '\x06') +
                                                                           std::string(15, '\0') +
                                                                           std::string(1, static_cast<char>(n)) + payload)}});
    expect_end(n, failure);
  }

  // Renewals and their answers.
  struct RenewalCase {
    std::function<Json(const std::string& key)> answer;
    const char* failure;
  } renewals[] = {
      {changed("client_id", "another-mac"), "Renewal changed the cloud channel identity"},
      {changed("ephemeral_key", encode_base64(std::string(32, 'o'))), "Renewal changed the cloud channel identity"},
      {changed("expires_at", nullptr), "Missing renewal deadline"},
      {[&](const std::string& key) { return admission(key, -1); }, "Cloud renewal expired"},
  };
  for (const auto& c : renewals) {
    const std::string key = open_mac(conn, ++n);
    api.respond_to("admit", answer(admission(key)));
    hello(n);
    ASSERT_TRUE(mac_event(n, "mac_welcome"));
    // Replaced only after the welcome, which proves that the first admission has been used. Set
    // earlier, it could spoil the opening instead of the renewal.
    api.respond_to("admit", answer(c.answer(key)));
    relay.command(Json{{"op", "mac_renew"}, {"id", channel_hex(n)}, {"ticket", "tkt-renew"}});
    expect_end(n, c.failure);
  }
  // A second renewal while the first is still being admitted.
  {
    const std::string key = open_mac(conn, ++n);
    api.respond_to("admit", answer(admission(key)));
    hello(n);
    ASSERT_TRUE(mac_event(n, "mac_welcome"));
    // The 3 s delay keeps the first renewal open while the second arrives.
    api.respond_to("admit", Json{{"status", 200}, {"delay", 3}, {"body", admission(key).dump()}});
    relay.command(Json{{"op", "mac_renew"}, {"id", channel_hex(n)}, {"ticket", "tkt-a"}});
    relay.command(Json{{"op", "mac_renew"}, {"id", channel_hex(n)}, {"ticket", "tkt-b"}});
    expect_end(n, "Cloud renewal already pending");
  }
  const std::string log = test::slurp(log_file);
  for (const char* secret : {"tkt-renew", "tkt-a", "tkt-b"}) EXPECT_EQ(log.find(secret), std::string::npos);
  hang_up(conn);
}

TEST_F(CloudChannelTest, TheDaemonsEndAndTheSequencesEndEndTheChannel) {
  {
    // Nobody at the socket: the system's text.
    test::ScopedEnv missing("QUILLMORET_DAEMON_SOCKET_PATH", (home.path() + "/no.sock").c_str());
    test::RelayRuntimeHarness harness;
    const int conn = connect(harness);
    ASSERT_GT(conn, 0);
    // The welcome arrives although no daemon can be reached, so that failure can show only as the
    // close that follows.
    ASSERT_TRUE(welcomed_mac(conn, 1));
    ASSERT_TRUE(closed_frame(1));
    EXPECT_TRUE(logged("cloud relay channel " + channel_uuid(1) + " closed: No such file or directory\n"));
    hang_up(conn);
  }
  {
    // A daemon that hangs up: a normal end, nothing logged.
    const std::string path = home.path() + "/hangup.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array: a longer path would be cut short, and the listener would sit at
    // another name than the one in the environment.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Takes one connection and closes it at once, which the channel sees as the daemon hanging up.
    std::thread hangup([listener] { ::close(::accept(listener, nullptr, nullptr)); });
    test::ScopedEnv hanging("QUILLMORET_DAEMON_SOCKET_PATH", path.c_str());
    test::RelayRuntimeHarness harness;
    const int conn = connect(harness);
    ASSERT_GT(conn, 0);
    ASSERT_TRUE(welcomed_mac(conn, 2));
    ASSERT_TRUE(closed_frame(2));
    hangup.join();
    ::close(listener);
    // A failure is logged before its close frame goes out, so once that frame is here the absence
    // of a line can be checked without waiting.
    EXPECT_EQ(test::slurp(log_file).find(channel_uuid(2) + " closed"), std::string::npos);
    hang_up(conn);
  }
  {
    // Packet sequences that start at the last number: the welcome is the
    // last packet the host may seal, and the Mac's first the last it opens.
    test::RelayRuntimeHarness harness;
    // Set before connecting, so that the channel starts from it. Counting past this value would
    // wrap to 0 and use packet numbers again, so the channel has to end instead.
    harness.runtime().first_channel_sequence = std::numeric_limits<uint64_t>::max();
    const int conn = connect(harness);
    ASSERT_GT(conn, 0);
    const std::string key = open_mac(conn, 3);
    api.respond_to("admit", answer(admission(key)));
    hello(3);
    ASSERT_TRUE(closed_frame(3));
    EXPECT_TRUE(logged("cloud relay channel " + channel_uuid(3) + " closed: Cloud sequence exhausted\n"));
    hang_up(conn);
  }
}

}  // namespace
}  // namespace qm::cloud_bridge
