/*
 * Supplies an empty list of method bindings, so it adds none.
 */
#include "main/request_context.h"

namespace qm {

std::span<const MethodBinding> fs_method_bindings() { return {}; }

}  // namespace qm
