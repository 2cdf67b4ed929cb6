// The viewer's HTTP/1.1 request reader: one request per connection, read
// through an 8 KiB buffer with hard limits on the request line, the header
// block and the body. Anything malformed or oversized is a "silent" failure:
// the connection is closed without an answer.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace qm::computer {

inline constexpr size_t kViewerReadBuffer = 8192;
inline constexpr size_t kMaxViewerRequestLine = 4096;
inline constexpr size_t kMaxViewerHeaderBytes = 16384;
inline constexpr size_t kMaxViewerBody = 1048576;

// Buffered reads from a socket; interrupted reads are retried.
class ViewerByteReader {
 public:
  explicit ViewerByteReader(int fd) : fd_(fd) {}
  // Bytes up to and including the first line feed, at most `limit` of them;
  // fewer at the end of the stream (empty: nothing left). False on a read error.
  bool read_line(size_t limit, std::string* line);
  // Exactly `count` bytes; false on an error or an early end of the stream.
  bool read_exact(size_t count, std::string* out);

 private:
  bool fill();  // false on an error; leaves the buffer empty at the end of the stream
  int fd_;
  char buffer_[kViewerReadBuffer];
  size_t start_ = 0;
  size_t end_ = 0;
};

struct ViewerRequestHead {
  std::string request_line;                    // as read, line end included
  std::map<std::string, std::string> headers;  // lower-cased name to trimmed value
  const std::string* header(const std::string& name) const;
};

// The request line and the header block, or the reason the connection is
// closed silently ("HTTP request line too large", "HTTP headers too large",
// "Incomplete HTTP headers", "Invalid HTTP header", "Duplicate HTTP header").
std::variant<ViewerRequestHead, std::string> read_viewer_request_head(ViewerByteReader& reader);

// What the Host, Origin and route rules make of a request head.
enum class ViewerRoute { kPage, kCommand, kBadRequest, kForbidden, kNotFound };
ViewerRoute route_viewer_request(const ViewerRequestHead& head);

// The body announced by "content-length" (required, at most 1 MiB), or the
// silent reason.
std::variant<std::string, std::string> read_viewer_request_body(ViewerByteReader& reader,
                                                                const ViewerRequestHead& head);

// The token of an "authorization: Bearer <token>" header; empty otherwise.
std::string viewer_bearer_token(const ViewerRequestHead& head);

}  // namespace qm::computer
