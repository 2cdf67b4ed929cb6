/*
 * Offers an empty span of method bindings, so callers get nothing to register.
 */
#include "main/request_context.h"

namespace qm {

std::span<const MethodBinding> git_method_bindings() { return {}; }

}  // namespace qm
