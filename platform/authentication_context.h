// An authentication context (LAContext) handed to keychain calls; it says
// whether the system may ask the user to authenticate.
#pragma once

#include "platform/counted_object.h"

namespace qm::platform {

class AuthenticationContext final : public CountedObject {
 public:
  // A new context (one reference for the caller); interaction is allowed
  // until the caller forbids it.
  static AuthenticationContext* create() { return new AuthenticationContext; }
  bool interaction_not_allowed() const { return interaction_not_allowed_; }
  void set_interaction_not_allowed(bool value) { interaction_not_allowed_ = value; }

 private:
  AuthenticationContext() = default;
  ~AuthenticationContext() override = default;
  bool interaction_not_allowed_ = false;
};

}  // namespace qm::platform
