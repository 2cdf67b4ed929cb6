// A platform error as the Mac programs receive one from the system's
// network and file calls: a domain and a code, and the sentence the system
// would show for it.
#pragma once

#include <string>

namespace qm::platform {

struct PlatformError {
  std::string domain;
  long code = 0;
  bool operator==(const PlatformError&) const = default;
};

inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
// URL error codes used here.
inline constexpr long kUrlErrorBadUrl = -1000;
inline constexpr long kUrlErrorTimedOut = -1001;
inline constexpr long kUrlErrorUnsupportedUrl = -1002;
inline constexpr long kUrlErrorCannotFindHost = -1003;
inline constexpr long kUrlErrorCannotConnectToHost = -1004;
inline constexpr long kUrlErrorNetworkConnectionLost = -1005;
inline constexpr long kUrlErrorTooManyRedirects = -1007;
inline constexpr long kUrlErrorBadServerResponse = -1011;
inline constexpr long kUrlErrorSecureConnectionRequired = -1022;
inline constexpr long kUrlErrorSecureConnectionFailed = -1200;
inline constexpr long kUrlErrorServerCertificateUntrusted = -1202;

// The user-facing sentence of an error; `host` names the server in the
// sentences that mention it.
std::string platform_error_text(const PlatformError& error, const std::string& host = "");

}  // namespace qm::platform
