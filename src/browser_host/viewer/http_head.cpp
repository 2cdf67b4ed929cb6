/*
 * Reads the head of an HTTP/1.1 request from a socket and reduces it to the fields the viewer
 * endpoint needs. The reader collects bytes up to the blank line within a size cap and a deadline,
 * and the parser expects exactly that stretch, terminator included. Bytes received beyond
 * `header_size` stay in the buffer, as they already belong to the body.
 */
#include "browser_host/viewer/http_head.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>

#include "base/json.h"
#include "base/socket_io.h"

namespace qm::browser {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Digits only, at most kMaxViewerBodyBytes.
std::optional<uint64_t> parse_content_length(std::string_view text) {
  // Eight digits give at most 99999999, so the sum below cannot overflow. Empty text is refused
  // here because the loop would turn it into 0.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > kMaxViewerBodyBytes) return std::nullopt;
  return value;
}

}  // namespace

// kBad means the deadline passed or the cap filled without a blank line; kGone means the timeout
// could not be set, the peer closed or the read failed. `header_size` is set only with kComplete.
ViewerHeaderRead read_viewer_header(int fd, Clock::time_point deadline, std::string& buffer, size_t& header_size) {
  buffer.clear();
  size_t searched = 0;
  char chunk[4096];
  for (;;) {
    const size_t end = buffer.find(kHeaderEnd, searched);
    if (end != std::string::npos) {
      header_size = end + kHeaderEnd.size();
      return ViewerHeaderRead::kComplete;
    }
    // The terminator may straddle two reads, so the last three bytes are searched again: after 100
    // bytes ending in "\r\n\r" the search resumes at 97, and a following "\n" gives a header size
    // of 101.
    searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Tested after the search, so a head that exactly fills the cap still passes. It also keeps
    // `room` above zero, since a zero-length read would look like a closed peer.
    if (left.count() <= 0 || buffer.size() >= kMaxViewerHeaderBytes) return ViewerHeaderRead::kBad;
    // Set anew each round to the time left, so a client sending byte by byte cannot stretch the
    // deadline.
    if (set_socket_timeout(fd, SO_RCVTIMEO, left)) return ViewerHeaderRead::kGone;
    const size_t room = std::min(sizeof chunk, kMaxViewerHeaderBytes - buffer.size());
    const ssize_t n = ::recv(fd, chunk, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the deadline decides
    if (n <= 0) return ViewerHeaderRead::kGone;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<ViewerRequestHead> parse_viewer_request_head(std::string_view header) {
  if (header.size() > kMaxViewerHeaderBytes || !header.ends_with(kHeaderEnd)) return std::nullopt;
  if (to_valid_utf8(header) != header) return std::nullopt;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxViewerHeaderBytes));
  parser.body_limit(kMaxViewerBodyBytes);
  parser.eager(false);
  boost::beast::error_code error;
  size_t used = 0;
  while (used < header.size() && !parser.is_header_done()) {
    const size_t n = parser.put(boost::asio::buffer(header.data() + used, header.size() - used), error);
    // Consuming nothing without an error would otherwise loop for ever.
    if (error || n == 0) return std::nullopt;
    used += n;
  }
  if (!parser.is_header_done() || used != header.size()) return std::nullopt;
  const auto& message = parser.get();
  // The parser encodes the version as major times ten plus minor, so HTTP/1.0 gives 10 and is
  // refused.
  if (message.version() != 11) return std::nullopt;

  ViewerRequestHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  // A length of 0 is valid, so the value cannot show whether the field came; a repeated field is
  // refused even when both agree.
  bool seen_length = false;
  for (const auto& field : message) {
    const auto name = field.name_string();
    const std::string_view value(field.value().data(), field.value().size());
    if (boost::beast::iequals(name, "authorization")) {
      if (head.authorization) return std::nullopt;
      head.authorization = std::string(value);
    } else if (boost::beast::iequals(name, "content-length")) {
      auto length = parse_content_length(value);
      if (seen_length || !length) return std::nullopt;
      seen_length = true;
      head.content_length = *length;
    } else if (boost::beast::iequals(name, "origin") || boost::beast::iequals(name, "transfer-encoding")) {
      // Pages of browsers must not reach this endpoint; chunked bodies are not read.
      return std::nullopt;
    }
  }
  return head;
}

// The scheme must match in case and spacing; 7 is the length of "Bearer " and the rest is returned
// unchanged.
std::optional<std::string> viewer_bearer_token(const ViewerRequestHead& head) {
  if (!head.authorization || !head.authorization->starts_with("Bearer ")) return std::nullopt;
  return head.authorization->substr(7);
}

}  // namespace qm::browser
