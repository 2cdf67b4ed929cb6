/*
 * Builds counted strings from text that has passed a UTF-8 check.
 */
#include "platform/ns_string.h"

#include "base/json.h"

NSString* NSString::create(std::string_view utf8) {
  // Sanitising changes only invalid text, so any difference means refusal.
  if (qm::to_valid_utf8(utf8) != utf8) return nullptr;
  return new NSString(std::string(utf8));
}

NSString* NSString::immortal(std::string_view utf8) {
  NSString* string = create(utf8);
  if (string) string->retain();  // one reference nobody ever drops
  return string;
}
