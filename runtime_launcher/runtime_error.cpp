/*
 * Turns launcher failures into the text shown to the user and wraps errno values as failures. A
 * function that fails calls `posix_failure` or a named constructor of the error class, and
 * `describe` later picks the sentence by the kind the variant holds.
 */
#include "runtime_launcher/runtime_error.h"

#include <cerrno>

#include "platform/file_attributes.h"

namespace qm::runtime_launcher {

std::string QuillmoretRuntimeError::errorDescription() const {
  switch (case_) {
    case Case::invalidPayload:
      return "The downloaded Quillmoret CLI could not be verified: " + payload_ + ".";
    case Case::unsupportedArchitecture:
      return "This release does not publish an Quillmoret CLI for " + payload_ + ".";
    case Case::downloadFailed:
      return "The Quillmoret CLI could not be downloaded: " + payload_ + ".";
    case Case::invalidManifest:
      return "The Quillmoret release information could not be read.";
    case Case::runtimeInUse:
      return "The Quillmoret CLI is in use. Close its running sessions and try again.";
    case Case::notInstalled:
      return "The Quillmoret CLI is not installed yet. Open Quillmoret.dev to finish downloading it, or run "
             "`brew install brellwick/tap/quillmoret`.";
  }
  return {};
}

std::string describe(const RuntimeFailure& failure) {
  if (const auto* error = std::get_if<QuillmoretRuntimeError>(&failure)) return error->errorDescription();
  if (const auto* posix = std::get_if<PosixFailure>(&failure)) return posix->text;
  if (const auto* session = std::get_if<SessionFailure>(&failure)) return session->text;
  // Text is the only kind left here. A new alternative in the variant needs its own branch above,
  // or this `get` throws std::bad_variant_access.
  return std::get<TextFailure>(failure).text;
}

RuntimeFailure posix_failure(int error) {
  // 0 and -1 both become EIO, so a failure never carries a success code.
  if (error <= 0) error = EIO;
  return PosixFailure{error, platform::error_text(error)};
}

}  // namespace qm::runtime_launcher
