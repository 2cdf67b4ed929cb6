// The browser the host starts: a user's own executable named by
// QUILLMORET_BROWSER_EXECUTABLE, or (later) the pinned build installed into
// the browser home.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace qm::browser {

// The pinned build and the size of its linux64 archive.
inline constexpr const char* kPinnedBrowserVersion = "156.0.8078.47";
inline constexpr uint64_t kPinnedBrowserDownloadBytes = 200206486;

inline constexpr const char* kBrowserExecutableVariable = "QUILLMORET_BROWSER_EXECUTABLE";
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

struct BrowserRuntimeReady {
  std::string executable;  // set when a browser can start
  std::string error;       // set otherwise
};
// May block while the runtime is made ready.
BrowserRuntimeReady ensure_browser_runtime_ready();

// "browser.runtime.status": "ready" (source "override") or "failed" for an
// override, else "missing" with the pinned version and its download size.
// Never fails.
Json browser_runtime_status();

// "browser.runtime.install": the ready document of an override, or the
// failure text (an unusable override, or no download configured).
std::variant<Json, std::string> start_browser_runtime_install();

}  // namespace qm::browser
