// The keychain as the Mac programs use it: generic-password items found and
// added by service and account, the process-wide switch that forbids user
// interaction, and the system's secure random bytes. Results are OSStatus
// values.
//
// Here the keychain is an in-memory store of this process, empty at start.
// The doubles' control (platform/control.h) seeds and reads it with the
// "keychain" operation and fixes the status of later calls with "script"
// {"call": "SecItemCopyMatching" | "SecItemAdd" |
// "SecKeychainSetUserInteractionAllowed" | "SecRandomCopyBytes", "status",
// "times"}; "times" limits the script to that many calls. A script of
// SecItemCopyMatching with status 0 may give "result": "none" (no object) or
// "string" (an object that is not data). Calls are journaled without any
// item data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "platform/authentication_context.h"
#include "platform/counted_object.h"
#include "platform/ns_data.h"

namespace qm::platform {

using OSStatus = int32_t;
inline constexpr OSStatus kErrSecSuccess = 0;
inline constexpr OSStatus kErrSecItemNotFound = -25300;
inline constexpr OSStatus kErrSecDuplicateItem = -25299;
inline constexpr OSStatus kErrSecInteractionNotAllowed = -25308;
inline constexpr OSStatus kErrSecDecode = -26275;

enum class KeychainAccessibility { kWhenUnlocked, kAfterFirstUnlock };

// A query for one generic password that returns its data.
struct KeychainPasswordQuery {
  std::string service;
  std::string account;
  const AuthenticationContext* context = nullptr;
  bool skip_authentication_ui = false;
};

// A generic password to add.
struct KeychainPasswordItem {
  std::string service;
  std::string account;
  std::string label;
  KeychainAccessibility accessible = KeychainAccessibility::kWhenUnlocked;
  const NSData* value = nullptr;
  const AuthenticationContext* context = nullptr;
};

// SecItemCopyMatching: on success `*result` holds the item's value (one
// reference), which is normally NSData but need not be.
OSStatus keychain_copy_matching(const KeychainPasswordQuery& query, Ref<CountedObject>* result);
// SecItemAdd.
OSStatus keychain_add(const KeychainPasswordItem& item);
// SecKeychainSetUserInteractionAllowed.
OSStatus keychain_set_user_interaction_allowed(bool allowed);
// SecRandomCopyBytes from the default generator: 0 on success.
int secure_random_copy_bytes(size_t count, void* bytes);

// The control's "keychain" operation: seeds {"items": [{"service",
// "account", "label", "data" (Base64)}]} when given (an item replaces one
// of the same service and account), then answers the items held.
Json keychain_control(const Json& request);

}  // namespace qm::platform
