// One relay connection against the stand-in relay (Node `ws`) and the
// stand-in cloud API: the set-up checks, TLS, the handshake, the frame loop
// and the ways a connection ends.
#include "cloud_bridge/relay/connection.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <set>

#include "base/encoding.h"
#include "cloud_bridge/relay/identity.h"
#include "support/cloud_api_stand_in.h"
#include "support/relay_runtime_harness.h"
#include "support/relay_stand_in.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"

namespace qm::cloud_bridge {
namespace {

using test::RelayStandIn;
using namespace std::chrono_literals;

// The ticket request carries this credential as its Bearer header; the WebSocket upgrade must
// carry the ticket instead.
const std::string kToken = "rt_0123456789abcdefghijklmnopqrstuvwxyz-ABCD";
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";

// What the channel sessions of a test saw, shared with the test thread.
struct SessionLog {
  // Guards the three vectors below, which the sessions fill while the test thread reads them.
  std::mutex lock;
  std::vector<std::string> started;            // hex ids, in order
  std::vector<std::pair<std::string, size_t>> received;  // hex id, payload size
  std::vector<std::string> ended;

  // The predicate runs with the lock held, so it can read the vectors directly but must not take
  // the lock or call wait again: std::mutex is not recursive.
  template <class F>
  bool wait(F predicate) {
    return test::eventually([&] {
      std::lock_guard<std::mutex> l(lock);
      return predicate();
    }, 30s);
  }
};

std::string hex_of(const ChannelId& id) {
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (uint8_t b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Puts n in the last byte and leaves the rest zero, so hex_id(10) ends in "0a". Only the low eight
// bits of n count. hex_id(0) is the all-zero id that keep-alive and end frames use here.
std::string hex_id(int n) {
  ChannelId id{};
  id[15] = static_cast<uint8_t>(n);
  return hex_of(id);
}

// A session that records its payloads and echoes those starting "echo".
ChannelSession recording_session(std::shared_ptr<SessionLog> log) {
  // The captured log lives in the closure and not in the coroutine frame, so the ChannelSession
  // object must outlive each session started from it.
  return [log](RelayChannel& channel) -> asio::awaitable<TextError> {
    const std::string id = hex_of(channel.channel);
    {
      // The inner scope releases the mutex before the first co_await. Holding it across a
      // suspension would block the test thread and the other sessions.
      std::lock_guard<std::mutex> l(log->lock);
      log->started.push_back(id);
    }
    // The loop tests whether a payload is present, not what it holds: an empty payload is recorded
    // with size 0 and the loop goes on, while a closed queue yields no value and ends it.
    while (auto payload = co_await channel.inbound->async_pop(asio::use_awaitable)) {
      {
        std::lock_guard<std::mutex> l(log->lock);
        log->received.emplace_back(id, payload->size());
      }
      if (payload->rfind("echo", 0) == 0) {
        // The id alone cannot tell two openings of one channel apart, so the frame also carries
        // the generation of the channel that made it.
        OutgoingFrame echo{build_relay_frame(kDataFrame, channel.channel, *payload), channel.generation};
        co_await channel.outgoing->async_push(std::move(echo), asio::use_awaitable);
      }
    }
    std::lock_guard<std::mutex> l(log->lock);
    log->ended.push_back(id);
    // This text is the session's own result. When the relay closes the channel, the close frame
    // sent back reads "Cloud connection closed" instead.
    co_return std::string("Cloud client closed");
  };
}

class RelayConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // No relay runs yet, so the records are filled without taking records_lock. The member
    // `workspace` is what connect gets; the copy in the records is what the tick test changes
    // later.
    state = new_cloud_bridge_state(home.path() + "/cloud-bridge");
    workspace.id = kWorkspace;
    workspace.root = home.path();
    workspace.relay = Config{api.origin(), kToken};
    state->records.workspaces[kWorkspace] = workspace;
    // The folder is new, so the identity is made here. The connection has to find the same one,
    // because a ticket with another host_id is refused as a changed key.
    auto identity = load_relay_identity(state->bridge_dir, workspace);
    ASSERT_TRUE(identity.ok()) << identity.error();
    host_id = identity.value().identity["host_id"].get<std::string>();
    public_key = identity.value().identity["public_key"].get<std::string>();
  }

  // The cloud API's ticket answer for the following connections.
  void ticket(const Json& answer) { api.respond(Json{{"status", 200}, {"body", answer.dump()}}); }
  // A complete, acceptable answer. Tests erase or overwrite single fields of it, so that each case
  // has one known fault.
  Json ticket_for(const std::string& url) {
    return Json{{"relay_url", url}, {"host_id", host_id}, {"ticket", "tkt-0123"}, {"ticket_generation", 7}};
  }

  // The wait is bounded so that a connection that hangs shows up as an end with a "test:" text
  // instead of blocking the whole run in get().
  RelayEnd connect_once(test::RelayRuntimeHarness& harness) {
    auto end = harness.connect(workspace, state);
    if (end.wait_for(120s) != std::future_status::ready) return RelayEnd{false, "test: connection never ended"};
    return end.get();
  }
  RelayEnd connect_once(cloud_bridge::RelayTimings timings = test::quick_relay_timings()) {
    test::RelayRuntimeHarness harness(std::move(timings));
    return connect_once(harness);
  }

  test::TempDir home{"qmrelay"};
  test::CloudApiStandIn api;
  std::shared_ptr<CloudBridgeState> state;
  Workspace workspace;
  std::string host_id;
  std::string public_key;
};

TEST_F(RelayConnectionTest, TicketAnswersThatCannotReachARelayEndTheConnection) {
  Json no_host_id = ticket_for("wss://relay.example/r");
  no_host_id.erase("host_id");
  Json no_ticket = ticket_for("wss://relay.example/r");
  no_ticket.erase("ticket");
  Json bad_ticket = ticket_for("wss://relay.example/r");
  // The ticket goes into the upgrade's Authorization header, where a CR LF would begin a header
  // line of its own.
  bad_ticket["ticket"] = "tkt\r\nX-Injected: 1";
  Json not_text = ticket_for("wss://relay.example/r");
  // A relay_url that is not a string counts as missing; it must not surface as a JSON type error.
  not_text["relay_url"] = 5;
  Json other_key = ticket_for("wss://relay.example/r");
  other_key["host_id"] = std::string(32, '0');
  struct Case {
    Json answer;
    const char* error;
  } cases[] = {
      {Json{{"host_id", "x"}}, "Missing cloud relay address"},
      {not_text, "Missing cloud relay address"},
      {ticket_for("ws://localhost/relay"), "Cloud relay requires WSS"},
      {ticket_for("ws://relay.example:80/relay"), "Cloud relay requires WSS"},
      {ticket_for("ws://127.0.0.2:80/relay"), "Cloud relay requires WSS"},
      {ticket_for("WSS://relay.example/relay"), "Cloud relay requires WSS"},
      {no_host_id, "Cloud runtime public key changed"},
      {other_key, "Cloud runtime public key changed"},
      {no_ticket, "Missing host ticket"},
      {bad_ticket, "Invalid host ticket"},
      {ticket_for("wss://:443/relay"), "Invalid relay URL: empty host"},
      {ticket_for("ws://localhost:/relay"), "Invalid relay URL: invalid port"},
  };
  for (const auto& c : cases) {
    ticket(c.answer);
    RelayEnd end = connect_once();
    EXPECT_FALSE(end.clean);
    EXPECT_EQ(end.error, c.error) << c.answer.dump();
  }
  // Every attempt asked for a fresh ticket with the runtime credential.
  const auto requests = api.requests();
  // Twelve cases must give twelve requests; a retry within one connection or a reused ticket would
  // change the count. The assertion also guards the index below.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/cloud-bridge/runtime/" + kWorkspace + "/ticket");
  EXPECT_EQ(requests[0]["body"], "{}");
  EXPECT_EQ(requests[0]["authorization"], "Bearer " + kToken);

  // A failing API has a text of its own, distinct from those for a malformed ticket answer.
  api.respond(Json{{"status", 503}});
  EXPECT_EQ(connect_once().error, "Cloud workspace access is temporarily unavailable");
}

TEST_F(RelayConnectionTest, AnUpgradeThatNeverCompletesTimesOut) {
  // The kernel completes the TCP handshake; nobody ever answers the upgrade.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one, and getsockname reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ticket(ticket_for("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/relay"));
  auto timings = test::quick_relay_timings();
  // The connect limit has to cover the upgrade as well. TCP connects at once through the listen
  // backlog, so only the wait for the upgrade answer can use up the 300 ms.
  timings.connect = 300ms;
  EXPECT_EQ(connect_once(timings).error, "Cloud relay connection timed out");
  ::close(listener);
}

// Two certificates each fail exactly one check, and a third passes both. The good one uses the
// same URL form, which shows that the refusals come from the certificates and not from the set-up.
TEST_F(RelayConnectionTest, WssChecksTheCertificateChainAndTheHostName) {
  auto authority = test::TestCertificates::make_authority(home.path(), "relay-ca");
  auto stranger = test::TestCertificates::make_authority(home.path(), "stranger-ca");
  ASSERT_TRUE(authority && stranger);
  auto good = authority->issue("relay", {"localhost"});
  // Signed by the trusted authority but for another name: only the host name check can refuse it.
  auto other_host = authority->issue("elsewhere", {"relay.example"});
  // The right name from an authority that is not in the trust file: only the chain check can
  // refuse it.
  auto unknown_ca = stranger->issue("unknown", {"localhost"});
  ASSERT_TRUE(good && other_host && unknown_ca);
  // OpenSSL reads its default trust file from this variable, so it must be set before the first
  // connection and stay set until the last one has ended.
  test::ScopedEnv trust("SSL_CERT_FILE", authority->ca_cert.c_str());

  for (const std::string& refused : {*other_host, *unknown_ca}) {
    RelayStandIn relay(refused);
    ticket(ticket_for("wss://localhost:" + relay.port() + "/relay"));
    RelayEnd end = connect_once();
    EXPECT_FALSE(end.clean);
    EXPECT_NE(end.error.find("certificate verify failed"), std::string::npos) << refused << ": " << end.error;
    // The connection has already ended, so this looks at the events so far without waiting for
    // more.
    EXPECT_FALSE(relay.wait_for([](const Json& e) { return e["ev"] == "upgrade"; }, 0s))
        << "no upgrade may reach a relay we do not trust";
  }

  RelayStandIn relay(*good);
  ticket(ticket_for("wss://localhost:" + relay.port() + "/relay"));
  test::RelayRuntimeHarness harness;
  auto end = harness.connect(workspace, state);
  auto proof = relay.wait_event("proof");
  ASSERT_TRUE(proof);
  EXPECT_TRUE((*proof)["valid"].get<bool>());
  relay.command(Json{{"op", "send"}, {"conn", 1}, {"type", kEndFrame}, {"id", hex_id(0)}});
  ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
  RelayEnd closed = end.get();
  EXPECT_TRUE(closed.clean) << closed.error;
}

// Runs the exchange twice, with and without ticket_generation, because the hello has to carry that
// key in both cases.
TEST_F(RelayConnectionTest, TheHostSaysHelloAndProvesItsIdentity) {
  RelayStandIn relay;
  Json without_generation = ticket_for(relay.ws_url());
  without_generation.erase("ticket_generation");
  for (const Json& answer : {ticket_for(relay.ws_url()), without_generation}) {
    // Taken before the connection starts, so that the second round cannot match the upgrade, hello
    // or proof of the first.
    const size_t from = relay.event_count();
    ticket(answer);
    test::RelayRuntimeHarness harness;
    auto end = harness.connect(workspace, state);
    // The connection number is not known before the upgrade event, so these three calls pass 0 and
    // rely on `from` to pick the right round.
    auto upgrade = relay.wait_event("upgrade", 0, from);
    auto hello = relay.wait_event("hello", 0, from);
    auto proof = relay.wait_event("proof", 0, from);
    ASSERT_TRUE(upgrade && hello && proof);
    const int conn = (*upgrade)["conn"];
    EXPECT_EQ((*upgrade)["authorization"], "Bearer tkt-0123");
    EXPECT_EQ((*upgrade)["url"], "/relay");
    // The whole object is compared, so an extra field fails too. ticketGeneration is 7 in the
    // first round and null in the second: a missing generation is sent as null, not left out.
    EXPECT_EQ((*hello)["payload"], (Json{{"hostPublicKey", public_key},
                                         {"relayHostID", host_id},
                                         {"relayVersion", 1},
                                         {"ticketGeneration", answer.value("ticket_generation", Json())}}));
    EXPECT_TRUE((*proof)["valid"].get<bool>());
    // The first keep-alive follows the acceptance at once.
    auto keep_alive = relay.wait_for([&](const Json& e) { return e["ev"] == "frame" && e["conn"] == conn; }, 30s, from);
    ASSERT_TRUE(keep_alive);
    EXPECT_EQ((*keep_alive)["type"], kKeepAliveFrame);
    EXPECT_EQ((*keep_alive)["id"], hex_id(0));
    EXPECT_EQ((*keep_alive)["len"], 0);
    relay.command(Json{{"op", "close"}, {"conn", conn}});
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(end.get().clean);
  }
}

// One ticket answer serves all cases, since only the relay's behaviour changes. The exact text
// shows which handshake check refused the message.
TEST_F(RelayConnectionTest, EachHandshakeFaultEndsTheConnectionWithItsText) {
  RelayStandIn relay;
  ticket(ticket_for(relay.ws_url()));
  struct Case {
    const char* behaviour;
    const char* error;
  } cases[] = {
      {"silent", "Cloud relay handshake timed out"},
      {"ping", "Invalid cloud relay handshake"},
      {"text", "Invalid cloud relay handshake"},
      {"close", "Invalid cloud relay handshake"},
      {"nonzero_id", "Unexpected cloud relay handshake"},
      {"bad_json", "Invalid cloud relay control message"},
      {"short_nonce", "Invalid key length"},
      {"zero_key", "Invalid key agreement"},
  };
  auto timings = test::quick_relay_timings();
  // The "silent" case has to run into this limit; half a second keeps the test short and still
  // leaves the other cases time to fail by their own check.
  timings.handshake = 500ms;
  for (const auto& c : cases) {
    relay.command(Json{{"op", "config"}, {"handshake", c.behaviour}});
    EXPECT_EQ(connect_once(timings).error, c.error) << c.behaviour;
  }
  relay.command(Json{{"op", "config"}, {"refuse", true}});
  RelayEnd refused = connect_once(timings);
  EXPECT_FALSE(refused.clean);
  // A refused upgrade never reaches the handshake, and the test pins only that there is some text,
  // not its wording.
  EXPECT_FALSE(refused.error.empty());
}

// Brings one connection past the handshake before each test, so that the tests deal only with
// frames on open channels.
class RelayFrameLoopTest : public RelayConnectionTest {
 protected:
  void SetUp() override {
    RelayConnectionTest::SetUp();
    ticket(ticket_for(relay.ws_url()));
    // The session must be in place before connect starts the connection. session() is virtual and
    // is called from SetUp, not from a constructor, so a derived fixture's override is the one
    // that runs.
    harness.runtime().serve_channel = session();
    end = harness.connect(workspace, state);
    auto upgrade = relay.wait_event("upgrade");
    ASSERT_TRUE(upgrade);
    conn = (*upgrade)["conn"];
    // Frames sent before the proof would fall into the handshake, so no test body starts before
    // it.
    ASSERT_TRUE(relay.wait_event("proof"));
  }
  // `payload` is merged into the command and adds "text" or "fill" (a payload of that many bytes);
  // a key of the same name would replace the one set here.
  void send(int type, int channel, const Json& payload = Json::object()) {
    Json cmd{{"op", "send"}, {"conn", conn}, {"type", type}, {"id", hex_id(channel)}};
    cmd.update(payload);
    relay.command(cmd);
  }
  // The close frame the relay got for `channel` after event `from`.
  std::optional<Json> close_for(int channel, size_t from = 0) {
    // Tests that reuse an id need `from`: without it a close frame from an earlier step would
    // satisfy the wait.
    return relay.wait_for([&](const Json& e) { return e["ev"] == "frame" && e["type"] == kCloseFrame && e["id"] == hex_id(channel); },
                          30s, from);
  }
  // Looks once through all events so far and does not wait. A false result means something only
  // after a later event shows that the step in question has been handled.
  bool has_close_for(int channel) {
    for (const Json& e : relay.events()) {
      if (e["ev"] == "frame" && e["type"] == kCloseFrame && e["id"] == hex_id(channel)) return true;
    }
    return false;
  }
  // Call it once per test: get() uses up the future.
  RelayEnd finish() {
    if (end.wait_for(60s) != std::future_status::ready) return RelayEnd{false, "test: connection never ended"};
    return end.get();
  }
  // What each channel runs; set before the connection starts.
  virtual ChannelSession session() { return recording_session(log); }

  // The harness is declared after the relay and the log, so it is destroyed before them.
  RelayStandIn relay;
  std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
  test::RelayRuntimeHarness harness;
  std::future<RelayEnd> end;
  int conn = 0;
};

TEST_F(RelayFrameLoopTest, ChannelsOpenUpToEightAndMisfitsAreRefused) {
  for (int ch = 1; ch <= 8; ++ch) send(kOpenFrame, ch);
  // All eight sessions must be running before the ninth open; the limit is then surely reached
  // when it arrives.
  ASSERT_TRUE(log->wait([&] { return log->started.size() == 8; }));
  send(kOpenFrame, 9);
  send(kOpenFrame, 0);
  auto ninth = close_for(9);
  auto zero = close_for(0);
  ASSERT_TRUE(ninth && zero);
  EXPECT_EQ((*ninth)["text"], "Unsupported cloud channel");
  EXPECT_EQ((*zero)["text"], "Unsupported cloud channel");
  // Host-to-relay and unknown types are refused on their own id.
  for (int type : {1, 2, 5, 8, 9, 11, 255}) {
    // Every refusal in this loop uses id 20, so each wait must start after the refusals before it.
    const size_t from = relay.event_count();
    send(type, 20);
    auto refusal = close_for(20, from);
    ASSERT_TRUE(refusal) << type;
    EXPECT_EQ((*refusal)["text"], "Unsupported cloud channel");
  }
  // Closing one makes room for another.
  send(kCloseFrame, 3);
  // The place counts as free once the close has been answered; the test waits for that before it
  // opens channel 10.
  auto closed = close_for(3);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["text"], "Cloud connection closed");
  send(kOpenFrame, 10);
  ASSERT_TRUE(log->wait([&] { return log->started.size() == 9; }));
  EXPECT_EQ(log->started.back(), hex_id(10));
  EXPECT_FALSE(has_close_for(10));
  // At the limit, reopening an open id replaces its session: it takes no
  // new place, so it is not refused.
  send(kOpenFrame, 5);
  // Ten started: the first eight, channel 10 and the second session of channel 5. Two ended:
  // channel 3 and the replaced session of channel 5.
  ASSERT_TRUE(log->wait([&] { return log->started.size() == 10 && log->ended.size() == 2; }));
  EXPECT_EQ(log->started.back(), hex_id(5));
  EXPECT_FALSE(has_close_for(5));

  relay.command(Json{{"op", "close"}, {"conn", conn}});
  EXPECT_TRUE(finish().clean);
  // The end closes every channel's queue, so every session ends.
  EXPECT_TRUE(log->wait([&] { return log->ended.size() == 10; }));
}

TEST_F(RelayFrameLoopTest, DataReachesItsChannelWithinTheSizeLimit) {
  send(kOpenFrame, 1);
  send(kOpenFrame, 2);
  ASSERT_TRUE(log->wait([&] { return log->started.size() == 2; }));
  // 65561 bytes is the largest payload passed on; with the 17 bytes of type and id the message has
  // 65578. One byte more, as sent to channel 2 below, closes that channel but not the connection.
  send(kDataFrame, 1, Json{{"fill", 65561}});
  send(kDataFrame, 1, Json{{"text", ""}});  // a 17-byte message
  send(kDataFrame, 7, Json{{"text", "nobody"}});  // no such channel
  send(kDataFrame, 2, Json{{"fill", 65562}});
  // Frames are handled in order, so this close shows that the frame for the unknown channel 7 has
  // been dealt with too.
  auto removed = close_for(2);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["text"], "Cloud connection closed");
  ASSERT_TRUE(log->wait([&] { return log->received.size() >= 2; }));
  {
    std::lock_guard<std::mutex> l(log->lock);
    // The wait accepts two or more; this check then rules out that the payload for channel 7 or
    // the oversized one reached a session.
    ASSERT_EQ(log->received.size(), 2u);
    EXPECT_EQ(log->received[0], std::make_pair(hex_id(1), size_t(65561)));
    EXPECT_EQ(log->received[1], std::make_pair(hex_id(1), size_t(0)));
  }
  // Text and pings leave the channels alone; a ping is answered.
  relay.command(Json{{"op", "text"}, {"conn", conn}, {"text", "hello?"}});
  relay.command(Json{{"op", "ping"}, {"conn", conn}});
  ASSERT_TRUE(relay.wait_event("pong", conn));
  send(kDataFrame, 1, Json{{"text", "echo 1"}});
  // The search can start at the first event: none of the earlier payloads begins with "echo", so
  // this is the first data frame the host sends.
  auto echo = relay.wait_for([&](const Json& e) { return e["ev"] == "frame" && e["type"] == kDataFrame; });
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["text"], "echo 1");
  EXPECT_EQ((*echo)["id"], hex_id(1));
  // Data for a channel that is not open is dropped without an answer, unlike an unknown frame
  // type, which gets a close frame.
  EXPECT_FALSE(has_close_for(7));

  // Sixteen bytes are no frame: the connection ends.
  relay.command(Json{{"op", "raw"}, {"conn", conn}, {"b64", encode_base64(std::string(16, '\x06'))}});
  RelayEnd ended = finish();
  EXPECT_FALSE(ended.clean);
  EXPECT_EQ(ended.error, "Invalid relay frame");
}

TEST_F(RelayFrameLoopTest, AReopenedIdKeepsItsNewChannel) {
  send(kOpenFrame, 4);
  // The first session must be running before the second open, so that there is something to
  // replace.
  ASSERT_TRUE(log->wait([&] { return log->started.size() == 1; }));
  send(kOpenFrame, 4);
  // The first session ends; its close frame is stale and must not close
  // the new channel or reach the relay.
  ASSERT_TRUE(log->wait([&] { return log->started.size() == 2 && log->ended.size() == 1; }));
  send(kDataFrame, 4, Json{{"text", "echo again"}});
  auto echo = relay.wait_for([&](const Json& e) { return e["ev"] == "frame" && e["type"] == kDataFrame; });
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["text"], "echo again");
  EXPECT_FALSE(has_close_for(4));
  // The relay ends the connection with an end frame.
  send(kEndFrame, 0);
  EXPECT_TRUE(finish().clean);
}

// Sessions that echo every payload by way of the blocking pool, as real
// sessions make their cloud calls there, and end by themselves on "bye".
class RelayChannelChurnTest : public RelayFrameLoopTest {
 protected:
  // The lambda takes the runtime pointer and its own reference to the log, not the fixture. The
  // harness owns the runtime and must stay alive while sessions run.
  ChannelSession session() override {
    RelayRuntime* runtime = &harness.runtime();
    return [runtime, log = this->log](RelayChannel& channel) -> asio::awaitable<TextError> {
      const std::string id = hex_of(channel.channel);
      {
        std::lock_guard<std::mutex> l(log->lock);
        log->started.push_back(id);
      }
      for (;;) {
        auto payload = co_await channel.inbound->async_pop(asio::use_awaitable);
        // A closed queue and the text "bye" both leave the loop, but only "bye" is the session's
        // own decision to end.
        if (!payload || *payload == "bye") break;
        // The callable runs on another thread, so it owns its text instead of referring to the
        // coroutine's payload.
        auto echo_back = [text = std::move(*payload)] { return text; };
        // The session is suspended here while the pool works, and its channel may be closed or
        // reopened meanwhile. The echo is then pushed with the generation of the old channel.
        std::string text = co_await run_blocking<std::string>(*runtime, std::move(echo_back));
        OutgoingFrame echo{build_relay_frame(kDataFrame, channel.channel, text), channel.generation};
        co_await channel.outgoing->async_push(std::move(echo), asio::use_awaitable);
      }
      std::lock_guard<std::mutex> l(log->lock);
      log->ended.push_back(id);
      co_return std::nullopt;
    };
  }
  // Each text names its round, channel and number, such as "r0-c1-2", so a match cannot come from
  // another channel or round.
  bool echoed(int channel, const std::string& text, size_t from) {
    return relay
        .wait_for([&](const Json& e) {
          return e["ev"] == "frame" && e["type"] == kDataFrame && e["id"] == hex_id(channel) && e["text"] == text;
        }, 30s, from)
        .has_value();
  }
  // Earlier rounds closed the same ids, so the search starts at `from`. It takes one copy of the
  // events and does not wait.
  bool closed_since(int channel, size_t from) {
    const auto events = relay.events();
    for (size_t i = from; i < events.size(); ++i) {
      const Json& e = events[i];
      if (e["ev"] == "frame" && e["type"] == kCloseFrame && e["id"] == hex_id(channel)) return true;
    }
    return false;
  }
};

TEST_F(RelayChannelChurnTest, EightChannelsOpenAndCloseRoundAfterRound) {
  constexpr int kRounds = 6;
  // Sessions started over all rounds so far. Each round adds ten: eight opens and two reopens.
  size_t sessions = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t from = relay.event_count();
    for (int ch = 1; ch <= 8; ++ch) send(kOpenFrame, ch);
    sessions += 8;
    ASSERT_TRUE(log->wait([&] { return log->started.size() == sessions; }));
    auto text = [&](int ch, int k) { return "r" + std::to_string(round) + "-c" + std::to_string(ch) + "-" + std::to_string(k); };
    // The outer loop is the message number, so the channels' traffic is interleaved and all eight
    // sessions use the blocking pool at once.
    for (int k = 0; k < 3; ++k) {
      for (int ch = 1; ch <= 8; ++ch) send(kDataFrame, ch, Json{{"text", text(ch, k)}});
    }
    for (int ch = 1; ch <= 8; ++ch) {
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(echoed(ch, text(ch, k), from)) << text(ch, k);
    }

    // Every way a channel ends: a data frame over the limit, the relay's
    // close, and (below) the session's own end.
    const size_t ending = relay.event_count();
    send(kDataFrame, 7, Json{{"fill", 65562}});
    send(kCloseFrame, 8);
    // All sessions of earlier rounds have ended, which is `sessions` - 8, plus channels 7 and 8
    // now. In the second round that is 18 - 8 + 2 = 12.
    ASSERT_TRUE(log->wait([&] { return log->ended.size() == sessions - 8 + 2; }));
    for (int ch : {7, 8}) ASSERT_TRUE(close_for(ch, ending)) << ch;

    // Two ids opened again: their old sessions end, the new ones answer,
    // and no stale close reaches the relay.
    const size_t reopened = relay.event_count();
    for (int ch : {5, 6}) send(kOpenFrame, ch);
    sessions += 2;
    // Only channels 1 to 6 still run, so all but six have ended. In the first round ten have
    // started and four have ended: 7, 8 and the old sessions of 5 and 6.
    ASSERT_TRUE(log->wait([&] { return log->started.size() == sessions && log->ended.size() == sessions - 6; }));
    // Number 9 was not used before the reopening, so this echo can only come from the new
    // sessions.
    for (int ch : {5, 6}) send(kDataFrame, ch, Json{{"text", text(ch, 9)}});
    for (int ch : {5, 6}) {
      ASSERT_TRUE(echoed(ch, text(ch, 9), reopened));
      EXPECT_FALSE(closed_since(ch, reopened)) << ch;
    }

    for (int ch : {1, 2, 5, 6}) send(kCloseFrame, ch);
    for (int ch : {3, 4}) send(kDataFrame, ch, Json{{"text", "bye"}});
    ASSERT_TRUE(log->wait([&] { return log->ended.size() == sessions; }));
    // A session that ends by itself (3 and 4) also has its close reported. Waiting for all six
    // leaves every place free for the next round's opens.
    for (int ch = 1; ch <= 6; ++ch) ASSERT_TRUE(close_for(ch, reopened)) << ch;
  }
  relay.command(Json{{"op", "close"}, {"conn", conn}});
  EXPECT_TRUE(finish().clean);
  std::lock_guard<std::mutex> l(log->lock);
  EXPECT_EQ(log->started.size(), size_t(kRounds * 10));
  EXPECT_EQ(log->ended.size(), log->started.size());
}

// The three cases change the records under a live connection, which has to notice by itself; the
// relay sends nothing to prompt it.
TEST_F(RelayConnectionTest, TicksEndTheConnectionWhenTheRelayOrTheSettingsGoQuiet) {
  RelayStandIn relay;
  ticket(ticket_for(relay.ws_url()));
  struct Case {
    const char* what;
    std::function<void()> act;
    bool clean;
    const char* error;
  } cases[] = {
      {"token changed", [&] {
         std::lock_guard<std::mutex> l(state->records_lock);
         // A changed or removed setting ends the connection cleanly, while a workspace missing
         // from the records is an error.
         state->records.workspaces[kWorkspace].relay->runtime_token = kToken + "X";
       }, true, ""},
      {"settings removed", [&] {
         std::lock_guard<std::mutex> l(state->records_lock);
         state->records.workspaces[kWorkspace].relay.reset();
       }, true, ""},
      {"workspace removed", [&] {
         std::lock_guard<std::mutex> l(state->records_lock);
         state->records.workspaces.erase(kWorkspace);
       }, false, "Cloud workspace has no local bridge"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(state->records_lock);
      // Undoes what the case before did. The records must again match the `workspace` passed to
      // connect, or the connection would end for the wrong reason.
      state->records.workspaces[kWorkspace] = workspace;
    }
    const size_t from = relay.event_count();
    test::RelayRuntimeHarness harness;
    auto end = harness.connect(workspace, state);
    // The change must come after the handshake, so that it is the running connection that reacts
    // to it.
    ASSERT_TRUE(relay.wait_event("proof", 0, from));
    c.act();
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready) << c.what;
    RelayEnd got = end.get();
    EXPECT_EQ(got.clean, c.clean) << c.what;
    EXPECT_EQ(got.error, c.error) << c.what;
  }

  // A relay that sends no keep-alive is given up after the silence.
  {
    std::lock_guard<std::mutex> l(state->records_lock);
    state->records.workspaces[kWorkspace] = workspace;
  }
  auto timings = test::quick_relay_timings();
  timings.silence = 300ms;
  EXPECT_EQ(connect_once(timings).error, "Cloud relay stopped responding");
}

}  // namespace
}  // namespace qm::cloud_bridge
