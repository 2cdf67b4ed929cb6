/*
 * Builds counted errors; `posix` goes through `create`, with the errno value as code and a fixed
 * sentence before the system's text.
 */
#include "platform/ns_error.h"

#include "base/log.h"

NSError* NSError::create(std::string domain, long code, std::string description) {
  return new NSError(std::move(domain), code, std::move(description));
}

NSError* NSError::posix(int errnum) {
  return create(kNSPOSIXErrorDomain, errnum,
                "The operation couldn\u2019t be completed. " + qm::system_error_text(errnum));
}
