#include "dispatch/params.h"

#include <algorithm>

#include "base/paths.h"

namespace qm {

namespace {

// The value at `key`; nullptr when it is absent or null.
const Json* present(const Json& params, std::string_view key) {
  const Json* v = json_member(params, key);
  return v && !v->is_null() ? v : nullptr;
}

[[noreturn]] void wrong_type(std::string_view key, const char* expected) {
  throw ParamTypeError{std::string(key), expected};
}

std::optional<uint64_t> as_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

std::string ParamTypeError::message() const { return "Invalid parameter '" + key + "': expected " + expected; }

bool has_param(const Json& params, std::string_view key) { return json_member(params, key) != nullptr; }

std::string string_param(const Json& params, std::string_view key) {
  return optional_string_param(params, key).value_or(std::string());
}

std::optional<std::string> optional_string_param(const Json& params, std::string_view key) {
  const Json* v = present(params, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(key, "a string");
  return v->get<std::string>();
}

std::string string_param_either(const Json& params, std::string_view first, std::string_view second) {
  return string_param(params, has_param(params, first) ? first : second);
}

std::string path_param(const Json& params, std::string_view key) {
  return expand_home_path(string_param(params, key));
}

bool bool_param(const Json& params, std::string_view key, bool fallback) {
  const Json* v = present(params, key);
  if (!v) return fallback;
  if (!v->is_boolean()) wrong_type(key, "a boolean");
  return v->get<bool>();
}

std::optional<uint64_t> unsigned_param(const Json& params, std::string_view key) {
  const Json* v = present(params, key);
  if (!v) return std::nullopt;
  if (auto value = as_unsigned(*v)) return value;
  wrong_type(key, "a non-negative integer");
}

std::optional<uint16_t> read_u16_param(const Json& params, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto value = unsigned_param(params, key)) return static_cast<uint16_t>(std::min<uint64_t>(*value, 65535));
  }
  return std::nullopt;
}

uint16_t read_int_param_or_default(const Json& params, std::string_view key, uint16_t fallback) {
  return read_u16_param(params, {key}).value_or(fallback);
}

std::vector<std::string> read_paths_param(const Json& params) {
  const std::string_view key = has_param(params, "paths") ? "paths" : "files";
  std::vector<std::string> out;
  if (const Json* value = present(params, key)) {
    if (!value->is_array()) wrong_type(key, "an array of strings");
    for (const auto& element : *value) {
      if (!element.is_string()) wrong_type(key, "an array of strings");
      out.push_back(element.get<std::string>());
    }
  }
  if (out.empty()) out.push_back(".");
  return out;
}

std::string read_git_repo_param(const Json& params) {
  // With `repo` given (even as null), `path` names the file, not the repository.
  const std::string_view key = has_param(params, "repo") ? "repo" : "path";
  return optional_string_param(params, key).value_or(".");
}

std::optional<std::string> read_git_file_param(const Json& params) {
  return optional_string_param(params, has_param(params, "repo") ? "path" : "file");
}

}  // namespace qm
