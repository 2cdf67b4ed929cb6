// Loopback throughput of standard input through the SSH WebSocket proxy in
// 32 KiB messages to a local WSS server, against socat carrying the same
// bytes over TLS to a socat TLS listener. Needs root (a private network
// namespace where the sandbox name resolves to loopback and port 443 is free).
//   bench_ssh_websocket_proxy_bench [MiB, default 256]
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/terminal_bridge_harness.h"
#include "support/wss_test_server.h"

using namespace qm::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Feeds `total` bytes to `process`'s standard input in 1 MiB writes.
void feed(BridgeProcess& process, size_t total) {
  const std::string chunk(1 << 20, 'p');
  for (size_t sent = 0; sent < total; sent += chunk.size()) {
    size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(process.terminal_input(), chunk.data() + done, chunk.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256) << 20;
  char dir_template[] = "/tmp/qmwssb-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;
  const std::string host = std::string("abc123-22022.") + QM_PAVIX58_SANDBOX_DOMAIN;
  if (!enter_private_network(dir, {host})) {
    std::printf("needs root for a private network namespace\n");
    return 1;
  }
  auto ca = TestCertificates::make_authority(dir, "ca");
  auto cert = ca ? ca->issue("server", {host}) : std::nullopt;
  if (!cert) return 1;

  // The proxy into a WSS server that counts what arrives.
  std::atomic<size_t> received{0};
  std::atomic<bool> all_in{false};
  double proxy_s = 0;
  const std::string config = dir + "/config.json";
  std::ofstream(config) << R"({"instanceID":"abc123","apiKey":"bench"})";
  BridgeProcess::Options o;
  o.env = {{"SSL_CERT_FILE", ca->ca_cert}};
  o.args = {config};
  o.on_terminal = false;
  {
    WssTestServer server(*cert, 443, [&](WssSession& s) {
      while (auto m = s.read()) {
        if ((received += m->second.size()) >= total) all_in = true;
      }
    });
    const auto proxy_start = Clock::now();
    BridgeProcess proxy(QM_SSH_WEBSOCKET_PROXY_PATH, o);
    feed(proxy, total);
    while (!all_in && seconds_since(proxy_start) < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    proxy_s = seconds_since(proxy_start);
    proxy.close_input();
    proxy.wait();
  }

  // The other way: 32 KiB messages from the server to standard output.
  double downlink_s = 0;
  {
    const std::string message(32768, 'd');
    WssTestServer sender(*cert, 443, [&](WssSession& s) {
      for (size_t sent = 0; sent < total && s.write(message); sent += message.size()) {
      }
      s.read();
    });
    const auto start = Clock::now();
    BridgeProcess down(QM_SSH_WEBSOCKET_PROXY_PATH, o);
    const std::string got = down.read_output(total, 10000);
    downlink_s = got.size() == total ? seconds_since(start) : 0;
    down.close_input();
    down.wait();
  }

  // socat over TLS to a socat TLS listener that throws the bytes away.
  BridgeProcess::Options lo;
  lo.env = {{"PATH", "/usr/bin:/bin"}};
  lo.args = {"-u", "OPENSSL-LISTEN:8443,bind=127.0.0.1,reuseaddr,cert=" + *cert + ".crt,key=" + *cert + ".key,verify=0",
             "OPEN:/dev/null"};
  lo.on_terminal = false;
  BridgeProcess listener("/usr/bin/socat", lo);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  BridgeProcess::Options co;
  co.env = lo.env;
  co.args = {"-u", "-", "OPENSSL:" + host + ":8443,cafile=" + ca->ca_cert};
  co.on_terminal = false;
  const auto socat_start = Clock::now();
  BridgeProcess client("/usr/bin/socat", co);
  feed(client, total);
  client.close_input();
  listener.wait(300000);
  const double socat_s = seconds_since(socat_start);

  const double mib = static_cast<double>(total >> 20);
  const double ours = all_in ? mib / proxy_s : 0, theirs = mib / socat_s;
  std::printf(
      "stdin through the proxy, %zu MiB in 32 KiB messages: proxy %.0f MiB/s, socat over TLS %.0f MiB/s, "
      "ratio %.2f (target >= 100 MB/s and ahead of socat)\n",
      total >> 20, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  std::printf("server to standard output, %zu MiB in 32 KiB messages: proxy %.0f MiB/s\n", total >> 20,
              downlink_s > 0 ? mib / downlink_s : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
