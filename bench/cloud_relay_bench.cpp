// Relay data path: 64 KiB data frames sent by a relay (a Beast WebSocket
// server here) through the daemon's frame loop to an echoing channel task
// and back, against the same frames echoed by a bare Beast client on the same
// loopback (the floor). One run; prints both rates and their ratio.
#include <signal.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/encoding.h"
#include "cloud_bridge/crypto/x25519.h"
#include "cloud_bridge/relay/identity.h"
#include "support/cloud_api_stand_in.h"
#include "support/relay_runtime_harness.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace qm;
using namespace qm::cloud_bridge;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 64 * 1024;
constexpr int kFrames = 4000;
constexpr int kWindow = 32;  // frames in flight: well inside a channel's queue of 128

using Server = websocket::stream<tcp::socket>;

// The relay's side of the handshake; the proof is not checked here.
void relay_handshake(Server& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);  // hello
  buffer.consume(buffer.size());
  X25519Key secret;
  secure_random_bytes(secret.data(), secret.size());
  const X25519Key relay_public = *x25519_public_from_secret(secret);
  std::string nonce(32, '\0');
  secure_random_bytes(nonce.data(), nonce.size());
  const std::string challenge =
      Json{{"nonce", encode_base64(nonce)},
           {"relayPublicKey", encode_base64(std::string(reinterpret_cast<const char*>(relay_public.data()), 32))}}
          .dump();
  ws.binary(true);
  ws.write(net::buffer(build_relay_frame(kRelayChallengeFrame, kZeroChannelId, challenge)));
  ws.read(buffer);  // proof
  buffer.consume(buffer.size());
  ws.write(net::buffer(build_relay_frame(kAcceptedFrame, kZeroChannelId, "{}")));
}

// Sends kFrames data frames on `channel` with at most kWindow unanswered and
// gives the seconds until the last echo came back.
double pump_frames(Server& ws, const ChannelId& channel) {
  const std::string frame = build_relay_frame(kDataFrame, channel, std::string(kPayload, 'd'));
  std::atomic<int> echoed{0};
  const auto start = Clock::now();
  std::thread reader([&] {
    beast::flat_buffer buffer;
    while (echoed < kFrames) {
      ws.read(buffer);
      const auto* bytes = static_cast<const unsigned char*>(buffer.data().data());
      if (buffer.size() > kRelayFrameHeader && bytes[0] == kDataFrame) ++echoed;
      buffer.consume(buffer.size());
    }
  });
  for (int sent = 0; sent < kFrames; ++sent) {
    while (sent - echoed.load() >= kWindow) std::this_thread::yield();
    ws.write(net::buffer(frame));
  }
  reader.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: a bare Beast client that echoes every message it gets.
double floor_run() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread client([port] {
    net::io_context cio;
    websocket::stream<tcp::socket> ws(cio);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1", "/");
    ws.binary(true);
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return;
      ws.write(buffer.data(), ec);
      buffer.consume(buffer.size());
      if (ec) return;
    }
  });
  Server ws(acceptor.accept());
  ws.accept();
  ws.binary(true);
  ChannelId channel{};
  channel[15] = 1;
  const double seconds = pump_frames(ws, channel);
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  client.join();
  return seconds;
}

// The daemon's path: the frame loop and an echoing channel task.
double relay_run() {
  test::TempDir home("qmrelaybench");
  test::CloudApiStandIn api;
  auto state = new_cloud_bridge_state(home.path() + "/cloud-bridge");
  Workspace workspace;
  workspace.id = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
  workspace.root = home.path();
  workspace.relay = Config{api.origin(), "rt_0123456789abcdefghijklmnopqrstuvwxyz-ABCD"};
  state->records.workspaces[workspace.id] = workspace;
  auto identity = load_relay_identity(state->bridge_dir, workspace);

  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/relay";
  api.respond(Json{{"status", 200},
                   {"body", Json{{"relay_url", url}, {"host_id", identity.value().identity["host_id"]}, {"ticket", "t"}}.dump()}});

  auto timings = test::quick_relay_timings();
  timings.keep_alive = std::chrono::seconds(25);
  test::RelayRuntimeHarness harness(timings);
  harness.runtime().serve_channel = [](RelayChannel& channel) -> net::awaitable<TextError> {
    while (auto payload = co_await channel.inbound->async_pop(net::use_awaitable)) {
      OutgoingFrame echo{build_relay_frame(kDataFrame, channel.channel, *payload), channel.generation};
      co_await channel.outgoing->async_push(std::move(echo), net::use_awaitable);
    }
    co_return std::nullopt;
  };
  auto end = harness.connect(workspace, state);

  Server ws(acceptor.accept());
  ws.accept();
  relay_handshake(ws);
  ChannelId channel{};
  channel[15] = 1;
  ws.write(net::buffer(build_relay_frame(kOpenFrame, channel, "")));
  const double seconds = pump_frames(ws, channel);
  ws.write(net::buffer(build_relay_frame(kEndFrame, kZeroChannelId, "")));
  end.wait();
  return seconds;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const double bytes = 2.0 * kFrames * kPayload;  // each frame goes there and back
  const double floor_seconds = floor_run();
  const double relay_seconds = relay_run();
  const double floor_rate = bytes / floor_seconds / 1e6;
  const double relay_rate = bytes / relay_seconds / 1e6;
  std::printf("%d data frames of %zu bytes, echoed, %d in flight\n", kFrames, kPayload, kWindow);
  std::printf("bare Beast client echo (floor): %.1f MB/s (%.3f s)\n", floor_rate, floor_seconds);
  std::printf("relay frame loop + channel task: %.1f MB/s (%.3f s)\n", relay_rate, relay_seconds);
  std::printf("ratio to the floor: %.2fx (target >= 0.8x and >= 200 MB/s)\n", relay_rate / floor_rate);
  return 0;
}
