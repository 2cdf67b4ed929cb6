/*
 * Copies a caller's bytes into a counted object.
 */
#include "platform/ns_data.h"

NSData* NSData::create(const void* bytes, size_t length) {
  // Length 0 leaves `bytes` unread, so it may be null then.
  return new NSData(length ? std::string(static_cast<const char*>(bytes), length) : std::string());
}
