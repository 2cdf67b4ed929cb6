// The browser method names and the small record helpers that the daemon's
// dispatcher and the `browser-rpc-stdio` forwarder share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::browser {

// "browser." followed by at least one byte, every byte an ASCII letter, an
// ASCII digit, "_" or ".".
bool is_browser_method_name(std::string_view name);

// Only "browser_id", "session_id", "url", "title", "worktree_path", "state"
// and "generation" of `record`, each when present and not null (members are
// kept sorted like every in-memory object). Anything but an object gives an
// empty object.
Json project_browser_record(const Json& record);

// An owned copy of the text when `value` is a JSON string; nullopt for a
// missing value or any other type.
std::optional<std::string> json_string_value(const Json* value);

}  // namespace qm::browser
