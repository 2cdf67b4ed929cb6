// The header of a viewer's HTTP request: read within its size and time
// limits, then checked (Boost.Beast's parser for the grammar, and on top of
// it the rules of this endpoint: UTF-8, one authorization, one content
// length, no Origin, no Transfer-Encoding).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::browser {

inline constexpr size_t kMaxViewerHeaderBytes = 16384;
inline constexpr uint64_t kMaxViewerBodyBytes = 1048576;
inline constexpr std::chrono::seconds kViewerHeaderTime{10};

enum class ViewerHeaderRead {
  kComplete,  // the buffer holds the header up to its blank line
  kBad,       // too large, or not complete within the time
  kGone,      // a read failed or the stream ended: no reply
};

// Reads from `fd` until `buffer` holds CR LF CR LF, the 16 KiB limit is
// reached, or `deadline` passes. Bytes past the blank line that arrived in
// the same reads stay in `buffer` (the body's first bytes); `header_size`
// is where they begin.
ViewerHeaderRead read_viewer_header(int fd, std::chrono::steady_clock::time_point deadline, std::string& buffer,
                                    size_t& header_size);

struct ViewerRequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;  // the trimmed value
  uint64_t content_length = 0;
};

// The head of `header` (the request line and header lines up to and
// including the blank line), or nullopt for a bad request.
std::optional<ViewerRequestHead> parse_viewer_request_head(std::string_view header);

// The token of "Bearer <token>" (the prefix compared case-sensitively).
std::optional<std::string> viewer_bearer_token(const ViewerRequestHead& head);

}  // namespace qm::browser
