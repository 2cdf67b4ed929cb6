/*
 * Works out which provider credentials are set on a host without passing their values on. The
 * reader finds the product home from an environment map, loads its `.env` file and reduces each
 * known key to a flag. credential_file_environment then lays those flags over an environment, and
 * summarize_agent_environment turns the result into the JSON the app receives. The fixed key list
 * is applied both while parsing and while summarizing, so other names in the file or in a request
 * are dropped.
 */
#include "agent_catalog/credentials.h"


#include <algorithm>

#include "base/atomic_file.h"
#include "base/paths.h"
#include "base/text.h"

namespace qm::agent_catalog {

namespace {

// A name missing here is neither read from the `.env` file nor reported, even when a request asks
// for it.
constexpr std::string_view kCredentialKeys[] = {
    "QUILLMORET_API_KEY", "QUILLMORET_OAUTH_ACCESS_TOKEN", "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY",  "CLAUDE_CODE_OAUTH_TOKEN",       "XAI_API_KEY",
    "XAI_OAUTH_ACCESS_TOKEN", "XAI_ACCESS_TOKEN",          "XAI_SUBSCRIPTION_TOKEN",
    "META_API_KEY",       "ZAI_API_KEY",                   "Z_AI_API_KEY",
    "ZAI_CODING_API_KEY", "ZAI_SUBSCRIPTION_API_KEY",      "OPENROUTER_API_KEY",
    "MORPH_API_KEY",      "AI_GATEWAY_API_KEY",            "CLOUDFLARE_API_TOKEN",
    "CLOUDFLARE_ACCOUNT_ID",
};

constexpr std::string_view kHomeVariables[] = {
    "HOME",      "QUILLMORET_HOME",   "QUILLMORET_AUTH_FILE", "CODEX_HOME",
    "CLAUDE_CONFIG_DIR", "GROK_HOME", "QORN_AUTH_PATH",       "XDG_CONFIG_HOME",
};

constexpr size_t kMaxEnvFileBytes = 1024 * 1024;

bool is_blank(std::string_view s) { return trim_ascii(s).empty(); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Treats a blank value as absent. The pointer leads into `env`, so it is valid only while that map
// and its entry exist, and the value it leads to is not trimmed.
const std::string* present_value(const EnvironmentMap& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end() || is_blank(it->second)) return nullptr;
  return &it->second;
}

}  // namespace

std::span<const std::string_view> provider_credential_keys() { return kCredentialKeys; }

bool is_provider_credential_key(std::string_view name) {
  return std::find(std::begin(kCredentialKeys), std::end(kCredentialKeys), name) != std::end(kCredentialKeys);
}

std::span<const std::string_view> agent_home_variables() { return kHomeVariables; }

std::optional<std::string> quillmoret_home_dir(const EnvironmentMap& env) {
  // A blank QUILLMORET_HOME falls through to HOME: with "  " and HOME "/home/u" the result is
  // "/home/u/.quillmoret".
  if (const std::string* home = present_value(env, "QUILLMORET_HOME")) return *home;
  if (const std::string* home = present_value(env, "HOME")) return *home + "/.quillmoret";
  return std::nullopt;
}

std::optional<EnvLine> parse_env_line(std::string_view line) {
  line = trim_ascii(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // The size test guards line[6]. White space must follow the word, so "export A=1" loses its
  // prefix while "exported=1" and "export=1" stay ordinary assignments.
  if (line.size() > 6 && line.substr(0, 6) == "export" && is_space(line[6])) {
    line.remove_prefix(6);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // White space before the "=" is tolerated: "A = x" gives the key "A" and the raw value " x",
  // which env_line_value trims later.
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
  if (key.empty() || !is_name_start(key.front()) || !std::all_of(key.begin(), key.end(), is_name_char)) {
    return std::nullopt;
  }
  return EnvLine{std::string(key), std::string(line.substr(eq + 1))};
}

std::string env_line_value(std::string_view raw_value) {
  std::string_view value = trim_ascii(raw_value);
  if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
    const char quote = value.front();
    value.remove_prefix(1);
    size_t close = value.find(quote);
    // Text after the closing quote is dropped, so "'a # b' # c" gives "a # b". Without a closing
    // quote the rest of the value is taken. Backslashes have no special meaning here.
    if (close != std::string_view::npos) value = value.substr(0, close);
    return std::string(trim_ascii(value));
  }
  for (size_t i = 0; i < value.size(); ++i) {
    // A "#" starts a comment only at the beginning or after white space: "ab#1 # note" gives
    // "ab#1", and "# note" gives an empty value.
    if (value[i] == '#' && (i == 0 || is_space(value[i - 1]))) {
      value = value.substr(0, i);
      break;
    }
  }
  return std::string(trim_ascii(value));
}

CredentialFileMap parse_credential_env_text(std::string_view text) {
  CredentialFileMap flags;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto parsed = parse_env_line(line); parsed && is_provider_credential_key(parsed->key)) {
      // Assignment makes the last line for a key decide: "XAI_API_KEY=x" followed by
      // "XAI_API_KEY=" leaves the flag false. The false entry is kept, because
      // credential_file_environment removes the key on account of it.
      flags[parsed->key] = !env_line_value(parsed->raw_value).empty();
    }
    // Ends the loop after a last line without a newline; going on would set `start` past the end
    // of the text.
    if (end == text.size()) break;
    start = end + 1;
  }
  return flags;
}

CredentialFileMap read_credential_env_file(const EnvironmentMap& env) {
  auto home = quillmoret_home_dir(env);
  if (!home) return {};
  std::string bytes;
  // Asking for one byte more than the limit tells a file of exactly 1 MiB, which is accepted, from
  // a longer one, which the size test below rejects instead of parsing a cut-off text.
  if (read_file_prefix(join_path(*home, ".env"), kMaxEnvFileBytes + 1, bytes) != 0) return {};
  if (bytes.size() > kMaxEnvFileBytes || to_valid_utf8(bytes) != bytes) return {};
  return parse_credential_env_text(bytes);
}

std::vector<std::string> list_credential_file_keys(const CredentialFileMap& file) {
  std::vector<std::string> keys;
  for (const auto& [key, set] : file) {
    if (set) keys.push_back(key);
  }
  return keys;
}

EnvironmentMap credential_file_environment(const CredentialFileMap& file, const EnvironmentMap& env) {
  EnvironmentMap out = env;
  for (const auto& [key, set] : file) {
    if (set) {
      out[key] = "1";
    } else {
      // The file has the last word: a key it names without a value hides one that `env` does set.
      // Keys the file does not name keep what `env` holds.
      out.erase(key);
    }
  }
  return out;
}

Json summarize_agent_environment(const EnvironmentMap& env, const std::vector<std::string>& requested_keys) {
  Json summary = Json::object();
  for (const auto& key : requested_keys) {
    // A requested name that is no provider credential is left out silently, so a request cannot
    // use this list to ask about other variables.
    if (is_provider_credential_key(key) && present_value(env, key)) summary[key] = "1";
  }
  for (std::string_view variable : kHomeVariables) {
    if (const std::string* value = present_value(env, variable)) summary[std::string(variable)] = *value;
  }
  return summary;
}

}  // namespace qm::agent_catalog
