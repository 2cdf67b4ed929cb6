// The relay connection is the one place that speaks WebSocket (and TLS), so
// the heavy headers stay in this file.
#include "cloud_bridge/relay/connection.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "cloud_bridge/relay/handshake.h"
#include "cloud_bridge/relay/identity.h"
#include "cloud_bridge/relay/relay_thread.h"

namespace qm::cloud_bridge {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A true flag marks an ordinary end, such as the relay's close or changed relay settings; a false
// one comes with the text that explains the failure.
RelayEnd clean_end() { return RelayEnd{true, {}}; }
RelayEnd error_end(std::string text) { return RelayEnd{false, std::move(text)}; }

// For an authority of [::1]:8080 the host is ::1, which the resolver and the certificate check
// need, while host_header keeps [::1]:8080 for the upgrade request.
struct RelayAddress {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string host_header;  // the authority as given
  std::string port;
  std::string target;
};

// Cuts the URL by hand into scheme, authority and target, and gives a failure text for whatever it
// does not accept. The port starts as the scheme's default, 443 or 80, and is replaced only after
// an explicit port has passed its checks.
TextResult<RelayAddress> parse_relay_address(std::string_view url) {
  using Parsed = TextResult<RelayAddress>;
  RelayAddress address;
  std::string_view rest;
  if (url.rfind("wss://", 0) == 0) {
    address.tls = true;
    address.port = "443";
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    address.port = "80";
    rest = url.substr(5);
  } else {
    return Parsed::failure("Invalid relay URL: unsupported scheme");
  }
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // A fragment is not part of an HTTP request, so it is dropped; without a '#', find gives npos
  // and the whole target stays.
  target = target.substr(0, target.find('#'));
  // A request target has to begin with a slash: an empty one becomes "/", and "?a=1" becomes
  // "/?a=1".
  address.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  // This comes before the split at the colon, which would otherwise take the user name of
  // "user:pw@host" as the host.
  if (authority.find('@') != std::string_view::npos) return Parsed::failure("Invalid relay URL: credentials in the address");
  address.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // An IPv6 literal has colons of its own, so brackets are handled before any search for a port.
  // In "[::1]:8080" the closing bracket is at index 4, the host is the three characters "::1", and
  // ":8080" is left for the port.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Parsed::failure("Invalid relay URL: invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Parsed::failure("Invalid relay URL: invalid port");
      has_port = true;
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon decides, so an IPv6 address without brackets does not get through: "::1"
    // leaves an empty host, and "fe80::1" leaves the port ":1", which is not a number.
    host = authority.substr(0, colon);
    has_port = true;
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Parsed::failure("Invalid relay URL: empty host");
  if (has_port) {
    // The length and digit checks run before stoul, so it never sees an empty text or a number
    // above 99999 and cannot throw. A colon with nothing after it is refused and does not fall
    // back to the default port.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return Parsed::failure("Invalid relay URL: invalid port");
    }
    address.port = std::string(port);
  }
  address.host = std::string(host);
  return address;
}

// The host must already be without brackets, since inet_pton does not take them. The 16 bytes hold
// the larger of the two results, an IPv6 address.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Certificates are checked against the system's store: OpenSSL's own
// folders, or SSL_CERT_FILE / SSL_CERT_DIR when set. A static build's
// compiled-in folder may not be where this system keeps them, so without
// those variables the usual bundle locations are loaded as well.
std::unique_ptr<ssl::context> relay_tls_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  beast::error_code ignored;
  // A failure here does not end the setup: peer verification stays on, so missing roots show up
  // later as a failed handshake.
  context->set_default_verify_paths(ignored);
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // A variable that is set but empty counts as unset. With a real value the function stops here,
  // so the store chosen through the environment is not widened by the bundles below.
  if ((file && *file) || (dir && *dir)) return context;
  static const char* const kBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                         "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"};
  for (const char* bundle : kBundles) {
    // The first bundle that is readable and also loads is enough; one that is readable but fails
    // to load lets the search go on.
    if (::access(bundle, R_OK) == 0 &&
        SSL_CTX_load_verify_locations(context->native_handle(), bundle, nullptr) == 1) {
      break;
    }
  }
  // This folder is added besides the bundle, not instead of it. OpenSSL looks certificates up in
  // it by hashed file name when it needs them.
  if (::access("/etc/ssl/certs", X_OK) == 0) {
    SSL_CTX_load_verify_locations(context->native_handle(), nullptr, "/etc/ssl/certs");
  }
  return context;
}

// The same event has three codes, depending on the layer that notices it: a plain TCP end, an end
// while HTTP is being read, and a TLS peer that leaves without its closing alert.
bool is_end_of_stream(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// One event of the frame loop, from whichever source came first.
struct LoopEvent {
  // Kind tells which of the other fields mean anything. The default is a tick, which carries no
  // data, so the timer task can push an event as it is constructed.
  enum Kind { kOutgoing, kMessage, kReadFailed, kTick } kind = kTick;
  OutgoingFrame outgoing;
  std::string message;
  bool binary = false;
  beast::error_code error;
};

// The generation tells apart two sessions that used the same channel id one after the other; see
// admit_outgoing_close.
struct OpenChannel {
  std::shared_ptr<InboundQueue> inbound;
  uint64_t generation = 0;
};

// Everything one connection holds; the loop's helper tasks share it, so it
// lives until the last of them has seen the end.
template <class Socket>
struct LiveConnection {
  LiveConnection(asio::io_context& io, std::unique_ptr<ssl::context> tls_context)
      : tls(std::move(tls_context)),
        ws(make_socket(io, tls.get())),
        events(io.get_executor(), 1),
        outgoing(std::make_shared<OutgoingQueue>(io.get_executor(), kRelayOutgoingCapacity)),
        keep_alive(io) {}

  // The TLS stream needs a context, so the pointer must not be null for TlsSocket; run_over
  // creates one whenever the address is wss.
  static Socket make_socket(asio::io_context& io, ssl::context* context) {
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
      return Socket(io, *context);
    } else {
      return Socket(io);
    }
  }

  // Every way out: the helpers stop, every channel's inbound queue closes,
  // and the socket goes.
  void shut_down() {
    // Setting the flag first makes a second call do nothing. The keep-alive task also reads it, to
    // notice a shutdown that its timer did not report.
    if (down) return;
    down = true;
    events.close();
    outgoing->close();
    keep_alive.cancel();
    // There is no poller yet if the connection fails before the relay has accepted the host.
    if (poller) poller->stop();
    for (auto& [id, open] : channels) open.inbound->close();
    channels.clear();
    beast::error_code ignored;
    // The TCP socket is closed directly, with no WebSocket closing handshake to wait for. A read
    // still pending on it then completes with an error, which lets its task finish.
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // Declared before the socket because members are built in this order and destroyed in reverse:
  // the context exists when the TLS stream is made and is released after it. It is null for a
  // plain connection.
  std::unique_ptr<ssl::context> tls;
  Socket ws;
  RelayQueue<LoopEvent> events;
  std::shared_ptr<OutgoingQueue> outgoing;
  asio::steady_timer keep_alive;
  std::shared_ptr<RegistryPoller> poller;
  std::map<ChannelId, OpenChannel> channels;
  uint64_t next_generation = 0;
  bool down = false;
};

template <class Socket>
struct ShutDownOnExit {
  // The detached tasks hold the connection through shared pointers of their own, so dropping this
  // one would not stop them. The destructor's call closes what they wait on, whichever co_return
  // leaves run_over.
  std::shared_ptr<LiveConnection<Socket>> connection;
  ~ShutDownOnExit() { connection->shut_down(); }
};

// A socket that is close-on-exec from its creation, so no curl started by
// another thread inherits it.
beast::error_code open_cloexec_socket(beast::tcp_stream& stream, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return beast::error_code(errno, boost::system::system_category());
  stream.socket().assign(endpoint.protocol(), fd, ec);
  // Until assign succeeds the descriptor is not owned by the stream, so it has to be closed here
  // by hand.
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Channel packets are small and mostly answers awaited by the Mac: no
  // coalescing delay (without it an answer can wait for the peer's delayed
  // acknowledgement).
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  return ec;
}

// The resolver has no time limit of its own, so a timer cancels it at the deadline. Resolver,
// timer and flag are shared because the timer's handler can still run after this coroutine has
// returned.
asio::awaitable<TextResult<tcp::resolver::results_type>> resolve_before(asio::io_context& io,
                                                                       const RelayAddress& address,
                                                                       Clock::time_point deadline) {
  using Resolved = TextResult<tcp::resolver::results_type>;
  auto resolver = std::make_shared<tcp::resolver>(io);
  auto timer = std::make_shared<asio::steady_timer>(io, deadline);
  auto timed_out = std::make_shared<bool>(false);
  timer->async_wait([resolver, timed_out](const beast::error_code& ec) {
    // An error means that the wait was cancelled because the lookup finished first.
    if (ec) return;
    *timed_out = true;
    resolver->cancel();
  });
  beast::error_code ec;
  auto results = co_await resolver->async_resolve(address.host, address.port, redirect_error(use_awaitable, ec));
  timer->cancel();
  // The flag is tested before the error, since a lookup cancelled by the timer reports only an
  // aborted operation, which would hide the real cause.
  if (*timed_out) co_return Resolved::failure("Cloud relay connection timed out");
  if (ec) co_return Resolved::failure(ec.message());
  co_return results;
}

std::string connect_error_text(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "Cloud relay connection timed out";
  return ec.message();
}

// TCP, TLS for wss, then the upgrade with the ticket, all before `deadline`.
template <class Socket>
asio::awaitable<TextError> open_relay_socket(asio::io_context& io, Socket& ws, const RelayAddress& address,
                                             const std::string& authorization, Clock::time_point deadline) {
  auto resolved = co_await resolve_before(io, address, deadline);
  if (!resolved.ok()) co_return resolved.error();
  beast::tcp_stream& stream = beast::get_lowest_layer(ws);
  // Starting with an error makes an empty result list end as a failure instead of passing for a
  // connection.
  beast::error_code ec = asio::error::host_not_found;
  for (const auto& entry : resolved.value()) {
    // Closes what the previous attempt left, because assign refuses a socket that is still open.
    stream.close();
    if ((ec = open_cloexec_socket(stream, entry.endpoint()))) continue;
    // The limit is a fixed point in time, so the addresses share it, and it also covers the TLS
    // handshake and the upgrade below until expires_never lifts it.
    stream.expires_at(deadline);
    co_await stream.async_connect(entry.endpoint(), redirect_error(use_awaitable, ec));
    // After a timeout the shared deadline has passed, so trying further addresses would be
    // pointless; other errors move on to the next one.
    if (!ec || ec == beast::error::timeout) break;
  }
  if (ec) co_return connect_error_text(ec);

  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    SSL* ssl = ws.next_layer().native_handle();
    // verify_peer alone checks only the certificate chain; these calls tie the certificate to this
    // host and must come before the handshake. An IP literal is matched against the certificate's
    // address entries and sent without a server name, since that extension carries only host
    // names.
    if (is_ip_literal(address.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str());
    } else if (SSL_set_tlsext_host_name(ssl, address.host.c_str()) != 1 || SSL_set1_host(ssl, address.host.c_str()) != 1) {
      co_return std::string("Invalid relay URL: invalid host name");
    }
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
    if (ec) co_return connect_error_text(ec);
  }

  // The ticket travels as a header of the upgrade request, so the decorator has to be set before
  // the handshake. It keeps its own copy of the text.
  ws.set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& request) { request.set(beast::http::field::authorization, authorization); }));
  // A larger message makes the read fail, which ends the connection instead of letting the buffer
  // grow.
  ws.read_message_max(kMaxRelayMessage);
  co_await ws.async_handshake(address.host_header, address.target, redirect_error(use_awaitable, ec));
  // Lifted before the error check, on success too: later handshake reads set their own limits, and
  // the frame loop watches for silence itself.
  stream.expires_never();
  if (ec) co_return connect_error_text(ec);
  ws.binary(true);
  co_return std::nullopt;
}

// One handshake message from the relay: a binary frame of `expected` type
// on the zero channel, whose payload is JSON.
template <class Socket>
asio::awaitable<TextResult<Json>> read_relay_control_frame(Socket& ws, uint8_t expected,
                                                           std::chrono::milliseconds limit, const bool& control_seen) {
  using Read = TextResult<Json>;
  beast::flat_buffer buffer;
  beast::error_code ec;
  // The limit holds for this one message, so the challenge and the acceptance each get the full
  // time.
  beast::get_lowest_layer(ws).expires_after(limit);
  co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
  beast::get_lowest_layer(ws).expires_never();
  // The flag comes first: a control message cancels the read, and the resulting error would
  // otherwise be reported as an aborted operation. A WebSocket close counts as a failure here,
  // unlike in the frame loop, where it is a normal end.
  if (control_seen || ec == websocket::error::closed) co_return Read::failure("Invalid cloud relay handshake");
  if (ec == beast::error::timeout) co_return Read::failure("Cloud relay handshake timed out");
  if (is_end_of_stream(ec)) co_return Read::failure("Cloud relay closed");
  if (ec) co_return Read::failure(ec.message());
  if (!ws.got_binary()) co_return Read::failure("Invalid cloud relay handshake");
  auto frame = parse_relay_frame(beast::buffers_to_string(buffer.data()));
  if (!frame || frame->type != expected || !is_zero_channel(frame->channel)) {
    co_return Read::failure("Unexpected cloud relay handshake");
  }
  auto parsed = parse_json_strict(frame->payload);
  if (!parsed) co_return Read::failure("Invalid cloud relay control message");
  co_return std::move(*parsed);
}

// Used for the handshake, where each failed write is an error. The buffer only points into the
// frame, so the caller must keep the string alive until this completes.
template <class Socket>
asio::awaitable<TextError> send_frame(Socket& ws, const std::string& frame) {
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(frame), redirect_error(use_awaitable, ec));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// In the frame loop a send can fail because the relay's close message has
// just closed the WebSocket, before the loop has seen that message: the
// close is what ended the connection.
template <class Socket>
asio::awaitable<std::optional<RelayEnd>> send_in_loop(Socket& ws, const std::string& frame) {
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(frame), redirect_error(use_awaitable, ec));
  // The reason is filled in once the relay's close frame has been read, so the end is clean
  // whatever result the write itself gave.
  if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) co_return clean_end();
  if (ec) co_return error_end(ec.message());
  co_return std::nullopt;
}

// The three sources of the frame loop, each feeding the loop's event queue
// one event at a time.
template <class Socket>
asio::awaitable<void> pump_relay_messages(std::shared_ptr<LiveConnection<Socket>> c) {
  for (;;) {
    beast::flat_buffer buffer;
    LoopEvent event;
    co_await c->ws.async_read(buffer, redirect_error(use_awaitable, event.error));
    // A read error is final for the WebSocket, so it is handed over as one last event and the task
    // ends.
    if (event.error) {
      event.kind = LoopEvent::kReadFailed;
      co_await c->events.async_push(std::move(event), use_awaitable);
      co_return;
    }
    event.kind = LoopEvent::kMessage;
    event.binary = c->ws.got_binary();
    event.message = beast::buffers_to_string(buffer.data());
    // The next read starts only after the queue has taken this event, so a busy loop leaves
    // further data in the socket. A false result means that shut_down has closed the queue.
    if (!co_await c->events.async_push(std::move(event), use_awaitable)) co_return;
  }
}

template <class Socket>
asio::awaitable<void> pump_outgoing_frames(std::shared_ptr<LiveConnection<Socket>> c) {
  for (;;) {
    auto frame = co_await c->outgoing->async_pop(use_awaitable);
    // An empty result means that the outgoing queue was closed, which shut_down does.
    if (!frame) co_return;
    LoopEvent event;
    event.kind = LoopEvent::kOutgoing;
    event.outgoing = std::move(*frame);
    if (!co_await c->events.async_push(std::move(event), use_awaitable)) co_return;
  }
}

// First tick at once; a late tick is followed at once by the ones it
// missed.
template <class Socket>
asio::awaitable<void> pump_keep_alive_ticks(std::shared_ptr<LiveConnection<Socket>> c, std::chrono::milliseconds period) {
  auto next = Clock::now();
  for (;;) {
    c->keep_alive.expires_at(next);
    beast::error_code ec;
    co_await c->keep_alive.async_wait(redirect_error(use_awaitable, ec));
    // The flag is needed as well as the error, because cancelling has no effect on a wait that has
    // already completed.
    if (ec || c->down) co_return;
    LoopEvent tick;
    if (!co_await c->events.async_push(std::move(tick), use_awaitable)) co_return;
    // Counted from the planned time, not from now. With a period of 10 s, if the tick due at 10 is
    // only taken at 35, those for 20 and 30 follow without waiting and the next one waits until
    // 40.
    next += period;
  }
}

// What the frame loop works with besides the connection itself.
struct LoopInputs {
  // These are references into the frame of run_relay_connection, which stays suspended until the
  // loop ends. The three pump tasks can outlast the loop and are therefore given only the shared
  // connection.
  RelayRuntime& runtime;
  const Workspace& workspace;
  const Config& relay;
  const std::shared_ptr<CloudBridgeState>& state;
  const X25519Key& private_key;
};

template <class Socket>
void refuse_frame(LiveConnection<Socket>& c, const ChannelId& channel) {
  // No generation is attached because the refusal belongs to no session, so admit_outgoing_close
  // does not treat it as stale.
  c.outgoing->try_push(OutgoingFrame{build_relay_frame(kCloseFrame, channel, "Unsupported cloud channel"), std::nullopt});
}

template <class Socket>
void remove_channel(LiveConnection<Socket>& c, const ChannelId& channel) {
  // An id that is not in the table is ignored, so a close may arrive after the channel has already
  // gone. Closing the queue is how the session learns of its end; nothing is sent to the relay
  // here.
  auto it = c.channels.find(channel);
  if (it == c.channels.end()) return;
  it->second.inbound->close();
  c.channels.erase(it);
}

template <class Socket>
void open_channel(LiveConnection<Socket>& c, const LoopInputs& in, const ChannelId& channel) {
  // A reopened id replaces its session and takes no new place.
  const bool reopened = c.channels.count(channel) == 1;
  // The zero channel is reserved for the connection's own frames, such as the handshake and
  // keep-alives. With a full table a new id is refused, but an id already in it can still be
  // opened again.
  if (is_zero_channel(channel) || (!reopened && c.channels.size() >= kMaxRelayChannels)) {
    return refuse_frame(c, channel);
  }
  auto inbound = std::make_shared<InboundQueue>(in.runtime.io.get_executor(), kChannelInboundCapacity);
  remove_channel(c, channel);  // a reopened id: the old session ends
  // Counted up before use, so the first session gets 1 and no number repeats within a connection.
  // The old entry must be gone before the new one is stored, or the removal would hit the new
  // session.
  const uint64_t generation = ++c.next_generation;
  c.channels[channel] = OpenChannel{inbound, generation};
  // The session is tied to the loop through two queues: it receives on inbound and answers through
  // the outgoing queue shared by the connection's channels.
  RelayChannel task{in.workspace, in.relay, in.state, in.private_key, channel, generation, inbound, c.outgoing};
  asio::co_spawn(in.runtime.io, run_relay_channel_task(in.runtime, std::move(task)), asio::detached);
}

// A frame from the relay; gives the end of the connection when it ends it.
template <class Socket>
std::optional<RelayEnd> handle_relay_frame(LiveConnection<Socket>& c, const LoopInputs& in, std::string& message,
                                           Clock::time_point& last_keep_alive) {
  // Without a full header neither type nor channel can be read, so this ends the whole connection;
  // the faults handled below cost at most the channel concerned.
  if (message.size() < kRelayFrameHeader) return error_end("Invalid relay frame");
  const uint8_t type = static_cast<uint8_t>(message[0]);
  const ChannelId channel = frame_channel(message);
  switch (type) {
    case kOpenFrame:
      open_channel(c, in, channel);
      break;
    case kCloseFrame:
      remove_channel(c, channel);
      break;
    case kDataFrame: {
      auto it = c.channels.find(channel);
      // Data can still be on its way when a channel has ended, so it is dropped without an answer.
      if (it == c.channels.end()) break;
      // A payload that is too large or does not fit in the queue ends this channel. Waiting for
      // room would hold up the other channels, and skipping a packet would leave a gap in the
      // session's stream.
      if (message.size() - kRelayFrameHeader > kMaxRelayDataPayload ||
          !it->second.inbound->try_push(message.substr(kRelayFrameHeader))) {
        remove_channel(c, channel);
      }
      break;
    }
    case kKeepAliveFrame:
      // Only this frame type renews the time; data from the relay does not count as a sign of
      // life.
      last_keep_alive = Clock::now();
      break;
    case kEndFrame:
      return clean_end();
    default:
      // If the channel is open, the close frame queued here also removes its table entry when the
      // loop comes to send it.
      refuse_frame(c, channel);
  }
  return std::nullopt;
}

// A close frame from a task whose table entry was replaced by a reopened id
// is stale: it must neither end the new channel nor reach the relay.
template <class Socket>
bool admit_outgoing_close(LiveConnection<Socket>& c, const OutgoingFrame& out) {
  if (out.frame.empty() || static_cast<uint8_t>(out.frame[0]) != kCloseFrame) return true;
  const ChannelId channel = frame_channel(out.frame);
  auto it = c.channels.find(channel);
  // The entry may already be gone, for example after its inbound queue overflowed; the relay still
  // gets the close.
  if (it == c.channels.end()) return true;
  // Example: an id opened with generation 4 is opened again with 5. A late close from session 4
  // does not match the table and is dropped, while one from session 5 passes and frees the place.
  if (out.generation && *out.generation != it->second.generation) return false;
  it->second.inbound->close();
  c.channels.erase(it);
  return true;
}

template <class Socket>
asio::awaitable<RelayEnd> run_frame_loop(std::shared_ptr<LiveConnection<Socket>> c, const LoopInputs& in) {
  // Once the handshake is over, frames are written only from this coroutine, one after another,
  // because a Beast stream allows a single write at a time. Starting last_keep_alive at the
  // current time gives the relay a full silence period before its first keep-alive is due.
  const RelayTimings& timings = in.runtime.timings;
  auto last_keep_alive = Clock::now();
  asio::co_spawn(in.runtime.io, pump_relay_messages(c), asio::detached);
  asio::co_spawn(in.runtime.io, pump_outgoing_frames(c), asio::detached);
  asio::co_spawn(in.runtime.io, pump_keep_alive_ticks(c, timings.keep_alive), asio::detached);
  const std::string keep_alive_frame = build_relay_frame(kKeepAliveFrame, kZeroChannelId, "");
  for (;;) {
    auto event = co_await c->events.async_pop(use_awaitable);
    if (!event) co_return error_end("Cloud relay closed");
    switch (event->kind) {
      case LoopEvent::kOutgoing:
        if (!admit_outgoing_close(*c, event->outgoing)) break;
        if (auto end = co_await send_in_loop(c->ws, event->outgoing.frame)) co_return std::move(*end);
        break;
      case LoopEvent::kReadFailed:
        // A proper WebSocket close is a normal end; a connection that simply breaks off is
        // reported as an error.
        if (event->error == websocket::error::closed) co_return clean_end();
        if (is_end_of_stream(event->error)) co_return error_end("Cloud relay closed");
        co_return error_end(event->error.message());
      case LoopEvent::kMessage:
        // Pings are answered by the WebSocket itself; text is ignored.
        if (!event->binary) break;
        if (auto end = handle_relay_frame(*c, in, event->message, last_keep_alive)) co_return std::move(*end);
        break;
      case LoopEvent::kTick: {
        // Silence is noticed only on a tick. With ticks every 20 s and a limit of 60 s, a relay
        // last heard at second 1 passes the tick at 60, with 59 s gone, and fails at 80.
        if (Clock::now() - last_keep_alive > timings.silence) co_return error_end("Cloud relay stopped responding");
        // The settings are looked up again on each tick, so a relay that was removed, or given
        // another origin or token, ends this connection without a restart. That end is clean,
        // while a failed lookup is an error.
        auto current = find_local_bridge(*in.state, in.workspace.id);
        if (!current.ok()) co_return error_end(current.error());
        const auto& now_relay = current.value().relay;
        if (!now_relay || now_relay->api_origin != in.relay.api_origin ||
            now_relay->runtime_token != in.relay.runtime_token) {
          co_return clean_end();
        }
        if (auto end = co_await send_in_loop(c->ws, keep_alive_frame)) co_return std::move(*end);
        break;
      }
    }
  }
}

template <class Socket>
asio::awaitable<RelayEnd> run_over(RelayRuntime& runtime, const RelayAddress& address, const std::string& authorization,
                                   const LoopInputs& in, const RelayIdentity& identity, const Json& ticket_generation) {
  auto c = std::make_shared<LiveConnection<Socket>>(runtime.io, address.tls ? relay_tls_context() : nullptr);
  // Set up before the first network step, so a failure at any point of the handshake also closes
  // the socket and the queues.
  ShutDownOnExit<Socket> teardown{c};
  const auto deadline = Clock::now() + runtime.timings.connect;
  if (auto failed = co_await open_relay_socket(runtime.io, c->ws, address, authorization, deadline)) {
    co_return error_end(*failed);
  }

  // Before the acceptance every control message is out of place.
  auto control_seen = std::make_shared<bool>(false);
  c->ws.control_callback([control_seen, &ws = c->ws](websocket::frame_type kind, beast::string_view) {
    // A close is left to the pending read, which reports it as an error. For a ping or pong the
    // read has to be cancelled, or it would go on waiting for a message.
    if (kind == websocket::frame_type::close) return;
    *control_seen = true;
    beast::get_lowest_layer(ws).cancel();
  });
  const std::string host_id = identity.identity.value("host_id", "");
  const std::string hello =
      build_relay_frame(kHostHelloFrame, kZeroChannelId, build_host_hello_payload(identity.identity, ticket_generation));
  if (auto failed = co_await send_frame(c->ws, hello)) co_return error_end(*failed);
  auto challenge = co_await read_relay_control_frame(c->ws, kRelayChallengeFrame, runtime.timings.handshake, *control_seen);
  if (!challenge.ok()) co_return error_end(challenge.error());
  // The proof answers this particular challenge with the private key, so it cannot be prepared
  // before the relay has replied to the hello.
  auto proof = build_host_proof_payload(identity.private_key, host_id, challenge.value());
  if (!proof.ok()) co_return error_end(proof.error());
  const std::string proof_frame = build_relay_frame(kProofFrame, kZeroChannelId, proof.value());
  if (auto failed = co_await send_frame(c->ws, proof_frame)) co_return error_end(*failed);
  auto accepted = co_await read_relay_control_frame(c->ws, kAcceptedFrame, runtime.timings.handshake, *control_seen);
  if (!accepted.ok()) co_return error_end(accepted.error());
  // From here on pings are normal traffic; with the callback still in place, the first one would
  // cancel the frame loop's read.
  c->ws.control_callback();

  // Started only once the relay has accepted the host, and kept in the connection so that
  // shut_down can stop it.
  c->poller = std::make_shared<RegistryPoller>(runtime.io);
  asio::co_spawn(runtime.io, run_relay_registry_poller(runtime, c->poller, in.workspace, in.state), asio::detached);
  co_return co_await run_frame_loop(c, in);
}

}  // namespace

// Unencrypted ws is limited to the local machine and needs an explicit port. The colon in the
// prefix keeps out longer names that merely begin with localhost; an authority with an '@' is
// refused later by parse_relay_address.
bool is_allowed_relay_url(std::string_view url) {
  return url.rfind("wss://", 0) == 0 || url.rfind("ws://127.0.0.1:", 0) == 0 || url.rfind("ws://localhost:", 0) == 0;
}

// Allows a tab and the printable ASCII range from 0x20 to 0x7e. Line breaks are refused because
// they would end the header and start another one in the upgrade request.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Runs one connection from identity and ticket to its end. The parameters are taken by value so
// that they live in the coroutine's frame, where LoopInputs refers to them. The whole API answer
// is checked before the relay is contacted.
asio::awaitable<RelayEnd> run_relay_connection(RelayRuntime& runtime, Workspace workspace, Config relay,
                                               std::shared_ptr<CloudBridgeState> state) {
  auto identity = load_relay_identity(state->bridge_dir, workspace);
  if (!identity.ok()) co_return error_end(identity.error());
  auto ticket = co_await request_host_ticket_task(runtime, relay, workspace.id);
  if (!ticket.ok()) co_return error_end(ticket.error());
  const Json& answer = ticket.value();

  const Json* relay_url = json_member(answer, "relay_url");
  if (!relay_url || !relay_url->is_string()) co_return error_end("Missing cloud relay address");
  const std::string& url = relay_url->get_ref<const std::string&>();
  // Checked before the ticket is used, because the ticket will be sent to this address.
  if (!is_allowed_relay_url(url)) co_return error_end("Cloud relay requires WSS");
  const Json* host_id = json_member(answer, "host_id");
  // The ticket must be for the host id of the local identity; a missing id counts as a mismatch.
  if (!host_id || *host_id != identity.value().identity["host_id"]) co_return error_end("Cloud runtime public key changed");

  auto address = parse_relay_address(url);
  if (!address.ok()) co_return error_end(address.error());
  const Json* ticket_text = json_member(answer, "ticket");
  if (!ticket_text || !ticket_text->is_string()) co_return error_end("Missing host ticket");
  const std::string authorization = "Bearer " + ticket_text->get<std::string>();
  if (!is_valid_header_value(authorization)) co_return error_end("Invalid host ticket");
  const Json* generation = json_member(answer, "ticket_generation");
  // A missing generation is passed on to the hello as JSON null and is not an error.
  const Json ticket_generation = generation ? *generation : Json();

  const LoopInputs in{runtime, workspace, relay, state, identity.value().private_key};
  // The socket type is fixed at compile time, so the choice between TLS and plain is made once
  // here and the rest of the code is shared as templates.
  if (address.value().tls) {
    co_return co_await run_over<TlsSocket>(runtime, address.value(), authorization, in, identity.value(), ticket_generation);
  }
  co_return co_await run_over<PlainSocket>(runtime, address.value(), authorization, in, identity.value(), ticket_generation);
}

}  // namespace qm::cloud_bridge
