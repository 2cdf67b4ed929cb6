// NSString: an immutable counted text. The C interfaces of the Mac programs
// pass it as `NSString *`.
#pragma once

#include <string>
#include <string_view>

#include "platform/counted_object.h"

struct NSString final : qm::platform::CountedObject {
  // A new string with one reference for the caller; null (nil) when `utf8`
  // is not valid UTF-8, as the platform's UTF-8 initialiser gives.
  static NSString* create(std::string_view utf8);
  // A string that is never destroyed (constants exported by a library).
  static NSString* immortal(std::string_view utf8);
  const std::string& utf8() const { return utf8_; }

 private:
  explicit NSString(std::string utf8) : utf8_(std::move(utf8)) {}
  ~NSString() override = default;
  std::string utf8_;
};
