// The tools a Linux desktop needs (TigerVNC's X server, Openbox, xauth):
// which are missing, their installation with the embedded provisioning
// script, and the doctor report of what this host can run.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::computer {

// The reported names of the missing required tools, in the order "TigerVNC",
// "Openbox", "xauth".
std::vector<std::string> detect_desktop_tools();

// Installs the missing tools (up to 600 s) under one lock per process, so
// concurrent callers never run the script twice: the result object
// {"installed", "terminal", "ffmpeg"} or the error text. Runs nothing when
// nothing is missing.
std::variant<Json, std::string> provision_linux_desktop();

// The provisioning script, a constant: nothing from a request or the
// environment enters its text.
std::string_view desktop_provisioning_script();

// What this host can run; `computer_home` holds the native driver's runtime.
// Never fails: paths that are not UTF-8 are shown with U+FFFD.
Json computer_doctor_report(const std::string& computer_home);

}  // namespace qm::computer
