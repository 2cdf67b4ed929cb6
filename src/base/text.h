// Small text helpers for parsing the output of programs and /proc files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Without ASCII white space at both ends.
std::string_view trim_ascii(std::string_view s);
// Without Unicode white space (the White_Space property) at both ends; `s`
// is valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view s);
// The words between runs of ASCII white space.
std::vector<std::string_view> split_ascii_whitespace(std::string_view s);
// The pieces between each `separator`, empty ones included: "a::b:" gives
// "a", "", "b", ""; an empty text gives one empty piece.
std::vector<std::string_view> split_on(std::string_view s, char separator);
// True when the UTF-8 text holds a control character: U+0000..U+001F,
// U+007F or a C1 control U+0080..U+009F.
bool contains_control_char(std::string_view s);

}  // namespace qm
