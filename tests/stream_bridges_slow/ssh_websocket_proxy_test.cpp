// The SSH WebSocket proxy against a WebSocket server of the test's own, in a
// private network namespace where the sandbox names resolve to loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "support/terminal_bridge_harness.h"
#include "support/wss_test_server.h"

namespace qm::test {
namespace {

// These must equal the names the proxy builds from the configurations below, instance id, hyphen
// and 22022 first, since the fixture makes just these three names resolve.
const std::string kPavixHost = std::string("abc123-22022.") + QM_PAVIX58_SANDBOX_DOMAIN;
const std::string kOtherPavixHost = std::string("other9-22022.") + QM_PAVIX58_SANDBOX_DOMAIN;
const std::string kE2bHost = "22-sbx.example.test";

// What a server session saw, for the test thread to wait on.
struct Seen {
  // Guards the fields below. The server's handler writes them while the test thread waits or
  // polls.
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::string host, header, received;
  size_t largest = 0, messages = 0;
  bool all_binary = true;
  std::optional<uint16_t> close_code;

  // The close code is stored before done is set, under the same lock, so a waiting test finds it
  // filled in.
  void finish(WssSession& s) {
    std::lock_guard<std::mutex> guard(lock);
    close_code = s.close_code();
    done = true;
    changed.notify_all();
  }
  bool wait_done(int seconds = 10) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers a session that finished before the wait began, as well as wake-ups
    // without cause. The result is false when time runs out.
    return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return done; });
  }
  // Reads messages until the peer closes.
  void drain(WssSession& s) {
    // The read happens outside the lock. Holding it while waiting for a message would block a test
    // that polls the received bytes.
    while (auto m = s.read()) {
      std::lock_guard<std::mutex> guard(lock);
      received += m->second;
      largest = std::max(largest, m->second.size());
      ++messages;
      // The first member is true for a text message, so one text message is enough to clear the
      // flag for good.
      all_binary = all_binary && !m->first;
    }
    finish(s);
  }
  void take_handshake(WssSession& s, const char* header_name) {
    std::lock_guard<std::mutex> guard(lock);
    host = std::string(s.handshake()[wss::http::field::host]);
    // A header the proxy did not send gives an empty string, which the comparison in the test then
    // reports.
    header = std::string(s.handshake()[header_name]);
  }
};

// Gives each test its own network, certificate authority and folder. The private network also lets
// the server use port 443 without meeting a service of the host.
class SshWebSocketProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/qmwss-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    // Comes before the certificates, so that a run without root stops here as skipped and not as
    // failed.
    if (!enter_private_network(dir_, {kPavixHost, kOtherPavixHost, kE2bHost})) {
      GTEST_SKIP() << "needs root for a private network namespace";
    }
    auto ca = TestCertificates::make_authority(dir_, "testca");
    ASSERT_TRUE(ca) << "openssl could not make a CA";
    ca_ = *ca;
    // Leaves out the other instance's host on purpose; that one is used for the certificate with
    // the wrong name.
    auto cert = ca_.issue("sandbox", {kPavixHost, kE2bHost});
    ASSERT_TRUE(cert);
    cert_ = *cert;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_config(const std::string& json) {
    // The counter gives each configuration its own file, which a case with two of them in one
    // command line needs.
    const std::string path = dir_ + "/config-" + std::to_string(++configs_) + ".json";
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // a proxy gets its path.
    std::ofstream(path) << json;
    return path;
  }
  std::string pavix_config() { return write_config(R"({"instanceID":"abc123","apiKey":"secret-key"})"); }

  BridgeProcess start_proxy(const std::string& config) {
    BridgeProcess::Options o;
    // SSL_CERT_FILE makes OpenSSL trust the test's own authority, without which the handshake
    // would fail.
    o.env = {{"SSL_CERT_FILE", ca_.ca_cert}, {"PATH", "/usr/bin:/bin"}};
    o.args = {config};
    o.on_terminal = false;
    return BridgeProcess(QM_SSH_WEBSOCKET_PROXY_PATH, o);
  }

  // With a detail the text reads "... failed (NSURLErrorDomain -1011)." and without one the
  // brackets are left out too.
  static std::string failure(const std::string& detail = "") {
    return "Cloud SSH tunnel disconnected or authentication failed" + (detail.empty() ? "" : " (" + detail + ")") +
           ".\n";
  }

  std::string dir_;
  TestCertificates ca_;
  std::string cert_;
  int configs_ = 0;
};

TEST_F(SshWebSocketProxy, CarriesBytesBothWaysAndClosesNormallyAtEndOfInput) {
  Seen seen;
  WssTestServer server(cert_, 443, [&](WssSession& s) {
    seen.take_handshake(s, "X-Pavix58-Key");
    // A text message must reach standard output just like a binary one; the proxy passes on its
    // bytes without a mark between messages.
    s.write("abc", /*text=*/true);
    s.write(std::string("\x00\xff\x01", 3));
    seen.drain(s);
  });
  BridgeProcess proxy = start_proxy(pavix_config());
  EXPECT_EQ(proxy.read_output(6), std::string("abc\x00\xff\x01", 6));

  // More than three times 32768, so the proxy has to send at least four messages and the size
  // limit below is really tried.
  std::string input(100000, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  ASSERT_EQ(::write(proxy.terminal_input(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Wait for the bytes before ending the input, so none is still unread.
  for (int i = 0; i < 500; ++i) {
    {
      // Locked only for the look at the size and released before the sleep, so the handler can go
      // on adding bytes.
      std::lock_guard<std::mutex> guard(seen.lock);
      if (seen.received.size() >= input.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proxy.close_input();
  EXPECT_EQ(proxy.wait(), 0);
  ASSERT_TRUE(seen.wait_done());
  EXPECT_EQ(seen.host, kPavixHost);
  EXPECT_EQ(seen.header, "secret-key");
  EXPECT_TRUE(seen.received == input);
  EXPECT_LE(seen.largest, 32768u);
  EXPECT_TRUE(seen.all_binary);
  // 1000 is WebSocket's normal closure: end of input must close the session properly and not just
  // drop the connection.
  EXPECT_EQ(seen.close_code, 1000);
  EXPECT_EQ(proxy.error_text(), "");
}

TEST_F(SshWebSocketProxy, E2bRequestCarriesItsTokenHeader) {
  Seen seen;
  WssTestServer server(cert_, 443, [&](WssSession& s) {
    seen.take_handshake(s, "e2b-traffic-access-token");
    s.close(1000);
    // Nothing is drained in this session, so the handler has to report the end itself.
    seen.finish(s);
  });
  BridgeProcess proxy = start_proxy(
      write_config(R"({"provider":"e2b","sandboxID":"sbx","domain":"example.test","port":22,"trafficToken":"tok"})"));
  EXPECT_EQ(proxy.wait(), 0);
  ASSERT_TRUE(seen.wait_done());
  EXPECT_EQ(seen.host, kE2bHost);
  EXPECT_EQ(seen.header, "tok");
}

TEST_F(SshWebSocketProxy, PeerClosesAndRefusedHandshakes) {
  struct Case {
    const char* name;
    std::string cert;  // empty: the fixture's
    std::string redirect;
    std::function<void(WssSession&)> handler;
    int status;
    std::string message;
    // False where the handshake fails, so that the handler never runs.
    bool session_opens;
  };
  // The proxy is not told of this authority, so a certificate with the right host name must still
  // be refused.
  auto other_ca = TestCertificates::make_authority(dir_, "otherca");
  ASSERT_TRUE(other_ca);
  const auto untrusted = other_ca->issue("untrusted", {kPavixHost});
  const auto wrong_host = ca_.issue("wronghost", {kOtherPavixHost});
  ASSERT_TRUE(untrusted && wrong_host);
  // Only a close with 1000 counts as success. The 17 MiB message is one over the limit, and the
  // read after it keeps the handler in the session until the proxy reacts.
  const Case cases[] = {
      {"peer closes with 1000", "", "", [](WssSession& s) { s.close(1000); }, 0, "", true},
      {"peer closes with 1011", "", "", [](WssSession& s) { s.close(1011); }, 1,
       failure("NSPOSIXErrorDomain " + std::to_string(ENOTCONN)), true},
      {"message over 16 MiB", "", "", [](WssSession& s) { s.write(std::string(17u << 20, 'm')); s.read(); }, 1,
       failure("NSPOSIXErrorDomain " + std::to_string(EMSGSIZE)), true},
      {"redirect", "", "wss://" + kE2bHost + "/", nullptr, 1, failure("NSURLErrorDomain -1011"), false},
      {"unknown authority", *untrusted, "", nullptr, 1, failure("NSURLErrorDomain -1202"), false},
      {"certificate for another host", *wrong_host, "", nullptr, 1, failure("NSURLErrorDomain -1202"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> handled{false};
    // A new server for each case starts both counters at zero.
    WssTestServer server(c.cert.empty() ? cert_ : c.cert, 443, [&](WssSession& s) {
      handled = true;
      if (c.handler) c.handler(s);
    }, c.redirect);
    BridgeProcess proxy = start_proxy(pavix_config());
    EXPECT_EQ(proxy.wait(), c.status);
    EXPECT_EQ(proxy.error_text(), c.message);
    EXPECT_EQ(server.sessions_opened(), c.session_opens ? 1 : 0);
    // The redirect leads to a host that resolves here and is in the fixture's certificate, so
    // following it would show up as a second connection.
    EXPECT_EQ(server.connections_accepted(), 1) << "a redirect must not be followed";
  }
}

TEST_F(SshWebSocketProxy, RefusedConfigurationsFailWithoutConnecting) {
  const std::string prefix = "Cloud SSH tunnel disconnected or authentication failed.\n";
  // Listens only so that an attempt to connect would be counted; no case should reach the handler.
  WssTestServer server(cert_, 443, [](WssSession& s) { s.close(1000); });
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The cases fail at different stages, from the argument count over reading the file to the
  // values in it, yet all must give the same message without a detail.
  const Case cases[] = {
      {"no argument", {}},
      {"two arguments", {pavix_config(), pavix_config()}},
      {"missing file", {dir_ + "/absent.json"}},
      {"a folder", {dir_}},
      {"empty object", {write_config("{}")}},
      {"not JSON", {write_config("instanceID=abc")}},
      {"wrong type in an unused key", {write_config(R"({"instanceID":"abc123","apiKey":"k","port":"22"})")}},
      {"api key with a line break", {write_config(R"({"instanceID":"abc123","apiKey":"k\nX: 1"})")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeProcess::Options o;
    o.env = {{"SSL_CERT_FILE", ca_.ca_cert}};
    o.args = c.args;
    o.on_terminal = false;
    BridgeProcess proxy(QM_SSH_WEBSOCKET_PROXY_PATH, o);
    EXPECT_EQ(proxy.wait(), 1);
    EXPECT_EQ(proxy.error_text(), prefix);
  }
  // Checked after the loop, so it holds for all cases together.
  EXPECT_EQ(server.connections_accepted(), 0);
}

TEST_F(SshWebSocketProxy, ASlowReaderHoldsBackTheDownlink) {
  // Counts messages whose write has returned. Once the buffers on the way are full, write blocks
  // and the count stands still.
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  const std::string message(1 << 20, 'd');
  WssTestServer server(cert_, 443, [&](WssSession& s) {
    while (!stop && s.write(message)) ++sent;
  });
  BridgeProcess proxy = start_proxy(pavix_config());
  // Nobody reads standard output for a while: the server soon cannot send
  // more, because the proxy writes each message out before taking the next.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int held = sent;
  // What was sent by now can only sit in buffers between server and reader. The bound of 48
  // messages, 48 MiB, leaves room for these.
  EXPECT_LT(held, 48) << "the proxy kept receiving while its output was blocked";
  const std::string got = proxy.read_output(static_cast<size_t>(held) << 20, 5000);
  // Allows one message of 1 MiB to be missing, as the last ones counted may still be on their way.
  EXPECT_GE(got.size(), static_cast<size_t>(held - 1) << 20);
  EXPECT_EQ(got.find_first_not_of('d'), std::string::npos);
  // Set before the input is closed: the handler looks at it between writes and would otherwise go
  // on sending.
  stop = true;
  proxy.close_input();
  EXPECT_EQ(proxy.wait(), 0);
}

// Relays one WebSocket session to a TCP port: binary messages in, the
// port's bytes out as binary messages.
void relay_to_port(WssSession& session, uint16_t port) {
  auto& ws = session.stream();
  // The cast is unchecked and relies on the session's stream having been made on an io_context.
  // Sharing that context lets one thread run both directions, so no lock is needed.
  auto& io = static_cast<wss::net::io_context&>(ws.get_executor().context());
  wss::tcp::socket upstream(io);
  wss::beast::error_code ec;
  upstream.connect({wss::net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return;
  // SSH sends many small packets that wait for an answer; without this option they could be held
  // back to be joined with later ones.
  upstream.set_option(wss::tcp::no_delay(true), ec);
  wss::beast::flat_buffer from_client;
  std::array<char, 32768> from_upstream;
  // A std::function, so that the lambda can call itself by name. The handlers hold references to
  // these locals, which stay valid because run() below returns only when no work is left.
  std::function<void()> client_to_upstream = [&] {
    ws.async_read(from_client, [&](const wss::beast::error_code& e, size_t) {
      // Closing the port's socket makes its pending read fail, which ends the other direction as
      // well.
      if (e) return upstream.close();
      wss::net::async_write(upstream, from_client.data(), [&](const wss::beast::error_code& w, size_t) {
        // async_read appends to the buffer, so without this the bytes already relayed would be
        // sent again. The next read starts only after the write, which keeps one message in memory
        // at a time.
        from_client.clear();
        if (!w) client_to_upstream();
      });
    });
  };
  std::function<void()> upstream_to_client = [&] {
    upstream.async_read_some(wss::net::buffer(from_upstream), [&](const wss::beast::error_code& e, size_t n) {
      // When the port has no more bytes, the client gets a normal close, and the pending read from
      // it then ends too.
      if (e) return ws.async_close(wss::websocket::close_code::normal, [](const wss::beast::error_code&) {});
      ws.binary(true);
      ws.async_write(wss::net::buffer(from_upstream.data(), n), [&](const wss::beast::error_code& w, size_t) {
        // The array is reused, so reading again before the write has finished would overwrite
        // bytes still being sent.
        if (!w) upstream_to_client();
      });
    });
  };
  // Both directions must have an operation pending before run(), which returns at once when there
  // is no work.
  client_to_upstream();
  upstream_to_client();
  // A context that has stopped once makes run() return at once; restart() clears that state.
  io.restart();
  io.run();
}

// A real SSH session through the proxy: ssh runs the proxy as its
// ProxyCommand, the test server relays to an sshd on a loopback port.
TEST_F(SshWebSocketProxy, CarriesARealSshSession) {
  if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no OpenSSH";
  // sshd wants its privilege separation folder; give it one in a tmpfs that
  // only this namespace sees.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
  // Must follow the mount, or the folder would be made in the host's own /run.
  ASSERT_EQ(::mkdir("/run/sshd", 0755), 0);
  // The remote command runs in root's shell; this host's start-up files
  // are no part of the test (they may be slow), so this namespace sees
  // empty ones.
  std::ofstream(dir_ + "/empty-rc");
  for (const char* rc : {"/root/.bashrc", "/root/.profile", "/root/.bash_profile", "/root/.bash_login"}) {
    // A bind mount needs an existing target, so only the start-up files that are there are
    // covered.
    if (::access(rc, F_OK) == 0) ASSERT_EQ(::mount((dir_ + "/empty-rc").c_str(), rc, nullptr, MS_BIND, nullptr), 0);
  }
  // Both keys have empty passphrases, so nothing prompts. The commands are joined with &&, so the
  // first failure gives a status other than 0. The payload is random, which makes lost or repeated
  // bytes visible.
  const std::string keys = "cd '" + dir_ + "' && ssh-keygen -q -t ed25519 -N '' -f host_key && " +
                           "ssh-keygen -q -t ed25519 -N '' -f client_key && cp client_key.pub authorized_keys && " +
                           "head -c 67108864 /dev/urandom > payload";
  ASSERT_EQ(std::system(keys.c_str()), 0);
  // StrictModes is off because sshd would otherwise object to a key file below a folder all users
  // can write to, such as /tmp. Root must be let in, since the test logs in as root.
  std::ofstream(dir_ + "/sshd_config") << "Port 2222\nListenAddress 127.0.0.1\nHostKey " << dir_
                                       << "/host_key\nAuthorizedKeysFile " << dir_
                                       << "/authorized_keys\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                                          "PasswordAuthentication no\nPidFile "
                                       << dir_ << "/sshd.pid\n";
  BridgeProcess::Options sshd_options;
  // -D keeps sshd in the foreground, so the process started here is the server itself, and -e
  // sends its log to standard error.
  sshd_options.args = {"-D", "-e", "-f", dir_ + "/sshd_config"};
  sshd_options.on_terminal = false;
  BridgeProcess sshd("/usr/sbin/sshd", sshd_options);
  ASSERT_TRUE(sshd.started());
  // Tries to connect for up to 200 times 25 ms, since started() does not yet mean that sshd
  // listens. If it never does, the first ssh command fails.
  for (int i = 0; i < 200; ++i) {
    wss::net::io_context io;
    wss::tcp::socket probe(io);
    wss::beast::error_code ec;
    probe.connect({wss::net::ip::make_address("127.0.0.1"), 2222}, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  WssTestServer server(cert_, 443, [](WssSession& s) { relay_to_port(s, 2222); });
  const std::string config = pavix_config();
  // An empty configuration, its own HOME and no known hosts keep the user's settings out, and
  // BatchMode makes a refused key fail instead of asking for a password. The name sandbox is never
  // resolved, because ProxyCommand supplies the connection. The closing blank leaves room for the
  // remote command.
  const std::string ssh = "cd '" + dir_ + "' && SSL_CERT_FILE='" + ca_.ca_cert + "' HOME='" + dir_ +
                          "' ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                          "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i client_key "
                          "-o ProxyCommand='" + std::string(QM_SSH_WEBSOCKET_PROXY_PATH) + " " + config +
                          "' root@sandbox ";
  // ssh returns the remote command's status, so 0 covers the login as well as the command.
  ASSERT_EQ(std::system((ssh + "'echo remote says hello' > said").c_str()), 0);
  std::ifstream said(dir_ + "/said");
  std::string line;
  std::getline(said, line);
  EXPECT_EQ(line, "remote says hello");

  // 64 MiB through the tunnel, byte for byte.
  ASSERT_EQ(std::system((ssh + "'cat > " + dir_ + "/echoed' < payload").c_str()), 0);
  // Both ends run on this machine and share the folder, so the copy can be compared directly. cmp
  // gives 0 only for files of equal length and content.
  EXPECT_EQ(std::system(("cmp -s '" + dir_ + "/payload' '" + dir_ + "/echoed'").c_str()), 0);
}

}  // namespace
}  // namespace qm::test
