// NSData: immutable counted bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/counted_object.h"

struct NSData final : qm::platform::CountedObject {
  // A copy of the bytes, with one reference for the caller.
  static NSData* create(const void* bytes, size_t length);
  const std::string& bytes() const { return bytes_; }
  size_t length() const { return bytes_.size(); }

 private:
  explicit NSData(std::string bytes) : bytes_(std::move(bytes)) {}
  ~NSData() override = default;
  std::string bytes_;
};
