/*
 * Gives an empty span, so this adds no worktree status methods.
 */
#include "main/request_context.h"

namespace qm {

std::span<const MethodBinding> worktree_status_method_bindings() { return {}; }

}  // namespace qm
