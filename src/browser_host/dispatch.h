// The host's request dispatcher: one method name and its params in, a JSON
// result or a failure text out.
#pragma once

#include <string>
#include <variant>

#include "base/json.h"
#include "browser_host/frames.h"
#include "browser_host/state.h"

namespace qm::browser {

inline constexpr const char* kNoBrowserPageText = "No browser page for this session. Run dev browser open <url>.";

// A result, a failure text, or a result already written as JSON text.
using BrowserHostAnswer = std::variant<Json, std::string, BrowserResultText>;

BrowserHostAnswer handle_browser_host_request(BrowserHostState& state, const std::string& method,
                                              const Json& params);

}  // namespace qm::browser
