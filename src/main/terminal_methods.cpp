/*
 * Binds no terminal methods: the span is empty, and write notifications are ignored.
 */
#include "main/request_context.h"

namespace qm {

std::span<const MethodBinding> terminal_method_bindings() { return {}; }

}  // namespace qm

namespace qm {
void handle_terminal_write_notification(const RequestContext&) {}
}  // namespace qm
