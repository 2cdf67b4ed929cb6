// What the browser family's handler makes of a failure of the browser route.
#pragma once

#include <cstdint>
#include <string>

#include "browser_remote/router.h"

namespace qm {

struct ServerState;

// route_browser_request with the daemon's execution context id.
browser::BrowserRouteOutcome route_daemon_browser_request(ServerState& state, const std::string& method,
                                                          Json params, bool result_as_text = false);

// -32062 when the text, lower-cased (ASCII), says the browser session or
// page is gone ("not running", "has stopped", "live page state was lost");
// -32061 for every other browser failure.
int32_t browser_error_code(const std::string& message);

}  // namespace qm
