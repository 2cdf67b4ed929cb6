/*
 * Carries out blocking HTTPS requests, with a fresh connection for each hop. data() and download()
 * give transfer() a sink; it parses the URL, opens an Exchange, sends the request, reads the
 * header, and then either follows a redirect or streams the body into the sink. An Exchange must
 * be used in the order open, send, read_header, read_body, since these share one stream, buffer
 * and parser. Transport failures come back as PlatformError values, while an HTTP error status is
 * an ordinary answer. Passing the body limit is no failure either, only marked by over_limit.
 */
#include "platform/url_session.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>

namespace qm::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kReadPiece = 1024 * 1024;
// A longer header makes the parser fail, which read_error() reports as a bad server response.
constexpr uint32_t kHeaderLimit = 64 * 1024;

PlatformError url_error(long code) { return {kUrlErrorDomain, code}; }
PlatformError posix_error(int number) { return {kPosixErrorDomain, number}; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The parts of an https URL a request needs.
struct Target {
  std::string host;  // without brackets
  std::string port = "443";
  std::string path = "/";  // path and query
  bool bracketed = false;

  std::string origin() const {
    std::string out = "https://" + (bracketed ? "[" + host + "]" : host);
    if (port != "443") out += ":" + port;
    return out;
  }
  std::string host_field() const {
    std::string out = bracketed ? "[" + host + "]" : host;
    if (port != "443") out += ":" + port;
    return out;
  }
};

// Splits the URL by hand. After the scheme, a:0443/x?y#z gives host a, port 443 and path /x?y; the
// fragment is dropped because it is not sent to a server.
std::variant<Target, PlatformError> parse_target(std::string_view url) {
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return url_error(kUrlErrorBadUrl);
  const std::string scheme = lower(url.substr(0, separator));
  if (scheme == "http") return url_error(kUrlErrorSecureConnectionRequired);
  if (scheme != "https") return url_error(kUrlErrorUnsupportedUrl);
  for (unsigned char c : url) {
    // Spaces and control characters would break the request line or the Host field that these
    // parts are copied into.
    if (c <= 0x20 || c == 0x7f) return url_error(kUrlErrorBadUrl);
  }
  std::string_view rest = url.substr(separator + 3);
  const size_t end_of_authority = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end_of_authority);
  Target target;
  if (end_of_authority != std::string_view::npos) {
    std::string_view path = rest.substr(end_of_authority);
    path = path.substr(0, path.find('#'));
    // A query straight after the authority still needs a leading slash: ?q=1 becomes /?q=1, and a
    // bare fragment becomes a single slash.
    target.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  }
  if (authority.find('@') != std::string_view::npos) return url_error(kUrlErrorBadUrl);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return url_error(kUrlErrorBadUrl);
    target.host = std::string(authority.substr(1, close - 1));
    target.bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error(kUrlErrorBadUrl);
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (target.host.empty()) return url_error(kUrlErrorBadUrl);
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return url_error(kUrlErrorBadUrl);
    }
    const unsigned long value = std::stoul(std::string(port));
    if (value < 1 || value > 65535) return url_error(kUrlErrorBadUrl);
    // Writing the number anew drops leading zeros, so 0443 compares equal to the default port and
    // is left out of the origin and the Host field.
    target.port = std::to_string(value);
  }
  return target;
}

// A Location value made absolute against the URL it came from.
std::string resolve_location(const Target& base, std::string_view location) {
  const size_t scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && location.substr(0, scheme_end).find('/') == std::string_view::npos) {
    return std::string(location);
  }
  if (location.substr(0, 2) == "//") return "https:" + std::string(location);
  if (!location.empty() && location.front() == '/') return base.origin() + std::string(location);
  std::string directory = base.path.substr(0, base.path.find('?'));
  // A relative value replaces what follows the last slash: from /a/b?x=1, the value c gives /a/c.
  directory = directory.substr(0, directory.rfind('/') + 1);
  // A value that is only a query keeps the whole path: from /a/b?x=1, the value ?y=2 gives
  // /a/b?y=2.
  if (!location.empty() && location.front() == '?') directory = base.path.substr(0, base.path.find('?'));
  return base.origin() + directory + std::string(location);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Sink = std::function<std::optional<PlatformError>(const char*, size_t)>;

// What the last hop yields. size counts the bytes the sink accepted, so it stays 0 when the
// announced length alone is over the limit.
struct Outcome {
  HttpResponse response;
  uint64_t size = 0;
  bool over_limit = false;
};

// One connection: resolve, connect, TLS, one request and its answer, each
// step waiting at most the request's timeout.
class Exchange {
 public:
  Exchange(const Target& target, std::chrono::milliseconds timeout) : target_(target), timeout_(timeout) {
    // The trust store is shared with the stream's connection; the verify
    // mode is copied into it when it is made, so it is set on the stream.
    tls_.set_default_verify_paths();
    stream_.set_verify_mode(net::ssl::verify_peer);
  }

  std::optional<PlatformError> open() {
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
    beast::error_code not_an_address;
    // A host that parses as an address skips the resolver and is later matched against the
    // certificate's IP entries instead of its names.
    const auto address = net::ip::make_address(target_.host, not_an_address);
    const bool ip_literal = !not_an_address;
    if (ip_literal) {
      const auto port = static_cast<unsigned short>(std::stoi(target_.port));
      endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, port), target_.host, target_.port);
    } else {
      tcp::resolver resolver(io_);
      endpoints = resolver.resolve(target_.host, target_.port, ec);
      if (ec) return url_error(kUrlErrorCannotFindHost);
    }
    auto& layer = beast::get_lowest_layer(stream_);
    layer.expires_after(timeout_);
    // The endpoints are tried in turn until one accepts, all under the one expiry armed above.
    ec = run([&](auto done) { layer.async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); }); });
    if (ec) return url_error(ec == beast::error::timeout ? kUrlErrorTimedOut : kUrlErrorCannotConnectToHost);

    // The expected name or address must be set before the handshake, since OpenSSL compares it
    // with the certificate while it verifies the chain.
    SSL* ssl = stream_.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ip_literal) {
      // An address names itself: no server name indication, the address
      // must be in the certificate.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str()) != 1) return url_error(kUrlErrorSecureConnectionFailed);
    } else if (!SSL_set_tlsext_host_name(ssl, target_.host.c_str()) || SSL_set1_host(ssl, target_.host.c_str()) != 1) {
      return url_error(kUrlErrorSecureConnectionFailed);
    }
    // An expiry is a fixed moment, so it is armed again before each step; otherwise the handshake
    // would get only what connecting left over.
    layer.expires_after(timeout_);
    ec = run([&](auto done) { stream_.async_handshake(net::ssl::stream_base::client, done); });
    if (ec) {
      if (ec == beast::error::timeout) return url_error(kUrlErrorTimedOut);
      // The verify result tells a rejected certificate from other handshake failures, such as
      // having no protocol version in common.
      return url_error(SSL_get_verify_result(ssl) != X509_V_OK ? kUrlErrorServerCertificateUntrusted
                                                               : kUrlErrorSecureConnectionFailed);
    }
    return std::nullopt;
  }

  std::optional<PlatformError> send(const UrlRequest& request) {
    http::request<http::empty_body> message;
    message.method_string(request.method);
    message.target(target_.path);
    message.version(11);
    message.set(http::field::host, target_.host_field());
    // set() replaces by name: a header given twice keeps its last value, and a caller's Host takes
    // the place of the one above.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    auto ec = run([&](auto done) { http::async_write(stream_, message, [done](beast::error_code e, size_t) { done(e); }); });
    if (ec) return url_error(ec == beast::error::timeout ? kUrlErrorTimedOut : kUrlErrorNetworkConnectionLost);
    return std::nullopt;
  }

  // Reads to the end of the header only. Body bytes that came in the same read stay in buffer_ for
  // read_body().
  std::optional<PlatformError> read_header(HttpResponse* response) {
    parser_.header_limit(kHeaderLimit);
    // The caller's limit is applied piece by piece (and this Beast treats
    // "no limit" as a limit of nothing).
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    auto ec = run([&](auto done) { http::async_read_header(stream_, buffer_, parser_, [done](beast::error_code e, size_t) { done(e); }); });
    if (ec) return read_error(ec);
    const auto& header = parser_.get();
    response->status = static_cast<int>(header.result_int());
    // Repeated fields stay separate entries, each with the server's spelling of the name.
    for (const auto& field : header) response->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return std::nullopt;
  }

  // Needs a finished read_header(), since it looks into the parsed header.
  std::optional<std::string> location() const {
    auto it = parser_.get().find(http::field::location);
    if (it == parser_.get().end()) return std::nullopt;
    return std::string(it->value());
  }

  // Hands the body to `sink` piece by piece; stops as soon as more than
  // `limit` bytes are announced or have arrived.
  std::optional<PlatformError> read_body(uint64_t limit, const Sink& sink, Outcome* outcome) {
    // An announced length over the limit ends the call before the sink sees a byte; a length equal
    // to the limit is accepted.
    if (auto length = parser_.content_length(); length && *length > limit) {
      outcome->over_limit = true;
      return std::nullopt;
    }
    std::vector<char> piece(kReadPiece);
    // With a plain length it is enough to count bytes. Chunked bodies and bodies ended by a close
    // need the parser to find their end.
    if (!parser_.is_done() && parser_.content_length() && !parser_.chunked()) return read_sized_body(piece, sink, outcome);
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = piece.data();
      body.size = piece.size();
      // Armed anew on each turn, so a long body may take any total time while its parts keep
      // arriving.
      beast::get_lowest_layer(stream_).expires_after(timeout_);
      auto ec = run([&](auto done) { http::async_read_some(stream_, buffer_, parser_, [done](beast::error_code e, size_t) { done(e); }); });
      // need_buffer only says that piece is full; once it is emptied below, the next turn offers
      // it again.
      if (ec == http::error::need_buffer) ec = {};
      // A server that ends a body of unknown length by closing without
      // the TLS farewell has still ended it.
      if (ec == net::ssl::error::stream_truncated && !parser_.chunked() && !parser_.content_length()) {
        beast::error_code eof;
        // When put_eof succeeds, ec is cleared and the parser is done, so bytes already in piece
        // still reach the sink before the loop ends.
        parser_.put_eof(eof);
        ec = eof;
      }
      // The parser lowers body.size to the space left unused: with 1048576 offered and 1048000
      // left, 576 bytes arrived.
      const size_t got = piece.size() - parser_.get().body().size;
      if (got > 0) {
        // size never passes limit, so this cannot wrap. With limit 10, size 8 and 5 bytes in hand,
        // room is 2: the sink gets two bytes and size becomes 10. Exactly filling the room is not
        // over the limit.
        const uint64_t room = limit - outcome->size;
        if (got > room) {
          if (auto failure = sink(piece.data(), static_cast<size_t>(room))) return failure;
          outcome->size = limit;
          outcome->over_limit = true;
          return std::nullopt;
        }
        if (auto failure = sink(piece.data(), got)) return failure;
        outcome->size += got;
      }
      // Looked at only now, so that bytes which arrived together with the error are delivered
      // first.
      if (ec) return read_error(ec);
    }
    return std::nullopt;
  }

 private:
  // A body of known length, within the limit: read straight from the stream
  // a whole piece at a time, past the parser (a piece per TLS record would
  // cost an operation each).
  std::optional<PlatformError> read_sized_body(std::vector<char>& piece, const Sink& sink, Outcome* outcome) {
    uint64_t remaining = *parser_.content_length();
    const auto early = buffer_.data();  // what came with the header
    // The buffer may hold more than this body, so no more than the announced length is taken.
    // Nothing reads buffer_ afterwards, so the bytes need not be consumed.
    const size_t early_size = static_cast<size_t>(std::min<uint64_t>(early.size(), remaining));
    if (early_size > 0) {
      if (auto failure = sink(static_cast<const char*>(early.data()), early_size)) return failure;
      outcome->size += early_size;
      remaining -= early_size;
    }
    while (remaining > 0) {
      // With 2500000 bytes left, the reads ask for 1048576, 1048576 and then 402848.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, piece.size()));
      size_t got = 0;
      beast::get_lowest_layer(stream_).expires_after(timeout_);
      auto ec = run([&](auto done) {
        // got is captured by reference, which holds because run() does not return before this
        // handler has been called.
        net::async_read(stream_, net::buffer(piece.data(), want), [&got, done](beast::error_code e, size_t n) {
          got = n;
          done(e);
        });
      });
      if (got > 0) {
        if (auto failure = sink(piece.data(), got)) return failure;
        outcome->size += got;
        remaining -= got;
      }
      // An error no longer matters once the last announced byte is in.
      if (ec && remaining > 0) return read_error(ec);
    }
    return std::nullopt;
  }

  // Runs one asynchronous operation to its end on this thread.
  template <typename Start>
  beast::error_code run(Start start) {
    beast::error_code result;
    start([&result](beast::error_code ec) { result = ec; });
    // An io_context that ran out of work stays stopped. Without restart(), each step after the
    // first would return at once with an empty error code and look like a success.
    io_.restart();
    io_.run();
    return result;
  }

  // Sorts read failures into three: a timeout, a connection that ended early, and the rest, such
  // as a malformed or oversized header, as a bad answer.
  PlatformError read_error(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return url_error(kUrlErrorTimedOut);
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == http::error::partial_message || ec == net::ssl::error::stream_truncated ||
        ec == net::error::broken_pipe) {
      return url_error(kUrlErrorNetworkConnectionLost);
    }
    return url_error(kUrlErrorBadServerResponse);
  }

  Target target_;
  std::chrono::milliseconds timeout_;
  // Declared before stream_, which is built on io_ and tls_ and has to be destroyed before them.
  net::io_context io_;
  net::ssl::context tls_{net::ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream_{io_, tls_};
  beast::flat_buffer buffer_;
  // A parser holds one message, so an Exchange serves a single answer.
  http::response_parser<http::buffer_body> parser_;
};

// url follows the redirects while hop keeps the method and headers to send. Each turn makes its
// own Exchange, so leaving the turn drops the old connection along with any unread redirect body.
std::variant<Outcome, PlatformError> transfer(const UrlRequest& request, uint64_t limit, const Sink& sink) {
  std::string url = request.url;
  UrlRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    auto parsed = parse_target(url);
    if (auto* error = std::get_if<PlatformError>(&parsed)) return *error;
    const Target& target = std::get<Target>(parsed);
    Exchange exchange(target, request.timeout);
    if (auto error = exchange.open()) return *error;
    if (auto error = exchange.send(hop)) return *error;
    Outcome outcome;
    if (auto error = exchange.read_header(&outcome.response)) return *error;
    outcome.response.url = url;
    if (is_redirect(outcome.response.status)) {
      // A redirect status without a Location is returned as an ordinary answer, body included.
      if (auto location = exchange.location()) {
        // redirects counts those already followed: at 0 to 15 the next one is taken, and the
        // seventeenth redirect answer fails.
        if (redirects == UrlSession::kMaxRedirects) return url_error(kUrlErrorTooManyRedirects);
        url = resolve_location(target, *location);
        // Only 303 changes the method, and it stays GET for later hops; the other redirect codes
        // repeat the method in use.
        if (outcome.response.status == 303) hop.method = "GET";
        continue;
      }
    }
    if (auto error = exchange.read_body(limit, sink, &outcome)) return *error;
    return outcome;
  }
}

}  // namespace

std::variant<DataTransfer, PlatformError> UrlSession::data(const UrlRequest& request, uint64_t body_limit) const {
  DataTransfer result;
  // This sink never fails; it captures result by reference, which is valid because transfer()
  // finishes before returning.
  auto outcome = transfer(request, body_limit, [&result](const char* data, size_t size) -> std::optional<PlatformError> {
    result.body.append(data, size);
    return std::nullopt;
  });
  if (auto* error = std::get_if<PlatformError>(&outcome)) return *error;
  auto& done = std::get<Outcome>(outcome);
  result.response = std::move(done.response);
  result.over_limit = done.over_limit;
  return result;
}

std::variant<FileTransfer, PlatformError> UrlSession::download(const UrlRequest& request, const std::string& destination,
                                                               uint64_t body_limit) const {
  // Created before any network work, so an unusable destination costs no request. O_EXCL fails if
  // the name exists, so an earlier file is neither overwritten nor removed below.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return posix_error(errno);
  auto outcome = transfer(request, body_limit, [fd](const char* data, size_t size) -> std::optional<PlatformError> {
    // write() may take fewer bytes than it was given, so the loop goes on with the rest.
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return posix_error(errno);
      data += n;
      size -= static_cast<size_t>(n);
    }
    return std::nullopt;
  });
  // Closed before the outcome is examined, so each path below is free of the descriptor; errno is
  // saved because unlink() may change it.
  const int closed = ::close(fd);
  const int close_error = errno;
  if (auto* error = std::get_if<PlatformError>(&outcome)) {
    ::unlink(destination.c_str());
    return *error;
  }
  // On Linux the descriptor is released even when close() reports EINTR, so that case is not
  // counted as a failed write.
  if (closed != 0 && close_error != EINTR) {
    ::unlink(destination.c_str());
    return posix_error(close_error);
  }
  auto& done = std::get<Outcome>(outcome);
  return FileTransfer{std::move(done.response), done.size, done.over_limit};
}

}  // namespace qm::platform
