/*
 * Finds the programs a Linux desktop needs, installs them when some are missing, and reports the
 * host's condition. Detection is the shared base: provisioning runs it before and after the
 * install script, and the report derives its readiness from it. The terminal and ffmpeg are
 * optional, so their absence shows as null and fails nothing.
 */
#include "computer_host/backend/desktop_tools.h"

#include <sys/stat.h>

#include <mutex>

#include "base/paths.h"
#include "computer_host/backend/helper_process.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/desktop_driver.h"
#include "computer_host/native/install_driver.h"

namespace qm {
// Declared in qm rather than qm::computer, because the namespace is part of the name the linker
// looks for.
std::string_view embedded_desktop_provisioning_script();
}  // namespace qm

namespace qm::computer {

namespace {

constexpr uint64_t kProvisioningTimeoutSeconds = 600;
constexpr size_t kProvisioningOutputTail = 2000;

std::mutex& provisioning_lock() {
  static std::mutex lock;
  return lock;
}

// The server may be installed under either name; Xvnc wins when both exist.
std::optional<std::string> find_x_server() {
  if (auto xvnc = find_executable("Xvnc")) return xvnc;
  return find_executable("Xtigervnc");
}

// A path can hold arbitrary bytes, while a JSON string must be valid UTF-8.
Json path_or_null(const std::optional<std::string>& path) {
  return path ? Json(to_valid_utf8(*path)) : Json(nullptr);
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// stat follows links, so a link to a regular file counts and a dangling one doesn't.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The names returned are for people to read, in error texts and the report; they are not the
// executables searched for.
std::vector<std::string> detect_desktop_tools() {
  std::vector<std::string> missing;
  if (!find_x_server()) missing.emplace_back("TigerVNC");
  if (!find_executable("openbox")) missing.emplace_back("Openbox");
  if (!find_executable("xauth")) missing.emplace_back("xauth");
  return missing;
}

std::string_view desktop_provisioning_script() { return embedded_desktop_provisioning_script(); }

// Returns the JSON result on success and an error text as the string alternative.
std::variant<Json, std::string> provision_linux_desktop() {
  // Held across both check and install, so a second caller waits and then finds the tools present
  // instead of running the script again.
  std::lock_guard<std::mutex> guard(provisioning_lock());
  if (!detect_desktop_tools().empty()) {
    // With -s the shell reads its commands from standard input, so the script needs no file on
    // disk.
    auto run = run_helper_process({"/bin/sh", {"-s"}, helper_environment({}), ""}, desktop_provisioning_script(),
                                  kProvisioningTimeoutSeconds);
    if (run.error) return "Could not install the Linux desktop tools. " + *run.error;
    // A run without an error is not taken as proof: the tools are searched for again.
    const auto still = detect_desktop_tools();
    if (!still.empty()) {
      // Keeps the end of the output: of 5,000 bytes, those from 3,000 on. The comparison keeps a
      // shorter output from wrapping the unsigned subtraction.
      const size_t from = run.output.size() > kProvisioningOutputTail ? run.output.size() - kProvisioningOutputTail : 0;
      return "Desktop provisioning finished but " + join_names(still) + " is still missing. " +
             to_valid_utf8(std::string_view(run.output).substr(from));
    }
  }
  Json result = Json::object();
  result["installed"] = true;
  result["terminal"] = path_or_null(find_executable("xterm"));
  result["ffmpeg"] = path_or_null(find_executable("ffmpeg"));
  return result;
}

// Only looks and installs nothing, so it doesn't wait for a provisioning run; during one it shows
// the tools found at that moment.
Json computer_doctor_report(const std::string& computer_home) {
  const auto missing = detect_desktop_tools();
  const std::string driver = native_driver_path(computer_home);
  Json report = Json::object();
  report["platform"] = "linux";
  report["default_backend"] = "desktop";
  report["ready"] = missing.empty();
  report["native_driver"] = to_valid_utf8(driver);
  report["native_installed"] = is_regular_file(driver);
  // The version constant built into this program, not one read from the installed driver.
  report["native_version"] = kCuaDriverVersion;
  report["native_permissions"] =
      "Opening a computer on macOS starts CuaDriver in the desktop session of the account signed in at the screen; "
      "grant it Accessibility and Screen Recording, then allow its one-time screen capture request, when asked";
  report["xvnc"] = path_or_null(find_x_server());
  report["window_manager"] = path_or_null(find_executable("openbox"));
  report["terminal"] = path_or_null(find_executable("xterm"));
  report["ffmpeg"] = path_or_null(find_executable("ffmpeg"));
  report["missing"] = missing;
  report["install"] =
      "Missing tools install automatically when a computer opens (root or passwordless sudo on Debian/Ubuntu)";
  report["windows"] = "VNC attach supported; native Windows host not shipped";
  return report;
}

}  // namespace qm::computer
