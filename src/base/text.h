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

}  // namespace qm
