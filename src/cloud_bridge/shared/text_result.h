// The outcome of a cloud bridge operation: a value, or the error text that
// the caller passes on to its client unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qm::cloud_bridge {

struct Done {};

template <class T>
class TextResult {
 public:
  TextResult(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  static TextResult failure(std::string error) {
    TextResult r;
    r.error_ = std::move(error);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const std::string& error() const { return error_; }

 private:
  TextResult() = default;
  std::optional<T> value_;
  std::string error_;
};

// An error text, or nothing when the step succeeded.
using TextError = std::optional<std::string>;

}  // namespace qm::cloud_bridge
