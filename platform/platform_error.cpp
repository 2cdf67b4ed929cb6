/*
 * Turns an error into a sentence by its domain first: POSIX codes go to error_text(), unknown
 * domains get a generic sentence, and URL codes are matched one by one.
 */
#include "platform/platform_error.h"

#include "platform/file_attributes.h"

namespace qm::platform {

std::string platform_error_text(const PlatformError& error, const std::string& host) {
  if (error.domain == kPosixErrorDomain) return error_text(static_cast<int>(error.code));
  // The generic sentence carries domain and code, so domain "X" with code 5 ends in "(X error
  // 5.)".
  if (error.domain != kUrlErrorDomain) {
    return "The operation couldn\u2019t be completed. (" + error.domain + " error " + std::to_string(error.code) + ".)";
  }
  // There is no default case: a code not listed leaves the switch and reaches the last return, so
  // -1 reads "The request failed (URL error -1)."
  switch (error.code) {
    case kUrlErrorBadUrl:
      return "The address is not a valid URL.";
    case kUrlErrorTimedOut:
      return "The request timed out.";
    case kUrlErrorUnsupportedUrl:
      return "The address uses a scheme that is not supported.";
    case kUrlErrorCannotFindHost:
      return "No server with the name \u201c" + host + "\u201d could be found.";
    case kUrlErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case kUrlErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case kUrlErrorTooManyRedirects:
      return "The server redirected the request too many times.";
    case kUrlErrorBadServerResponse:
      return "The server's answer could not be understood.";
    case kUrlErrorSecureConnectionRequired:
      return "The resource could not be loaded because a secure connection is required.";
    case kUrlErrorSecureConnectionFailed:
      return "A secure connection to the server could not be made.";
    case kUrlErrorServerCertificateUntrusted:
      return "The certificate of this server is not valid: the server may only pretend to be \u201c" + host +
             "\u201d.";
  }
  return "The request failed (URL error " + std::to_string(error.code) + ").";
}

}  // namespace qm::platform
