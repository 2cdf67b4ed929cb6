// The live viewer's HTTP request reader over arbitrary bytes: no crash, the
// limits hold (request line, header block, body), header names come out
// lower-cased, and routing a head that was read never fails.
// fuzz-sources: src/computer_host/viewer/http_request.cpp
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "computer_host/viewer/http_request.h"
#include "fuzz/socket_input.h"

using namespace qm::computer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (!socket_with_input(data, size, pair)) return 0;
  ViewerByteReader reader(pair[0]);
  auto head = read_viewer_request_head(reader);
  if (auto* h = std::get_if<ViewerRequestHead>(&head)) {
    if (h->request_line.size() > kMaxViewerRequestLine) abort();
    size_t total = 0;
    for (const auto& [name, value] : h->headers) {
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') abort();
      }
      total += name.size() + value.size();
    }
    if (total > kMaxViewerHeaderBytes) abort();
    const ViewerRoute route = route_viewer_request(*h);
    (void)viewer_bearer_token(*h);
    if (route == ViewerRoute::kCommand) {
      auto body = read_viewer_request_body(reader, *h);
      if (auto* b = std::get_if<0>(&body); b && b->size() > kMaxViewerBody) abort();
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
