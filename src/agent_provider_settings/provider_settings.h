// How the product's agent program reaches model providers on this host: the
// route per provider (settings.json), the provider credentials (.env) and the
// product sign-in (auth.json). The daemon reads back only their shape, never
// a credential value, and writes them on request. Every lookup of HOME,
// QUILLMORET_HOME, QUILLMORET_AUTH_FILE and XDG_CONFIG_HOME is in the
// environment map given (the daemon's own).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent_provider_settings/settings_files.h"
#include "base/json.h"
#include "base/process.h"

namespace qm::agent_provider_settings {

// {platform, environment, environmentFile}; never fails.
Json provider_settings_result(const EnvironmentMap& env);

// Sets auth.providers.<provider> in settings.json to "sub", "api" or
// "disabled", keeping every other member as found.
std::optional<SettingsError> set_provider_route(const EnvironmentMap& env, const std::string& provider,
                                                const std::string& route);

// Sets (or with no value removes) one provider credential in .env, keeping
// every other line as it is.
std::optional<SettingsError> set_provider_key(const EnvironmentMap& env, const std::string& key,
                                              const std::optional<std::string>& value);

struct SessionRequest {
  std::string access_token;
  std::string refresh_token;
  std::optional<OrderedJson> user;
  std::optional<OrderedJson> profile;
};

// The sign-in file: QUILLMORET_AUTH_FILE, else
// <config>/quillmoret/config/auth.json; nullopt without either and HOME.
std::optional<std::string> sign_in_file_path(const EnvironmentMap& env);
// "auth.json" -> "auth.lock"; a name without extension gets ".lock".
std::string sign_in_lock_path(const std::string& sign_in_path);

// Stores the session in the sign-in file under its lock file (shared with
// other product processes), waiting up to `lock_wait` for the lock.
std::optional<SettingsError> save_quillmoret_session(const EnvironmentMap& env, const SessionRequest& session,
                                                     std::chrono::milliseconds lock_wait = std::chrono::seconds(10));

// RFC 3339 in UTC with "Z"; fractional seconds only when not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace qm::agent_provider_settings
