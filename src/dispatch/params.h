// The shared readers of request parameters. A missing parameter (absent, or
// null) gives the fallback and the handler decides whether that is an error;
// a present one of the wrong type is refused: the reader throws
// ParamTypeError, which the router answers with -32602 naming the parameter,
// so a mistyped value never quietly becomes a default such as ".".
// Params that are not an object hold no members.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm {

// Thrown by the readers below for a present parameter of the wrong type.
struct ParamTypeError {
  std::string key;
  std::string expected;  // "a string", "a boolean", ...
  // "Invalid parameter 'repo': expected a string"
  std::string message() const;
};

// True when `key` is present, whatever its value.
bool has_param(const Json& params, std::string_view key);

// The text at `key`, or "" when it is missing.
std::string string_param(const Json& params, std::string_view key);
std::optional<std::string> optional_string_param(const Json& params, std::string_view key);
// `first` when present (whatever its value), else `second`.
std::string string_param_either(const Json& params, std::string_view first, std::string_view second);
// The text at `key` with a leading "~" expanded to the home folder.
std::string path_param(const Json& params, std::string_view key);

bool bool_param(const Json& params, std::string_view key, bool fallback = false);

// A non-negative integer; parsed requests hold them as unsigned numbers,
// values built in code may hold them as signed ones.
std::optional<uint64_t> unsigned_param(const Json& params, std::string_view key);
// The first of `keys` that is present, as a non-negative integer capped at
// 65535.
std::optional<uint16_t> read_u16_param(const Json& params, std::initializer_list<std::string_view> keys);
uint16_t read_int_param_or_default(const Json& params, std::string_view key, uint16_t fallback);

// The strings of `paths` (or, when absent, `files`); ["."] when none.
std::vector<std::string> read_paths_param(const Json& params);

// `repo` when present, else `path`, else "." (also for a null `repo`).
std::string read_git_repo_param(const Json& params);
// The file of a git query: `path` when `repo` is given, else `file`.
std::optional<std::string> read_git_file_param(const Json& params);

}  // namespace qm
