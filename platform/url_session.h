// An HTTPS session as the Mac programs use their system's default one:
// in-memory data requests and download-to-file requests, the server's chain
// checked against the system trust (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply) and its host name, redirects
// followed (at most 16), plain http refused, and every failure reported as
// a (domain, code) pair. Calls block the calling thread until the answer is
// whole, failed or past its limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/platform_error.h"

namespace qm::platform {

struct UrlRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  // The longest wait for the connection or for any next piece of the
  // answer; a slow transfer that keeps moving does not time out.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct HttpResponse {
  int status = 0;
  std::string url;  // where the answer came from, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
};

struct DataTransfer {
  HttpResponse response;
  std::string body;
  // The body passed the limit: reading stopped there and `body` holds no
  // more than the limit.
  bool over_limit = false;
};

struct FileTransfer {
  HttpResponse response;
  uint64_t size = 0;  // bytes written to the file
  bool over_limit = false;
};

class UrlSession {
 public:
  static constexpr int kMaxRedirects = 16;

  // The body in memory, at most `body_limit` bytes.
  std::variant<DataTransfer, PlatformError> data(const UrlRequest& request, uint64_t body_limit) const;

  // The body written to `destination`, a new file created exclusively
  // (never through a symbolic link) with mode 0600. On a transport failure
  // the file is removed again; after an answer it stays, whatever the status.
  std::variant<FileTransfer, PlatformError> download(const UrlRequest& request, const std::string& destination,
                                                     uint64_t body_limit) const;
};

}  // namespace qm::platform
