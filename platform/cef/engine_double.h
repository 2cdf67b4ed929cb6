// What the parts of the engine double share among themselves (not a
// declaration of the engine): whether it runs, its IO thread, the events of
// browsers and request contexts behind the control's `event` operation, and
// the end of both at shutdown.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/cef/cef_request_context.h"
#include "platform/dispatch_queue.h"

namespace qm::platform::cef_double {

// Between a successful CefInitialize and CefShutdown.
bool engine_running();
// The engine's IO thread while it runs, else null.
std::shared_ptr<SerialQueue> io_queue();

// The number the double gave a request context it made (1, 2, ...), 0 for
// anything else.
int context_number(const CefRefPtr<CefRequestContext>& context);

// The answer to an `event` request for a handler of browsers or of request
// contexts; nullopt when `handler` is none of theirs.
std::optional<qm::Json> browser_event(const std::string& handler, const qm::Json& request);
std::optional<qm::Json> context_event(const std::string& handler, const qm::Json& request);

// The engine's control operations (host_window); nullopt for others.
std::optional<qm::Json> browser_control(const std::string& op, const qm::Json& request);

// At CefShutdown: the engine lets go of every browser and held context.
void end_browsers();
void end_contexts();

}  // namespace qm::platform::cef_double
