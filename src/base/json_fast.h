// The quick road of the strict JSON parser. The library's reader handles a
// byte at a time through several layers (some 50-100 MB/s); every request,
// frame and event of the daemon goes through the strict parser, so its
// common case reads here instead, in one pass over the text.
//
// Contract: a value is returned only for a text the library's strict reading
// accepts, and it is the same value (the same types, numbers and strings).
// Anything else is declined with nullopt: every error, a repeated key, nesting
// of `max_depth` containers or more (at most 512), a byte-order mark, a
// number the library would read as a floating value out of range. The
// strict parser then reads the text the slow way, for its exact error text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace qm {

std::optional<Json> read_json_fast(std::string_view text, int max_depth = kMaxJsonDepth);
std::optional<OrderedJson> read_ordered_json_fast(std::string_view text, int max_depth = kMaxJsonDepth);

// read_json_fast of the `length` bytes at `data` while they arrive: the
// first `held` are there, and `more(held)` is asked for the rest whenever
// the reader has come to the end of what is held; it answers the new count
// held (the bytes in place at `data`), or the same count when no more will
// come, and the text is then declined. The answer is read_json_fast's for
// the whole text; no byte past what is held is looked at.
std::optional<Json> read_json_fast_arriving(const char* data, size_t length, size_t held,
                                            const std::function<size_t(size_t)>& more,
                                            int max_depth = kMaxJsonDepth);

}  // namespace qm
