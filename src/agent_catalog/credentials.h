// Which provider credentials and agent homes a host has, without their values:
// the credential keys, the product home folder, the reader of its `.env`
// file and the summary the app is shown.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace qm::agent_catalog {

// The nineteen provider credential names, in their fixed order. They are the
// only variables whose presence is reported or that the app may write.
std::span<const std::string_view> provider_credential_keys();
bool is_provider_credential_key(std::string_view name);

// The eight variables naming agent home folders; paths, reported as they are.
std::span<const std::string_view> agent_home_variables();

// The product home: QUILLMORET_HOME when present and not blank (untrimmed),
// else HOME + "/.quillmoret"; nullopt without either.
std::optional<std::string> quillmoret_home_dir(const EnvironmentMap& env);
inline constexpr const char* kNoProductHomeMessage = "This host has no home directory for Quillmoret";

// One assignment line of a `.env` file: "NAME=value", optionally after
// "export". `raw_value` is everything after the first "=".
struct EnvLine {
  std::string key;
  std::string raw_value;
};
// nullopt for blank lines, comments, lines without "=" and names that are
// not [A-Za-z_][A-Za-z0-9_]*.
std::optional<EnvLine> parse_env_line(std::string_view line);
// The value a raw value stands for: quoted text up to its closing quote, or
// bare text up to a " #" comment, without surrounding white space.
std::string env_line_value(std::string_view raw_value);

// Credential key -> whether the `.env` file gives it a non-empty value. The
// file's values are never kept.
using CredentialFileMap = std::map<std::string, bool>;

// The credential flags of `.env` in the product home of `env`; empty when
// there is no product home or the file is missing, unreadable, over 1 MiB or
// not UTF-8.
CredentialFileMap read_credential_env_file(const EnvironmentMap& env);
// Parses `.env` text (the part of the reader after the file is read).
CredentialFileMap parse_credential_env_text(std::string_view text);

// The keys whose flag is set, ascending.
std::vector<std::string> list_credential_file_keys(const CredentialFileMap& file);

// `env` with every flagged key set to "1" and every key the file names
// without a value removed.
EnvironmentMap credential_file_environment(const CredentialFileMap& file, const EnvironmentMap& env);

// {KEY: "1"} for each requested credential key present (not blank) in `env`,
// plus each agent home variable present, with its value.
Json summarize_agent_environment(const EnvironmentMap& env, const std::vector<std::string>& requested_keys);

}  // namespace qm::agent_catalog
