// Relay channels: sealing and opening packets against raw ChaCha20-Poly1305
// through OpenSSL on the same sizes (the floor), and session/ping through a
// whole channel (stand-in relay and Mac, real daemon) against the daemon's
// socket straight from the same Mac process. One run; prints rates, medians
// and ratios.
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "cloud_bridge/crypto/channel_keys.h"
#include "cloud_bridge/relay/identity.h"
#include "support/cloud_api_stand_in.h"
#include "support/relay_runtime_harness.h"
#include "support/relay_stand_in.h"
#include "support/scoped_env.h"

namespace {

using namespace qm;
using namespace qm::cloud_bridge;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both rounds add their results here, so that the optimiser can't drop the measured work.
std::atomic<size_t> sink{0};

// Seconds for `rounds` seal-and-open pairs of `size` bytes through the
// channel's functions, into one packet and one plaintext buffer reused as
// the channel reuses them (and as the floor below does).
double channel_round(size_t size, int rounds) {
  ChannelKey a{};
  ChannelKey b{};
  a.fill(1);
  b.fill(2);
  // The two sides take the keys in opposite order, so what the host seals with is what the Mac
  // opens with.
  CloudChannelKeys host(a, b);
  CloudChannelKeys mac(b, a);
  const std::string plaintext(size, 'p');
  std::string packet;
  std::string opened;
  // Key setup is over before the clock starts, but both output buffers are still empty, so their
  // first growth counts in the time.
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (seal_cloud_frame(host, plaintext, packet, 0) || open_cloud_frame(mac, packet, opened)) std::abort();
    sink += opened.size();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same work straight on OpenSSL: one context per direction, keyed once,
// a fresh nonce per packet, the tag checked.
double raw_round(size_t size, int rounds) {
  uint8_t key[32];
  std::fill(key, key + 32, 1);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Cipher and key are set once with no nonce. The init calls in the loop pass only the nonce, and
  // OpenSSL then keeps the cipher and key already in the context.
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  std::string plaintext(size, 'p');
  // Leaves 8 bytes before the ciphertext and 16 after it: 64 bytes of plaintext take an 88-byte
  // packet with the ciphertext at offsets 8 to 71. The tag itself is kept in its own array.
  std::string packet(size + 24, '\0');
  std::string out(size, '\0');
  uint8_t tag[16];
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    uint8_t nonce[12] = {};
    nonce[11] = static_cast<uint8_t>(i);
    int len = 0;
    auto* p = reinterpret_cast<uint8_t*>(packet.data());
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, p + 8, &len, reinterpret_cast<const uint8_t*>(plaintext.data()), static_cast<int>(size));
    // Finishing writes no more ciphertext for this cipher but completes the tag, so the tag can be
    // read only after it.
    EVP_EncryptFinal_ex(enc, p + 8 + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, reinterpret_cast<uint8_t*>(out.data()), &len, p + 8, static_cast<int>(size));
    // The expected tag must be in place before the final call, which compares it and returns 1 on
    // a match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    sink += EVP_DecryptFinal_ex(dec, reinterpret_cast<uint8_t*>(out.data()) + len, &len);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  return seconds;
}

void seal_open_figures() {
  std::printf("seal+open of one packet, MB/s of plaintext (best of 5 interleaved runs)\n");
  for (size_t size : {size_t{64}, size_t{1024}, size_t{65536}, size_t{1048576}}) {
    // Each run handles 64 MiB of plaintext whatever the packet size: 1048576 rounds at 64 bytes,
    // 1024 at 64 KiB and 64 at 1 MiB, where the lower limit of 64 is just met.
    const int rounds = static_cast<int>(std::max<size_t>(64, (size_t{256} << 20) / size / 4));
    double channel = 1e9;
    double raw = 1e9;
    for (int run = 0; run < 5; ++run) {
      channel = std::min(channel, channel_round(size, rounds));
      raw = std::min(raw, raw_round(size, rounds));
    }
    const double mb = static_cast<double>(size) * rounds / 1e6;
    // The ratio divides times, not rates, so raw goes on top: 0.09 s raw against 0.10 s through
    // the channel is 0.90x.
    std::printf("  %8zu B: channel %8.1f MB/s, raw EVP %8.1f MB/s, ratio %.2fx (target >= 0.9x from 1 KiB)\n", size,
                mb / channel, mb / raw, raw / channel);
  }
}

// Wall-clock time, because the expiry in the admit answer is a date; the steady clock used for
// timing has no fixed epoch.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns the process's exit status. Each failure prints its reason and yields 1 through the comma
// operator.
int ping_figures() {
  constexpr int kPings = 2000;
  const std::string workspace_id = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
  test::TempDir home("qmchanbench");
  test::TestDaemon daemon;
  if (!daemon.ready()) return std::fprintf(stderr, "daemon did not start\n"), 1;
  // Set before the harness connects, so that the runtime finds this daemon and not one already
  // running for the user.
  test::ScopedEnv socket_env("QUILLMORET_DAEMON_SOCKET_PATH", daemon.socket_path().c_str());
  test::CloudApiStandIn api;
  test::RelayStandIn relay;
  auto state = new_cloud_bridge_state(home.path() + "/cloud-bridge");
  Workspace workspace;
  workspace.id = workspace_id;
  workspace.root = home.path();
  workspace.relay = Config{api.origin(), "rt_0123456789abcdefghijklmnopqrstuvwxyz-ABCD"};
  state->records.workspaces[workspace_id] = workspace;
  // Loaded before the answers are set up, because the ticket must carry this identity's host_id.
  auto identity = load_relay_identity(state->bridge_dir, workspace);
  if (!identity.ok()) return std::fprintf(stderr, "%s\n", identity.error().c_str()), 1;
  auto answer = [](const Json& body) { return Json{{"status", 200}, {"body", body.dump()}}; };
  // The ticket and state answers have to be ready before connect, which sets the runtime asking
  // for them.
  api.respond_to("ticket", answer(Json{{"relay_url", relay.ws_url()},
                                       {"host_id", identity.value().identity["host_id"]},
                                       {"ticket", "tkt-bench"}}));
  api.respond_to("state", answer(Json::object()));

  test::RelayRuntimeHarness harness;
  auto ended = harness.connect(workspace, state);
  // The proof event also brings the connection number that the later open and close commands need.
  auto proof = relay.wait_for([](const Json& e) { return e["ev"] == "proof" && e["valid"] == true; }, 60s);
  if (!proof) return std::fprintf(stderr, "relay connection failed\n"), 1;
  const int conn = (*proof)["conn"].get<int>();
  const std::string id = "00000000000000000000000000000001";
  relay.command(Json{{"op", "mac_open"}, {"conn", conn}, {"id", id}});
  auto key = relay.wait_for([](const Json& e) { return e["ev"] == "mac_key"; });
  if (!key) return std::fprintf(stderr, "no Mac\n"), 1;
  // The order is fixed: the Mac's key exists only after mac_open, the admit answer has to carry
  // it, and mac_hello may come only once that answer is in place. The hour until expiry outlasts
  // the six ping waits below, at most 300 s each or 1800 s together.
  api.respond_to("admit", answer(Json{{"ephemeral_key", (*key)["ephemeral_key"]},
                                      {"client_id", "bench-mac"},
                                      {"expires_at", now_seconds() + 3600},
                                      {"sessions", Json::array()}}));
  relay.command(Json{{"op", "mac_hello"}, {"id", id}, {"ticket", "tkt-mac"}});
  if (!relay.wait_for([](const Json& e) { return e["ev"] == "mac_welcome"; })) {
    return std::fprintf(stderr, "no welcome\n"), 1;
  }
  relay.command(Json{{"op", "mac_rpc"},
                     {"id", id},
                     {"frames", Json::array({Json{{"transport", "quillmoret-rpc"}, {"version", 1}, {"clientId", "m"}}})}});
  // Waiting for the first frame back keeps the RPC handshake out of the ping times.
  if (!relay.wait_for([](const Json& e) { return e["ev"] == "mac_frame"; })) return std::fprintf(stderr, "no ack\n"), 1;

  // Warm both paths, then measure each in turn, twice.
  Json channel_times;
  Json direct_times;
  for (int run = 0; run < 3; ++run) {
    // Run 0 is the warm-up: 200 pings on each path, never printed.
    const int count = run == 0 ? 200 : kPings;
    // The position is taken before the command is sent. Searching from the start would find the
    // previous run's times again, and taking it afterwards could miss a quick answer.
    size_t from = relay.event_count();
    relay.command(Json{{"op", "mac_ping_loop"}, {"id", id}, {"count", count}});
    auto c = relay.wait_for([](const Json& e) { return e["ev"] == "mac_ping_times"; }, 300s, from);
    from = relay.event_count();
    relay.command(Json{{"op", "direct_ping_loop"}, {"socket", daemon.socket_path()}, {"count", count}});
    auto d = relay.wait_for([](const Json& e) { return e["ev"] == "direct_ping_times"; }, 300s, from);
    if (!c || !d) return std::fprintf(stderr, "ping loop failed\n"), 1;
    if (run == 0) continue;
    const double channel_median = (*c)["median_us"].get<double>();
    const double direct_median = (*d)["median_us"].get<double>();
    // Medians are in microseconds and the added time in milliseconds: 180 us through the channel
    // against 60 us direct prints 0.120 ms.
    std::printf("session/ping, %d in turn: channel median %.0f us (p90 %.0f), direct median %.0f us (p90 %.0f), "
                "added %.3f ms (target <= 1 ms)\n",
                count, channel_median, (*c)["p90_us"].get<double>(), direct_median, (*d)["p90_us"].get<double>(),
                (channel_median - direct_median) / 1000.0);
  }
  relay.command(Json{{"op", "close"}, {"conn", conn}});
  // Gives the runtime up to 60 s to end after the close, while the daemon, relay and state it uses
  // are still alive.
  ended.wait_for(60s);
  return 0;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Runs first, while no daemon or relay is up to compete for the processor.
  seal_open_figures();
  return ping_figures();
}
