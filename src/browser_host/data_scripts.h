// The page scripts of the Web Storage and browser state verbs
// (scripts/*.js, compiled in; see page_scripts.h for how they are called).
#pragma once

#include <string_view>

namespace qm {
std::string_view embedded_browser_storage_script();
std::string_view embedded_browser_state_read_script();
std::string_view embedded_browser_state_restore_script();
}  // namespace qm
