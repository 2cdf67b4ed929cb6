// The failures the runtime launcher detects itself, each with the sentence
// the user sees, and the one failure value its operations return.
#pragma once

#include <string>
#include <variant>

namespace qm::runtime_launcher {

// The target every Mac artifact and generation is built for.
inline constexpr const char* kTargetTriple = "x86_64-apple-darwin";

class QuillmoretRuntimeError {
 public:
  enum class Case { invalidPayload, unsupportedArchitecture, downloadFailed, invalidManifest, runtimeInUse, notInstalled };

  static QuillmoretRuntimeError invalidPayload(std::string reason) { return {Case::invalidPayload, std::move(reason)}; }
  static QuillmoretRuntimeError unsupportedArchitecture(std::string triple) {
    return {Case::unsupportedArchitecture, std::move(triple)};
  }
  static QuillmoretRuntimeError downloadFailed(std::string reason) { return {Case::downloadFailed, std::move(reason)}; }
  static QuillmoretRuntimeError invalidManifest() { return {Case::invalidManifest, {}}; }
  static QuillmoretRuntimeError runtimeInUse() { return {Case::runtimeInUse, {}}; }
  static QuillmoretRuntimeError notInstalled() { return {Case::notInstalled, {}}; }

  Case errorCase() const { return case_; }
  // The reason or triple of the first three cases; empty for the others.
  const std::string& payload() const { return payload_; }
  std::string errorDescription() const;
  bool operator==(const QuillmoretRuntimeError&) const = default;

 private:
  QuillmoretRuntimeError(Case c, std::string payload) : case_(c), payload_(std::move(payload)) {}
  Case case_;
  std::string payload_;
};

// A POSIX call that failed: its errno and the platform's text of it.
struct PosixFailure {
  int error = 0;
  std::string text;
  bool operator==(const PosixFailure&) const = default;
};

// A decoder's or a file's own failure, with its text.
struct TextFailure {
  std::string text;
  bool operator==(const TextFailure&) const = default;
};

// A failure of the HTTP session, passed on as the session gave it: its
// domain, its code and the system's sentence for it.
struct SessionFailure {
  std::string domain;
  long code = 0;
  std::string text;
  bool operator==(const SessionFailure&) const = default;
};

using RuntimeFailure = std::variant<QuillmoretRuntimeError, PosixFailure, TextFailure, SessionFailure>;

// The POSIX failure of `error`; EIO stands in for a code that is not one.
RuntimeFailure posix_failure(int error);

// What a failure says to the user.
std::string describe(const RuntimeFailure& failure);

// A value or a failure.
template <typename T>
using RuntimeResult = std::variant<T, RuntimeFailure>;

}  // namespace qm::runtime_launcher
