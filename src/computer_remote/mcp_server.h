// The `dev computer mcp` server: Model Context Protocol over a pair of byte
// streams, one JSON-RPC message a line, with the single tool `computer`
// whose argument is the word list of a `dev computer` command.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"

namespace qm::computer {

// The longest input line, after its line feed and one carriage return.
inline constexpr size_t kMaxMcpLineBytes = 1048576;

// The answer to one parsed message, or nullopt when it gets none (it has no
// `id`). Never fails: every problem of one request is in its answer.
std::optional<OrderedJson> answer_mcp_message(const Json& message);

// Serves lines of `in_fd` until it ends (nullopt) or until a line cannot be
// read, is not UTF-8, is too long or is not JSON (the error text; nothing is
// written for that line). Each answer is written to `out_fd` as one line.
std::optional<std::string> serve_computer_mcp(int in_fd, int out_fd);

}  // namespace qm::computer
