// A WebSocket-over-TLS server for tests of the SSH WebSocket proxy, with a
// certificate authority and server certificates the test makes with the
// openssl program, and a private network and mount namespace in which the
// sandbox host names resolve to the loopback address and the server listens
// on port 443.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certificates.h"

namespace qm::test {

namespace wss {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
}  // namespace wss

// Moves this process into its own network and mount namespaces with the
// loopback interface up and an /etc/hosts naming `hosts` as 127.0.0.1.
// False (the caller skips) when that is not allowed here, e.g. not root.
inline bool enter_private_network(const std::string& dir, const std::vector<std::string>& hosts) {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) { perror("unshare"); return false; }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) { perror("mount private"); return false; }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) ::close(s);
  if (!up) { perror("lo up"); return false; }
  const std::string hosts_file = dir + "/hosts";
  {
    std::ofstream out(hosts_file);
    out << "127.0.0.1 localhost";
    for (const auto& h : hosts) out << " " << h;
    out << "\n";
  }
  // An earlier test of this process may have left its own (now deleted)
  // file mounted there.
  while (::umount2("/etc/hosts", MNT_DETACH) == 0) {
  }
  if (::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) { perror("mount hosts"); return false; }
  return true;
}

// One accepted WebSocket session, driven synchronously by the test's
// handler on the connection's own thread.
class WssSession {
 public:
  using Stream = wss::websocket::stream<wss::beast::ssl_stream<wss::tcp::socket>>;
  explicit WssSession(Stream& ws, wss::http::request<wss::http::string_body> request)
      : ws_(ws), request_(std::move(request)) {}

  const wss::http::request<wss::http::string_body>& handshake() const { return request_; }

  // The next message: (is text, bytes); nullopt when the peer closed or the
  // connection failed (close_code() tells which close code came).
  std::optional<std::pair<bool, std::string>> read() {
    wss::beast::flat_buffer buffer;
    wss::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      // A close frame may have come although answering it failed.
      if (ws_.reason().code != wss::websocket::close_code::none) close_code_ = ws_.reason().code;
      return std::nullopt;
    }
    return std::make_pair(ws_.got_text(), wss::beast::buffers_to_string(buffer.data()));
  }
  bool write(std::string_view data, bool text = false) {
    wss::beast::error_code ec;
    ws_.text(text);
    ws_.write(wss::net::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  void close(uint16_t code) {
    wss::beast::error_code ec;
    ws_.close(wss::websocket::close_reason(code), ec);
  }
  std::optional<uint16_t> close_code() const { return close_code_; }
  Stream& stream() { return ws_; }

 private:
  Stream& ws_;
  wss::http::request<wss::http::string_body> request_;
  std::optional<uint16_t> close_code_;
};

// Listens on 127.0.0.1:`port` with one certificate; every connection runs
// `handler` on its own thread once the WebSocket handshake is done. With
// `redirect_to` set, the handshake is answered with a 302 instead.
class WssTestServer {
 public:
  using Handler = std::function<void(WssSession&)>;

  WssTestServer(const std::string& cert_stem, uint16_t port, Handler handler, std::string redirect_to = {})
      : handler_(std::move(handler)), redirect_(std::move(redirect_to)) {
    tls_.use_certificate_chain_file(cert_stem + ".crt");
    tls_.use_private_key_file(cert_stem + ".key", wss::net::ssl::context::pem);
    acceptor_ = std::make_unique<wss::tcp::acceptor>(io_);
    wss::tcp::endpoint at(wss::net::ip::make_address("127.0.0.1"), port);
    acceptor_->open(at.protocol());
    acceptor_->set_option(wss::net::socket_base::reuse_address(true));
    acceptor_->bind(at);
    acceptor_->listen();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~WssTestServer() {
    stopping_ = true;
    wss::beast::error_code ec;
    ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    acceptor_->close(ec);
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& t : sessions_) {
      if (t.joinable()) t.join();
    }
  }

  // Connections whose TLS and WebSocket handshakes both completed.
  int sessions_opened() const { return opened_; }
  int connections_accepted() const { return accepted_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      wss::beast::error_code ec;
      wss::tcp::socket socket(io_);
      acceptor_->accept(socket, ec);
      if (ec) return;
      ++accepted_;
      std::lock_guard<std::mutex> guard(lock_);
      sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(wss::tcp::socket socket) {
    wss::beast::error_code ec;
    socket.set_option(wss::tcp::no_delay(true), ec);
    WssSession::Stream ws(std::move(socket), tls_);
    ws.next_layer().handshake(wss::net::ssl::stream_base::server, ec);
    if (ec) return;
    wss::beast::flat_buffer buffer;
    wss::http::request<wss::http::string_body> request;
    wss::http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return;
    if (!redirect_.empty()) {
      wss::http::response<wss::http::string_body> answer{wss::http::status::found, request.version()};
      answer.set(wss::http::field::location, redirect_);
      answer.prepare_payload();
      wss::http::write(ws.next_layer(), answer, ec);
      return;
    }
    ws.read_message_max(64u << 20);
    ws.accept(request, ec);
    if (ec) return;
    ++opened_;
    WssSession session(ws, std::move(request));
    handler_(session);
  }

  Handler handler_;
  std::string redirect_;
  wss::net::io_context io_;
  wss::net::ssl::context tls_{wss::net::ssl::context::tls_server};
  std::unique_ptr<wss::tcp::acceptor> acceptor_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> opened_{0}, accepted_{0};
};

}  // namespace qm::test
