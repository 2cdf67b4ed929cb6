// The browser viewer's header reader and checks over arbitrary bytes: no
// crash, the header ends at the first blank line within 16 KiB, and a head
// that passes the checks has a method, a target and a body length within
// 1 MiB.
// fuzz-sources: src/browser_host/viewer/http_head.cpp src/base/socket_io.cpp
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser_host/viewer/http_head.h"
#include "fuzz/socket_input.h"

using namespace qm::browser;

namespace {

void check_head(std::string_view header) {
  auto head = parse_viewer_request_head(header);
  if (!head) return;
  if (head->method.empty() || head->target.empty() || head->content_length > kMaxViewerBodyBytes) abort();
  if (auto token = viewer_bearer_token(*head); token && !head->authorization->starts_with("Bearer ")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_head(bytes);

  int pair[2];
  if (!socket_with_input(data, size, pair)) return 0;
  std::string buffer;
  size_t header_size = 0;
  const auto read = read_viewer_header(pair[0], std::chrono::steady_clock::now() + std::chrono::seconds(5), buffer,
                                       header_size);
  if (read == ViewerHeaderRead::kComplete) {
    const std::string_view header = std::string_view(buffer).substr(0, header_size);
    if (header_size > kMaxViewerHeaderBytes || header_size > buffer.size() || !header.ends_with("\r\n\r\n") ||
        header.find("\r\n\r\n") != header_size - 4 || bytes.substr(0, buffer.size()) != buffer) {
      abort();
    }
    check_head(header);
  } else if (read == ViewerHeaderRead::kBad && buffer.size() < kMaxViewerHeaderBytes) {
    abort();  // only the size limit can refuse a stream that ended in time
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
