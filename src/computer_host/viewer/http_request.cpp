/*
 * Reads one HTTP request from a descriptor under fixed size limits and decides which route it asks
 * for. The head is read first, the route is judged from the head alone, and the body is then read
 * through the same ViewerByteReader, because reading header lines may already have buffered the
 * body's first bytes. Routing does not look at the bearer token; that is extracted separately.
 */
#include "computer_host/viewer/http_request.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace qm::computer {

namespace {

// A decimal number of digits only (no sign, no blanks), or nullopt past `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  // Twenty digits are enough for the largest uint64_t; leading zeros count towards the length.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value can neither overflow nor pass `max`. With max 65535
    // and value 6553, digit 5 gives 65530 / 10 = 6553 and passes, while digit 6 gives 6552 and is
    // refused. `max` must be at least 9, or max - digit would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Throws away whatever is buffered, so it may be called only once start_ has reached end_. The end
// of the stream is a success with end_ at 0.
bool ViewerByteReader::fill() {
  start_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

bool ViewerByteReader::read_line(size_t limit, std::string* line) {
  line->clear();
  while (line->size() < limit) {
    if (start_ == end_) {
      if (!fill()) return false;
      if (end_ == 0) return true;
    }
    // Takes no more than the limit still allows; the rest stays buffered for the next call.
    const size_t want = std::min(end_ - start_, limit - line->size());
    const char* begin = buffer_ + start_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', want));
    const size_t take = lf ? static_cast<size_t>(lf - begin) + 1 : want;
    line->append(begin, take);
    start_ += take;
    if (lf) return true;
  }
  return true;
}

bool ViewerByteReader::read_exact(size_t count, std::string* out) {
  // Uses up the buffered bytes first, then reads straight into `out`, asking for no more than is
  // still needed.
  out->clear();
  out->reserve(count);
  const size_t buffered = std::min(end_ - start_, count);
  out->append(buffer_ + start_, buffered);
  start_ += buffered;
  while (out->size() < count) {
    const size_t old = out->size();
    // Grown to full size so read() has room to write, then cut back to what arrived. The retry
    // path must also cut back, since the size of `out` is the progress counter.
    out->resize(count);
    ssize_t n = ::read(fd_, out->data() + old, count - old);
    if (n < 0 && errno == EINTR) {
      out->resize(old);
      continue;
    }
    if (n <= 0) return false;
    out->resize(old + static_cast<size_t>(n));
  }
  return true;
}

const std::string* ViewerRequestHead::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

std::variant<ViewerRequestHead, std::string> read_viewer_request_head(ViewerByteReader& reader) {
  ViewerRequestHead head;
  // The extra byte tells a full line from an oversized one: 4,096 bytes pass, and a 4,097th shows
  // the line is too long.
  if (!reader.read_line(kMaxViewerRequestLine + 1, &head.request_line)) return std::string("HTTP read failed");
  if (head.request_line.size() > kMaxViewerRequestLine) return std::string("HTTP request line too large");
  size_t used = 0;
  std::string line;
  for (;;) {
    // `used` never exceeds the maximum here, so the subtraction cannot wrap. With 16,380 bytes
    // used the limit is 5, and reading all 5 makes 16,385, which is refused.
    if (!reader.read_line(kMaxViewerHeaderBytes - used + 1, &line)) return std::string("HTTP read failed");
    used += line.size();
    if (used > kMaxViewerHeaderBytes) return std::string("HTTP headers too large");
    // Only CRLF ends the block. A bare line feed falls through to the colon test and fails, and an
    // empty string means the stream ended early.
    if (line == "\r\n") return head;
    if (line.empty()) return std::string("Incomplete HTTP headers");
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string("Invalid HTTP header");
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    std::string value(trim_ascii(std::string_view(line).substr(colon + 1)));
    // emplace does not overwrite, so a repeated name is detected here. Names are already
    // lower-cased, so "Host" and "host" collide.
    if (!head.headers.emplace(std::move(name), std::move(value)).second) {
      return std::string("Duplicate HTTP header");
    }
  }
}

ViewerRoute route_viewer_request(const ViewerRequestHead& head) {
  const std::string* host_header = head.header("host");
  const std::string host = host_header ? *host_header : std::string();
  const size_t colon = host.find(':');
  bool host_ok = colon != std::string::npos;
  if (host_ok) {
    const std::string name = host.substr(0, colon);
    // The port is mandatory: "localhost:8080" passes, while "localhost" and "localhost:0" do not.
    auto port = parse_decimal(std::string_view(host).substr(colon + 1), 65535);
    host_ok = (name == "127.0.0.1" || name == "localhost") && port && *port >= 1;
  }
  if (!host_ok || head.header("transfer-encoding")) return ViewerRoute::kBadRequest;
  // A request without Origin passes. One that has it must match the Host text exactly, so an
  // origin on localhost is forbidden when Host says 127.0.0.1.
  if (const std::string* origin = head.header("origin"); origin && *origin != "http://" + host) {
    return ViewerRoute::kForbidden;
  }
  const auto words = split_ascii_whitespace(head.request_line);
  const std::string_view line(head.request_line);
  // The prefix test rejects leading blanks that splitting would hide. The path must match exactly,
  // so "/?a=1" is not the page.
  if (line.starts_with("GET ") && words.size() >= 2 && words[1] == "/") return ViewerRoute::kPage;
  if (line.starts_with("POST ") && words.size() >= 2 && words[1] == "/command") return ViewerRoute::kCommand;
  return ViewerRoute::kNotFound;
}

std::variant<std::string, std::string> read_viewer_request_body(ViewerByteReader& reader,
                                                                const ViewerRequestHead& head) {
  // Both alternatives are strings, so only the index tells them apart: 0 is the body, 1 the reason
  // for closing.
  auto silent = [](const char* why) { return std::variant<std::string, std::string>(std::in_place_index<1>, why); };
  const std::string* length_header = head.header("content-length");
  // An absent, malformed or oversized length all become nullopt and share one reason. A length of
  // 0 is valid and gives an empty body.
  auto length = length_header ? parse_decimal(*length_header, kMaxViewerBody) : std::nullopt;
  if (!length) return silent("Invalid content length");
  std::string body;
  if (!reader.read_exact(static_cast<size_t>(*length), &body)) return silent("Incomplete HTTP body");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(body));
}

std::string viewer_bearer_token(const ViewerRequestHead& head) {
  const std::string* value = head.header("authorization");
  // The scheme is matched with this exact case and a single space; the 7 below is the length of
  // "Bearer ".
  if (!value || !value->starts_with("Bearer ")) return {};
  return value->substr(7);
}

}  // namespace qm::computer
