// The page scripts of the browser host, kept as JavaScript files beside this
// module and compiled in. Each is a function expression; callers pass every
// value as a JSON literal, so no request text is ever spliced into code.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm {
std::string_view embedded_browser_selected_frame_eval_script();
std::string_view embedded_browser_frame_check_script();
std::string_view embedded_browser_add_style_script();
std::string_view embedded_browser_inspect_element_script();
}  // namespace qm

namespace qm::browser {

// "(<function>)(<arg>, ...)" with each argument serialised as JSON.
std::string page_script_call(std::string_view function_source, std::initializer_list<Json> arguments);

}  // namespace qm::browser
