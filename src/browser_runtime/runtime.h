// The browser the host starts: a user's own executable named by
// QUILLMORET_BROWSER_EXECUTABLE, or the pinned build downloaded, verified and
// unpacked into the browser home by a background installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::browser {

inline constexpr const char* kBrowserExecutableVariable = "QUILLMORET_BROWSER_EXECUTABLE";
// Where the pinned archive is fetched from ("https://host[:port]"; the
// manifest's archive path is appended), its digest and (optionally) its size.
inline constexpr const char* kBrowserRuntimeOriginVariable = "QUILLMORET_BROWSER_RUNTIME_ORIGIN";
inline constexpr const char* kBrowserRuntimeSha256Variable = "QUILLMORET_BROWSER_RUNTIME_SHA256";
inline constexpr const char* kBrowserRuntimeSizeVariable = "QUILLMORET_BROWSER_RUNTIME_SIZE";
inline constexpr const char* kBrowserRuntimeNotConfiguredText =
    "The browser runtime download is not configured: set QUILLMORET_BROWSER_EXECUTABLE, or "
    "QUILLMORET_BROWSER_RUNTIME_ORIGIN and QUILLMORET_BROWSER_RUNTIME_SHA256";

// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::string& path);

struct BrowserOverride {
  std::string path;   // set when the override names an executable
  std::string error;  // set when it names something else
};
// nullopt when the variable is unset or empty; read afresh at every call.
std::optional<BrowserOverride> browser_executable_override();

// One downloadable build of the pinned version.
struct Artifact {
  std::string platform;
  std::string url;
  std::string sha256;
  std::string executable;  // inside the unpacked archive
  uint64_t size = 0;
};
struct Manifest {
  std::string version;
  std::vector<Artifact> artifacts;
};
// Every member is required; a negative size is refused. The message names
// what is wrong.
std::variant<Manifest, std::string> parse_browser_runtime_manifest(std::string_view text);
// The manifest compiled into the program.
std::string_view embedded_browser_runtime_manifest();

struct RuntimeSelection {
  std::string runtime_dir;  // <browser home>/runtimes/<version>/<platform>
  Manifest manifest;
  Artifact artifact;  // with the configured origin, digest and size applied
};
struct SelectionFailure {
  std::string message;
  // True when the host has no usable build; false when only the download
  // settings are missing or malformed (then version and size describe the
  // manifest's build).
  bool unsupported = false;
  std::string version;
  uint64_t download_bytes = 0;
};
std::variant<RuntimeSelection, SelectionFailure> select_browser_runtime_artifact();

// The installed executable when the runtime directory's marker holds the
// artifact's digest and the executable can run; else nullopt.
std::optional<std::string> read_verified_sha256(const std::string& runtime_dir, const Artifact& artifact);

// The lower-case hex SHA-256 of everything readable from `fd`, read in 64 KiB
// blocks; nullopt with `error` set when reading fails.
std::optional<std::string> sha256_hex_of_fd(int fd, std::string* error);

struct BrowserRuntimeReady {
  std::string executable;  // set when a browser can start
  std::string error;       // set otherwise
};
// Blocks while the runtime is installed (up to 960 s) and while missing
// system libraries are installed.
BrowserRuntimeReady ensure_browser_runtime_ready();

// "browser.runtime.status". Never fails.
Json browser_runtime_status();

// "browser.runtime.install": starts (or joins) the installation and gives the
// status document, or the failure text.
std::variant<Json, std::string> start_browser_runtime_install();

}  // namespace qm::browser
