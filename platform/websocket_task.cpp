/*
 * Runs one secure WebSocket connection on its own I/O thread behind blocking calls. resume()
 * starts the chain of lookup, connect, TLS and upgrade, whose single outcome lands in
 * ready_future. send() and receive() wait for that outcome, post their work to the I/O thread and
 * wait again for its result, so resume() has to come first or they would wait without end. Once
 * the thread runs, stream operations happen on it alone; atomics carry the flags and the close
 * code that callers read directly.
 */
#include "platform/websocket_task.h"

#include <errno.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <thread>

namespace qm::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct ParsedUrl {
  std::string host;
  std::string port = "443";
  std::string target = "/";
};

// Accepts the scheme in lower case only. After it, a:8443/x?y gives host a, port 8443 and target
// /x?y; without a slash the target stays a single slash.
std::optional<ParsedUrl> parse_wss_url(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  ParsedUrl out;
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) out.target = std::string(url.substr(slash));
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const unsigned long value = std::stoul(std::string(port));
    if (value < 1 || value > 65535) return std::nullopt;
    out.port = std::string(port);
    authority = authority.substr(0, colon);
  }
  // A query needs a slash before it, so a?y is refused while a/?y passes. Refusing brackets leaves
  // out IPv6 literals.
  if (authority.empty() || authority.find_first_of(" @[]?#") != std::string_view::npos) return std::nullopt;
  out.host = std::string(authority);
  return out;
}

PlatformError url_error(long code) { return {kUrlErrorDomain, code}; }
PlatformError posix_error(int number) { return {kPosixErrorDomain, number}; }

bool is_connection_lost(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::connection_aborted || ec == beast::http::error::end_of_stream ||
         ec == net::ssl::error::stream_truncated;
}

}  // namespace

// State shared by the calling threads and the I/O thread. Handlers capture a bare pointer to it,
// which holds because the destructor joins the thread before any member is destroyed.
struct WebSocketTask::Impl {
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  Impl(WebSocketRequest req, ParsedUrl where, size_t max_message)
      : request(std::move(req)), url(std::move(where)), max_message_size(max_message) {
    tls.set_default_verify_paths();  // honours SSL_CERT_FILE / SSL_CERT_DIR
    tls.set_verify_mode(net::ssl::verify_peer);
    // Made only after the context is set up: the connection copies the verify mode at creation, so
    // a later change would not reach it.
    stream = std::make_unique<Stream>(io, tls);
    ready_future = ready_promise.get_future().share();
  }

  ~Impl() {
    // Without the guard and after stop(), run() returns even with operations pending, so the join
    // cannot hang on a silent peer.
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // Runs `fn` on the I/O thread and waits for the result it sets.
  template <typename T, typename Fn>
  T run_on_io(Fn fn) {
    // fn has to see that done is set exactly once, or the caller waits forever. Calling this on
    // the I/O thread would make that thread wait for itself.
    std::promise<T> done;
    auto result = done.get_future();
    net::post(io, [&fn, &done] { fn(done); });
    return result.get();
  }

  void finish_handshake(std::optional<PlatformError> error) {
    // The deadline and a handshake step may both report. Only the first to flip the flag goes on,
    // since setting the promise twice would throw.
    bool expected = false;
    if (!handshake_done.compare_exchange_strong(expected, true)) return;
    deadline.cancel();
    // Closing the socket aborts a connect or handshake still in flight, whose late report is then
    // dropped by the check above.
    if (error) beast::get_lowest_layer(*stream).close();
    ready_promise.set_value(std::move(error));
  }

  // A failure during the handshake, unless the deadline already passed.
  void fail_handshake(long url_code) {
    finish_handshake(timed_out ? url_error(kUrlErrorTimedOut) : url_error(url_code));
  }

  void start() {
    // Each step's handler starts the next one, so this one deadline bounds lookup, connect, TLS
    // and upgrade together.
    deadline.expires_after(request.timeout);
    deadline.async_wait([this](const beast::error_code& ec) {
      // A cancelled wait arrives with an error. The flag covers an expiry that was already queued
      // when the handshake finished.
      if (ec || handshake_done) return;
      timed_out = true;
      finish_handshake(url_error(kUrlErrorTimedOut));
    });
    resolver.async_resolve(url.host, url.port, [this](const beast::error_code& ec, tcp::resolver::results_type found) {
      if (ec) return fail_handshake(kUrlErrorCannotFindHost);
      beast::get_lowest_layer(*stream).async_connect(
          found, [this](const beast::error_code& ec, const tcp::endpoint&) {
            if (ec) return fail_handshake(kUrlErrorCannotConnectToHost);
            // Each message is sent as soon as it is read: no coalescing delay.
            beast::error_code ignored;
            beast::get_lowest_layer(*stream).socket().set_option(tcp::no_delay(true), ignored);
            on_connected();
          });
    });
  }

  void on_connected() {
    // next_layer() is the TLS stream. The name must be set before its handshake, or the
    // certificate would be checked without it.
    SSL* ssl = stream->next_layer().native_handle();
    // Server name indication and the host name check of the chain.
    if (!SSL_set_tlsext_host_name(ssl, url.host.c_str()) || !SSL_set1_host(ssl, url.host.c_str())) {
      return fail_handshake(kUrlErrorSecureConnectionFailed);
    }
    stream->next_layer().async_handshake(net::ssl::stream_base::client, [this, ssl](const beast::error_code& ec) {
      if (ec) {
        const bool untrusted = SSL_get_verify_result(ssl) != X509_V_OK;
        return fail_handshake(untrusted ? kUrlErrorServerCertificateUntrusted : kUrlErrorSecureConnectionFailed);
      }
      on_tls_ready();
    });
  }

  void on_tls_ready() {
    // The overall deadline covers the upgrade; the stream itself has none.
    beast::get_lowest_layer(*stream).expires_never();
    websocket::stream_base::timeout options{};
    options.handshake_timeout = websocket::stream_base::none();
    options.idle_timeout = websocket::stream_base::none();
    options.keep_alive_pings = false;
    stream->set_option(options);
    stream->read_message_max(0);  // the limit is applied per message by read_part
    // Each message goes out as a single frame, whatever its size.
    stream->auto_fragment(false);
    // The decorator holds its own copy of the headers and runs when the upgrade request is built;
    // set() lets a caller's header replace the library's.
    stream->set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // The port appears only when it is not the default: a:8443, but plain a for 443.
    std::string host_field = url.host;
    if (url.port != "443") host_field += ":" + url.port;
    stream->async_handshake(handshake_response, host_field, url.target, [this](const beast::error_code& ec) {
      if (!ec) return finish_handshake(std::nullopt);
      if (is_connection_lost(ec) && handshake_response.result_int() == 0) {
        return fail_handshake(kUrlErrorNetworkConnectionLost);
      }
      // A redirect or any other answer than 101 Switching Protocols.
      fail_handshake(kUrlErrorBadServerResponse);
    });
  }

  // Blocks until the handshake has ended. A shared future can be asked again, so each later call
  // gets the same outcome.
  std::optional<PlatformError> wait_ready() { return ready_future.get(); }

  // Reads a message part by part so that one larger than the limit fails
  // with EMSGSIZE as soon as it is known, whatever its frames say.
  template <typename Promise>
  void read_part(Promise& done) {
    // Takes at most 64 KiB at a time. Parts pile up in read_buffer, so its size is the message's
    // length so far.
    stream->async_read_some(read_buffer, 64 * 1024, [this, &done](const beast::error_code& ec, size_t) {
      if (ec) return done.set_value(read_error(ec));
      // With a limit of 100000, a first part of 65536 passes and a second full one, making 131072,
      // fails. A message of exactly the limit is accepted.
      if (read_buffer.size() > max_message_size) return done.set_value(posix_error(EMSGSIZE));
      // The next part is started from a handler, so the stack does not grow with the number of
      // parts.
      if (!stream->is_message_done()) return read_part(done);
      WebSocketMessage message{beast::buffers_to_string(read_buffer.data()), stream->got_text()};
      read_buffer.clear();
      done.set_value(std::move(message));
    });
  }

  PlatformError read_error(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      // The code from the peer's close frame is kept for close_code(), while the reader itself
      // sees ENOTCONN.
      close_code_value = static_cast<int>(stream->reason().code);
      return posix_error(ENOTCONN);
    }
    // The flag tells a read aborted after cancel() from one lost to the network.
    if (ec == net::error::operation_aborted && closed_by_us) return posix_error(ENOTCONN);
    return url_error(kUrlErrorNetworkConnectionLost);
  }

  WebSocketRequest request;
  ParsedUrl url;
  size_t max_message_size;
  net::io_context io;
  // Keeps run() from returning while nothing is pending, as between two sends.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  net::ssl::context tls{net::ssl::context::tls_client};
  // Declared after io and tls, so it is destroyed before them.
  std::unique_ptr<Stream> stream;
  tcp::resolver resolver{io};
  net::steady_timer deadline{io};
  websocket::response_type handshake_response;
  std::promise<std::optional<PlatformError>> ready_promise;
  std::shared_future<std::optional<PlatformError>> ready_future;
  // Turns true slightly before ready_future is set, so a reader on another thread cannot take it
  // as proof that the outcome is there.
  std::atomic<bool> handshake_done{false};
  std::atomic<bool> timed_out{false};
  std::atomic<bool> closed_by_us{false};
  // Stays -1 until an operation finds the connection closed by a close frame.
  std::atomic<int> close_code_value{-1};
  beast::flat_buffer read_buffer;
  std::thread thread;
};

std::unique_ptr<WebSocketTask> WebSocketTask::create(const WebSocketRequest& request, size_t max_message_size) {
  auto url = parse_wss_url(request.url);
  // A refused URL gives a null pointer. Nothing touches the network before resume().
  if (!url) return nullptr;
  return std::unique_ptr<WebSocketTask>(
      new WebSocketTask(std::make_unique<Impl>(request, std::move(*url), max_message_size)));
}

WebSocketTask::WebSocketTask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketTask::~WebSocketTask() = default;

void WebSocketTask::resume() {
  // A joinable thread means the task was already started, so a second call does nothing.
  if (impl_->thread.joinable()) return;
  // Posted rather than called, so that even the first step runs on the I/O thread.
  net::post(impl_->io, [impl = impl_.get()] { impl->start(); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

std::optional<PlatformError> WebSocketTask::send(std::string_view data, bool binary) {
  if (auto error = impl_->wait_ready()) return error;
  using Result = std::optional<PlatformError>;
  // data is not copied: the view stays valid because run_on_io() holds the caller until the write
  // has ended.
  return impl_->run_on_io<Result>([impl = impl_.get(), data, binary](std::promise<Result>& done) {
    // The flag applies to the next message written, so it is set in the same posted step as the
    // write.
    impl->stream->binary(binary);
    impl->stream->async_write(net::buffer(data.data(), data.size()),
                              [impl, &done](const beast::error_code& ec, size_t) {
                                if (!ec) return done.set_value(std::nullopt);
                                if (ec == websocket::error::closed) {
                                  impl->close_code_value = static_cast<int>(impl->stream->reason().code);
                                  return done.set_value(posix_error(ENOTCONN));
                                }
                                done.set_value(url_error(kUrlErrorNetworkConnectionLost));
                              });
  });
}

std::variant<WebSocketMessage, PlatformError> WebSocketTask::receive() {
  if (auto error = impl_->wait_ready()) return *error;
  using Result = std::variant<WebSocketMessage, PlatformError>;
  return impl_->run_on_io<Result>([impl = impl_.get()](std::promise<Result>& done) {
    // Drops what a failed receive() may have left, such as the parts of an oversized message.
    impl->read_buffer.clear();
    impl->read_part(done);
  });
}

void WebSocketTask::cancel(uint16_t close_code) {
  impl_->closed_by_us = true;
  // Without a completed upgrade there is no WebSocket peer to tell. The zero wait covers the gap
  // between the flag and the promise, so get() cannot block; an outcome holding an error also
  // returns here.
  if (!impl_->handshake_done || impl_->ready_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
      impl_->ready_future.get()) {
    return;
  }
  // Our close frame goes straight to the TLS stream: the closing handshake
  // (waiting for the peer's answer) is not wanted. A client frame is masked.
  unsigned char mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) return;
  auto frame = std::make_shared<std::string>();
  // High byte first: 1000 is 0x03E8, sent as 0x03 and 0xE8.
  const unsigned char code[2] = {static_cast<unsigned char>(close_code >> 8), static_cast<unsigned char>(close_code)};
  frame->push_back(static_cast<char>(0x88));  // FIN, close
  // The high bit says the payload is masked; its length is 2, the code without a reason text.
  frame->push_back(static_cast<char>(0x80 | 2));
  frame->append(reinterpret_cast<const char*>(mask), 4);
  // With mask bytes 0x11 and 0x22, the code 1000 goes out as 0x12 and 0xCA.
  for (int i = 0; i < 2; ++i) frame->push_back(static_cast<char>(code[i] ^ mask[i]));
  // frame and this promise are shared with the handler, because the wait below may give up before
  // the write ends.
  auto written = std::make_shared<std::promise<void>>();
  auto done = written->get_future();
  net::post(impl_->io, [impl = impl_.get(), frame, written] {
    net::async_write(impl->stream->next_layer(), net::buffer(*frame),
                     [frame, written](const beast::error_code&, size_t) { written->set_value(); });
  });
  // Bounded, so a peer that has stopped reading cannot hold the caller for longer than two seconds
  // here.
  done.wait_for(std::chrono::seconds(2));
}

std::optional<uint16_t> WebSocketTask::close_code() const {
  const int code = impl_->close_code_value;
  if (code < 0) return std::nullopt;
  return static_cast<uint16_t>(code);
}

}  // namespace qm::platform
