/*
 * Reports the provider settings and edits three files along one path: check the request, take a
 * lock, read the file, change it in memory and write the whole of it back. The route and
 * credential setters hold a mutex per file, which works within this process only. The session
 * writer holds an flock on a file beside the sign-in, which other processes can take too. Bad
 * input is refused before a file is touched, and a file that can't be read or parsed is left as it
 * was.
 */
#include "agent_provider_settings/provider_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "agent_catalog/credentials.h"
#include "base/encoding.h"
#include "base/keyed_mutex.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "wire/rpc.h"

namespace qm::agent_provider_settings {

namespace {

namespace catalog = agent_catalog;

constexpr size_t kMaxKeyValueBytes = 8192;
constexpr size_t kMaxProviderBytes = 64;
// Characters besides letters and digits that let a credential be written to .env without quotes.
constexpr const char* kBareValueChars = "-_.:/+=@~,%";

SettingsError invalid(std::string message) { return {rpc_code::kInvalidParams, std::move(message)}; }
SettingsError operation_failed(std::string message) { return {rpc_code::kOperationFailed, std::move(message)}; }

bool is_blank(std::string_view s) { return trim_ascii(s).empty(); }

// A blank value counts as unset, so callers may look at the first character of the result. The
// value itself is returned untrimmed.
std::optional<std::string> present(const EnvironmentMap& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || is_blank(it->second)) return std::nullopt;
  return it->second;
}

// Read-change-replace of one file is serialised within the process, so two
// requests changing different keys both keep their change.
std::mutex& file_update_lock(const std::string& path) {
  // Allocated once and never deleted, so the mutexes handed out by reference stay valid until the
  // process ends, even while statics are being destroyed.
  static auto* locks = new KeyedMutexes();
  return locks->of(path);
}

// The strict handler makes the JSON library throw on a string that isn't valid UTF-8; that becomes
// nullopt here, so callers can report it before anything is written.
std::optional<std::string> encode_pretty(const OrderedJson& value) {
  try {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::strict) + "\n";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_valid_provider(std::string_view provider) {
  if (provider.empty() || provider.size() > kMaxProviderBytes) return false;
  for (char c : provider) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// An empty value passes, so set_provider_key has to refuse it first.
bool is_bare_value(std::string_view value) {
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(kBareValueChars).find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\n\nb\n" gives "a", "" and "b". A CR before the newline is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The `exp` claim of a three-part token, when it is an integer of at least 1.
std::optional<uint64_t> token_expiry(std::string_view token) {
  // Splitting keeps empty parts, so "a..c" counts as three and is then refused for its empty
  // middle, while a text without dots gives one part.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  for (auto part : parts) {
    if (part.empty()) return std::nullopt;
  }
  std::string payload(parts[1]);
  // The payload uses the URL-safe base64 alphabet; its two differing characters are mapped to the
  // standard ones before decoding.
  for (char& c : payload) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto bytes = decode_base64(payload);
  if (!bytes) return std::nullopt;
  auto claims = parse_json_strict(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  const Json* exp = json_member(*claims, "exp");
  if (!exp) return std::nullopt;
  // Unsigned values are taken first because those above the int64 range would not survive the
  // signed read below. A fraction such as 1.5 is neither kind and gives nullopt.
  if (exp->is_number_unsigned()) {
    uint64_t value = exp->get<uint64_t>();
    return value >= 1 ? std::optional(value) : std::nullopt;
  }
  if (exp->is_number_integer() && exp->get<int64_t>() >= 1) return static_cast<uint64_t>(exp->get<int64_t>());
  return std::nullopt;
}

// An exclusive flock on the sign-in lock file, released when it goes away.
class SignInLock {
 public:
  ~SignInLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  std::optional<SettingsError> acquire(const std::string& path, std::chrono::milliseconds wait) {
    // Never truncated or removed: other processes may hold it open.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return operation_failed("Could not open auth.lock: " + system_error_text(errno));
    // The lock is tried before the clock is looked at, so a wait of zero still makes one attempt.
    // A steady clock keeps the deadline fixed when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
      // A signal interrupted the call, which says nothing about the lock, so it is tried again at
      // once.
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return operation_failed("Could not lock the Quillmoret sign-in: " + system_error_text(errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        return operation_failed("Timed out waiting for another Quillmoret process to update its sign-in");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  // Stays -1 when the open fails, so the destructor has nothing to unlock or close. An flock
  // belongs to the open file, so two threads with their own SignInLock also exclude each other.
  int fd_ = -1;
};

}  // namespace

Json provider_settings_result(const EnvironmentMap& env) {
  // The file is read once and both members are built from that copy, so they can't disagree when
  // it changes in between.
  catalog::CredentialFileMap file = catalog::read_credential_env_file(env);
  std::vector<std::string> all_keys;
  for (auto key : catalog::provider_credential_keys()) all_keys.emplace_back(key);
  Json result = Json::object();
  result["platform"] = "linux";
  result["environment"] = catalog::summarize_agent_environment(catalog::credential_file_environment(file, env), all_keys);
  result["environmentFile"] = catalog::list_credential_file_keys(file);
  return result;
}

std::optional<SettingsError> set_provider_route(const EnvironmentMap& env, const std::string& provider,
                                                const std::string& route) {
  auto home = catalog::quillmoret_home_dir(env);
  if (!home) return invalid(catalog::kNoProductHomeMessage);
  if (!is_valid_provider(provider) || (route != "sub" && route != "api" && route != "disabled")) {
    return invalid("Invalid provider route");
  }
  const std::string path = join_path(*home, "settings.json");
  std::lock_guard<std::mutex> guard(file_update_lock(path));
  SettingsRead read = read_settings_file_if_present(path);
  if (read.error) return read.error;
  OrderedJson settings = OrderedJson::object();
  // A missing or blank file starts from an empty object. Text that doesn't parse is an error, so a
  // file with a typing slip is never replaced by a nearly empty one.
  if (read.text && !is_blank(*read.text)) {
    auto parsed = parse_ordered_json_strict(*read.text);
    if (!parsed) return operation_failed("settings.json is not valid JSON; fix it or remove it");
    settings = std::move(*parsed);
  }
  const SettingsError not_object = operation_failed("settings.json does not hold a JSON object");
  // Has to come before the first lookup by name, for which the JSON library throws on an array or
  // a string.
  if (!settings.is_object()) return not_object;
  // The lookup adds a null when the member is missing, so a missing and a null "auth" both become
  // an empty object. A value of another kind is refused and not overwritten. The same goes for
  // "providers" below.
  OrderedJson& auth = settings["auth"];
  if (auth.is_null()) auth = OrderedJson::object();
  if (!auth.is_object()) return not_object;
  OrderedJson& providers = auth["providers"];
  if (providers.is_null()) providers = OrderedJson::object();
  if (!providers.is_object()) return not_object;
  providers[provider] = route;
  auto bytes = encode_pretty(settings);
  if (!bytes) return operation_failed("Could not encode settings.json");
  struct stat st {};
  // An existing file keeps its permission bits; a new one gets 0644, as routes are not
  // credentials.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  if (auto error = write_settings_file(path, *bytes, mode)) return error;
  return std::nullopt;
}

std::optional<SettingsError> set_provider_key(const EnvironmentMap& env, const std::string& key,
                                              const std::optional<std::string>& value) {
  auto home = catalog::quillmoret_home_dir(env);
  if (!home) return invalid(catalog::kNoProductHomeMessage);
  if (!catalog::is_provider_credential_key(key)) return invalid("Only provider credential keys can be set");
  // Stays empty when the key is to be removed; the merge below depends on that.
  std::optional<std::string> new_line;
  if (value) {
    if (value->empty() || value->size() > kMaxKeyValueBytes || contains_control_char(*value)) {
      return invalid("A key must be non-empty, on one line, and at most 8 KB");
    }
    // A value such as abc-1 is written as KEY=abc-1, and one with a space as KEY='a b'. No
    // escaping is done inside the quotes, hence the refusal of a single quote.
    if (is_bare_value(*value)) {
      new_line = key + "=" + *value;
    } else if (value->find('\'') != std::string::npos) {
      return invalid("A key containing a single quote can't be stored in .env");
    } else {
      new_line = key + "='" + *value + "'";
    }
  }
  const std::string path = join_path(*home, ".env");
  std::lock_guard<std::mutex> guard(file_update_lock(path));
  SettingsRead read = read_settings_file_if_present(path);
  if (read.error) return read.error;
  std::vector<std::string> lines;
  bool replaced = false;
  // Held in a named variable because the lines split from it are views into its text.
  const std::string old_text = read.text.value_or("");
  for (std::string_view line : split_lines(old_text)) {
    auto parsed = catalog::parse_env_line(line);
    if (parsed && parsed->key == key) {
      // The first line for the key is replaced where it stands and later ones are dropped, so
      // duplicates shrink to one. With no new value each of them goes. Lines that don't parse,
      // such as comments, are kept.
      if (new_line && !replaced) lines.push_back(*new_line);
      replaced = true;
      continue;
    }
    lines.emplace_back(line);
  }
  if (new_line && !replaced) lines.push_back(*new_line);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  if (!text.empty()) text += '\n';
  return write_private_settings_file(path, text);
}

std::optional<std::string> sign_in_file_path(const EnvironmentMap& env) {
  if (auto file = present(env, "QUILLMORET_AUTH_FILE")) return *file;
  std::string config;
  // A relative XDG_CONFIG_HOME is passed over and HOME is used instead. Taking the first character
  // is fine because a blank value has already been ruled out.
  if (auto xdg = present(env, "XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
    config = *xdg;
  } else if (auto home = present(env, "HOME")) {
    config = join_path(*home, ".config");
  } else {
    return std::nullopt;
  }
  return join_path(config, "quillmoret/config/auth.json");
}

std::string sign_in_lock_path(const std::string& sign_in_path) {
  const std::string name = file_name(sign_in_path);
  const size_t dot = name.rfind('.');
  // Only the last extension is replaced: "a.b.json" gives "a.b.lock". A leading dot starts no
  // extension, so ".auth" gives ".auth.lock".
  std::string lock_name = (dot == std::string::npos || dot == 0) ? name + ".lock" : name.substr(0, dot) + ".lock";
  const std::string folder = parent_path(sign_in_path);
  return sign_in_path.find('/') == std::string::npos ? lock_name : join_path(folder, lock_name);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  // The cast to seconds rounds towards zero, so a time before 1970 leaves a negative rest. For
  // -1.5 s it gives -1 s and -0.5 s, which become -2 s and +0.5 s, printed as 23:59:58.5.
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= std::chrono::seconds(1);
  }
  const time_t t = static_cast<time_t>(seconds.count());
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    // 500000000 ns is printed as ".500000000" and cut to ".5". The loop stops before the dot
    // because the fraction isn't zero.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::optional<SettingsError> save_quillmoret_session(const EnvironmentMap& env, const SessionRequest& session,
                                                     std::chrono::milliseconds lock_wait) {
  auto path = sign_in_file_path(env);
  if (!path) return invalid(catalog::kNoProductHomeMessage);
  const SettingsError incomplete = invalid("Incomplete Quillmoret session");
  auto expiry = token_expiry(session.access_token);
  if (!expiry || !is_token_text(session.access_token) || !is_token_text(session.refresh_token) ||
      !json_object_fits_limit(session.user) || !json_object_fits_limit(session.profile)) {
    return incomplete;
  }
  const std::string folder = parent_path(*path);
  // Without a file name there is nothing to write, nor a name to derive the lock from.
  if (*path == "/" || file_name(*path).empty() || folder == *path) return invalid("Invalid Quillmoret auth path");
  // The lock file lives in the same folder, so the folder must exist before the lock can be
  // opened.
  if (auto error = ensure_settings_dir(folder)) return error;

  SignInLock lock;
  // Taken before the read and held until the function returns, after the write. Reading earlier
  // could lose another process's update and hand out the same revision twice.
  if (auto error = lock.acquire(sign_in_lock_path(*path), lock_wait)) return error;
  SettingsRead read = read_settings_file_if_present(*path);
  if (read.error) return read.error;
  OrderedJson auth = OrderedJson::object();
  if (read.text && !is_blank(*read.text)) {
    auto parsed = parse_ordered_json_strict(*read.text);
    if (!parsed || !parsed->is_object()) {
      return operation_failed("The Quillmoret sign-in file on this host is not a JSON object");
    }
    auth = std::move(*parsed);
  }
  // A stored 7 becomes 8. A missing, negative or non-integer revision starts again at 1, and the
  // largest uint64 stays as it is and doesn't wrap to 0.
  uint64_t revision = 1;
  if (auto it = auth.find("revision"); it != auth.end() && it->is_number_unsigned()) {
    uint64_t previous = it->get<uint64_t>();
    revision = previous == std::numeric_limits<uint64_t>::max() ? previous : previous + 1;
  } else if (it != auth.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
    revision = static_cast<uint64_t>(it->get<int64_t>()) + 1;
  }
  // Removed first so that a session without a user or profile doesn't inherit those of the
  // previous sign-in.
  auth.erase("user");
  auth.erase("profile");
  if (session.user) auth["user"] = *session.user;
  if (session.profile) auth["profile"] = *session.profile;
  // The whole member is replaced, so nothing from the old tokens remains. The expiry is the one
  // read from the access token itself.
  auth["tokens"] = OrderedJson{{"access_token", session.access_token},
                               {"refresh_token", session.refresh_token},
                               {"expires_at", *expiry}};
  auth["revision"] = revision;
  auth["refreshed_by"] = "quillmoret-dev";
  auth["saved_at"] = rfc3339_utc(std::chrono::system_clock::now());
  auto bytes = encode_pretty(auth);
  if (!bytes) return operation_failed("Could not encode the Quillmoret sign-in");
  return write_private_settings_file(*path, *bytes);
}

}  // namespace qm::agent_provider_settings
