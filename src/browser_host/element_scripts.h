// The page scripts of clicks, waits, snapshots, getters, locators and
// element actions (scripts/*.js, compiled in; see page_scripts.h for how
// they are called).
#pragma once

#include <string_view>

namespace qm {
std::string_view embedded_browser_click_point_script();
std::string_view embedded_browser_frame_origin_script();
std::string_view embedded_browser_wait_condition_script();
std::string_view embedded_browser_snapshot_script();
std::string_view embedded_browser_getter_script();
std::string_view embedded_browser_locator_script();
std::string_view embedded_browser_element_action_script();
}  // namespace qm
