// The Node runtime the device bridge runs on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::device {

// Node.js 22 or newer: the first `node` that is a regular file and answers
// `--version` within 10 s with status 0 and a major version of 22 or more,
// looked for in each folder of PATH, then /opt/homebrew/bin, /usr/local/bin
// and /usr/bin. Fails with "Device viewing requires Node.js 22 or newer on
// this host."
Result<std::string> find_node_runtime();

// The major version of `node --version` output: trimmed, leading "v"s
// dropped, the number before the first ".".
std::optional<unsigned> node_major_version(std::string_view output);

}  // namespace qm::device
