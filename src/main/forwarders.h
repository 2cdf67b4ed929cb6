// One-shot forwarders: read one JSON request from stdin, make the call
// through the daemon (or the computer host), print one JSON line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "coordination/envelope.h"  // build_coordination_request

namespace qm {

// Each runs the whole mode and gives the exit status.
int run_browser_rpc_stdio();
int run_dev_rpc_stdio();
int run_computer_rpc_stdio();

// The call timeout of dev-rpc-stdio from QUILLMORET_DEV_RPC_TIMEOUT's text.
std::chrono::duration<double> dev_rpc_timeout(const std::optional<std::string>& text);
// Whether a dev-rpc-stdio call is safe to send again after -32006.
bool is_retryable_dev_call(std::string_view method, const Json& params);

// The terminal.control request that shows or hides the browser pane after
// `method` gave `result`, or nullopt when no pane changes. `params` are the
// browser call's params after the environment fill-ins.
std::optional<Json> browser_presentation_request(const std::string& method, const Json& params,
                                                 const Json& result);

}  // namespace qm
