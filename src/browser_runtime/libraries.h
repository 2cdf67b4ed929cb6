// Whether a browser executable can start on this host, whether fonts are
// present, and the installation of the system packages it is missing (an
// embedded shell installer for Debian and Ubuntu), with one process-wide
// state that the runtime status reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::browser {

// Not started, then running, then done or failed. Done is final for the
// life of the process; failed is retried by the next request.
struct LibraryInstallState {
  enum class Phase { kNotStarted, kRunning, kDone, kFailed };
  Phase phase = Phase::kNotStarted;
  std::string message;  // when failed
};
LibraryInstallState library_install_state();
void set_library_install_state(LibraryInstallState state);

// Runs `executable --version` (15 s): nullopt when it exits 0, else why not
// ("the system library X is missing", its first error line, ...).
std::optional<std::string> check_browser_runtime_starts(const std::string& executable);

// A font anywhere down to depth 4 of the system and user font folders.
bool fonts_present();
// A file named like a font in `dir` or, while `depth` is above 0, in its
// folders (links followed) down to `depth` levels; at most 4096 entries a
// folder are looked at. An unreadable folder counts as empty.
bool dir_has_font_files(const std::string& dir, int depth);

// The first line of `text` that is not blank, trimmed and cut to 600
// characters.
std::optional<std::string> first_error_line(std::string_view text);

// Makes `executable` startable: runs the installer script when the browser
// does not start or no font is present, then checks again. nullopt on
// success, else the message (also kept as the failed state).
std::optional<std::string> install_browser_libraries(const std::string& executable);
// Thread body "browser-libraries": the outcome stays in the state.
void install_browser_libraries_thread(std::string executable);

// The installer script written to "browser-libraries.sh" in the browser home.
std::string_view browser_libraries_script();

}  // namespace qm::browser
