// A strict reader of request records, for the methods whose params must be
// read as a whole record or refused with the reader's description of the
// fault (the lenient single-value readers are in dispatch/params.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm {

// A request record given as an object (members by name; members not listed
// are ignored) or as an array (fields in their order). The first fault is
// kept as a description that names the field, never the value.
class RecordReader {
 public:
  RecordReader(const Json& params, std::vector<std::string_view> fields) : params_(params), fields_(std::move(fields)) {
    if (params_.is_array()) {
      if (params_.size() > fields_.size()) {
        fail("invalid length " + std::to_string(params_.size()) + ", expected at most " +
             std::to_string(fields_.size()) + " elements");
      }
    } else if (!params_.is_object()) {
      fail("invalid type: expected an object or an array");
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void text(size_t field, std::string& out) {
    const Json* value = required(field);
    if (!value) return;
    if (!value->is_string()) return wrong_type(field, "a string");
    out = value->get<std::string>();
  }

  void optional_text(size_t field, std::optional<std::string>& out) {
    const Json* value = present(field);
    if (!value) return;
    if (!value->is_string()) return wrong_type(field, "a string");
    out = value->get<std::string>();
  }

  void flag(size_t field, bool& out) {
    const Json* value = present(field);
    if (!value) return;
    if (!value->is_boolean()) return wrong_type(field, "a boolean");
    out = value->get<bool>();
  }

  void string_map(size_t field, std::map<std::string, std::string>& out) {
    const Json* value = present(field);
    if (!value) return;
    if (!value->is_object()) return wrong_type(field, "an object of strings");
    for (const auto& [name, member] : value->items()) {
      if (!member.is_string()) return wrong_type(field, "an object of strings");
      out[name] = member.get<std::string>();
    }
  }

  void string_list(size_t field, std::vector<std::string>& out, bool is_required) {
    const Json* value = is_required ? required(field) : present(field);
    if (!value) return;
    if (!value->is_array()) return wrong_type(field, "an array of strings");
    for (const auto& element : *value) {
      if (!element.is_string()) return wrong_type(field, "an array of strings");
      out.push_back(element.get<std::string>());
    }
  }

  // An object or null; absent counts as null.
  void optional_object(size_t field, std::optional<Json>& out) {
    const Json* value = present(field);
    if (!value) return;
    if (!value->is_object()) return wrong_type(field, "an object");
    out = *value;
  }

  // For records that refuse them: a member the record does not list is a
  // fault of the object form.
  void refuse_unknown_members() {
    if (!ok() || !params_.is_object()) return;
    for (const auto& [name, value] : params_.items()) {
      bool listed = false;
      for (auto field : fields_) listed = listed || field == name;
      if (!listed) return fail("unknown field");
    }
  }

  // The raw value of a required array field, for records inside it.
  const Json* array(size_t field) {
    const Json* value = required(field);
    if (value && !value->is_array()) {
      wrong_type(field, "an array");
      return nullptr;
    }
    return value;
  }

  void fail(std::string description) {
    if (error_.empty()) error_ = std::move(description);
  }

 private:
  // The field's value; nullptr when absent or null (an optional left out).
  const Json* present(size_t field) const {
    if (!ok()) return nullptr;
    const Json* value = nullptr;
    if (params_.is_array()) {
      if (field < params_.size()) value = &params_[field];
    } else {
      value = json_member(params_, fields_[field]);
    }
    return value && !value->is_null() ? value : nullptr;
  }

  const Json* required(size_t field) {
    const Json* value = present(field);
    if (!value && ok()) fail("missing field `" + std::string(fields_[field]) + "`");
    return value;
  }

  void wrong_type(size_t field, const char* expected) {
    fail("invalid type for `" + std::string(fields_[field]) + "`: expected " + expected);
  }

  const Json& params_;
  std::vector<std::string_view> fields_;
  std::string error_;
};

}  // namespace qm
