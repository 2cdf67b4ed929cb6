// The daemon's entry point for every "browser." method: the runtime and
// policy methods are answered here, every other one is pinned to its
// worktree, stamped with the daemon's execution context and forwarded to
// the browser host, which is started when none answers.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "base/json.h"
#include "browser_remote/host_client.h"

namespace qm::browser {

using BrowserRouteOutcome = BrowserHostOutcome;

// `execution_context_id` reads the daemon's id (under its lock); it is
// called once per forwarded request. With `result_as_text` a forwarded
// request's result comes as the host's JSON text (BrowserResultText).
BrowserRouteOutcome route_browser_request(const std::string& method, Json params,
                                          const std::function<std::string()>& execution_context_id,
                                          bool result_as_text = false);

// "browser.policy.get" and "browser.policy.set" on the browser home's
// "policy.json".
Json browser_policy_get();
BrowserRouteOutcome browser_policy_set(const Json& params);

// Replaces params "worktree_path" with the checkout that holds the named
// folder ("worktree_path" when present, else "cwd"; a value that is not a
// string leaves the params as they are). Gives the failure text.
std::optional<std::string> resolve_browser_worktree(Json& params);

}  // namespace qm::browser
