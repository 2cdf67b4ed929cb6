// Finding a value in a JSON text that already holds it as dump_json writes
// it, so that a large value can be stored from the text it arrived in
// instead of being written out afresh.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qm {

// The text of the value reached from the root object of `text` through the
// object members named by `path`, when that text is byte for byte what
// dump_json writes for the value: no white space, object members in
// ascending order of their keys, strings escaped only where and as the
// writer escapes them, numbers in the writer's form. Nullopt when the path
// is absent or the value is written in any other way (the caller then writes
// the parsed value). Meant for a text the strict parser accepted: the slice
// is then the text of the very value that parser read.
std::optional<std::string_view> dumped_json_text_at(std::string_view text,
                                                    std::initializer_list<std::string_view> path);

// The length of the JSON number at `p` (before `end`), 0 when none starts
// there; `floating` tells whether it has a fraction or an exponent.
size_t json_number_length(const unsigned char* p, const unsigned char* end, bool* floating);
// Whether a number's text (as json_number_length found it) is the very text
// dump_json writes for the value the parser reads from it.
bool json_number_in_written_form(std::string_view number, bool floating);

}  // namespace qm
