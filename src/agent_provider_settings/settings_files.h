// The files behind the provider settings: reading them bounded, creating
// their folders and replacing them atomically. Errors carry the JSON-RPC
// code and the text the app is shown; no text ever quotes a file's content.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::agent_provider_settings {

struct SettingsError {
  int32_t code;
  std::string message;
};

// The last component of a path (the whole path when it has none).
std::string file_display_name(std::string_view path);

// The text of a file, nullopt when it does not exist; an error for any other
// opening or reading failure, for text that is not UTF-8 and for a file
// above 1 MiB.
struct SettingsRead {
  std::optional<std::string> text;
  std::optional<SettingsError> error;
};
SettingsRead read_settings_file_if_present(const std::string& path);

// Creates a missing folder (and its parents) 0700. An existing directory
// keeps its mode, but one that other users may write is refused.
std::optional<SettingsError> ensure_settings_dir(const std::string& folder);

// Replaces the file atomically with exactly `mode`; a symbolic link is kept
// and its target replaced.
std::optional<SettingsError> write_settings_file(const std::string& path, std::string_view bytes, mode_t mode);
// ensure_settings_dir of the parent, then write_settings_file with 0600.
std::optional<SettingsError> write_private_settings_file(const std::string& path, std::string_view bytes);

// 1 to 16384 bytes without control characters or Unicode white space.
bool is_token_text(std::string_view text);
// No object, or one whose compact text is at most 16384 bytes.
bool json_object_fits_limit(const std::optional<OrderedJson>& object);

}  // namespace qm::agent_provider_settings
