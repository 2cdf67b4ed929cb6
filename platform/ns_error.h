// NSError: a domain, a code and a localised description.
#pragma once

#include <string>

#include "platform/counted_object.h"

inline constexpr const char* kNSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kNSCocoaErrorDomain = "NSCocoaErrorDomain";
// Cocoa error codes used here.
inline constexpr long kNSFileNoSuchFileError = 4;
inline constexpr long kNSFileWriteUnknownError = 512;

struct NSError final : qm::platform::CountedObject {
  // One reference for the caller. An empty description means the error
  // carries none.
  static NSError* create(std::string domain, long code, std::string description);
  // The POSIX error of `errnum`, described by the system's text.
  static NSError* posix(int errnum);
  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& localized_description() const { return description_; }

 private:
  NSError(std::string domain, long code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
  ~NSError() override = default;
  std::string domain_;
  long code_;
  std::string description_;
};
