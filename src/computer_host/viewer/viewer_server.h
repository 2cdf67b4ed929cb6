// The live viewer's loopback HTTP endpoint: the accept loop, one request per
// connection (the page, or a command of a grant's person), the response
// writer with its drain, artifact downloads and the control upkeep that
// keeps a polling person in control.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "computer_host/computer.h"
#include "computer_host/status.h"

namespace qm::computer {

inline constexpr int kMaxViewerConnections = 32;
inline constexpr size_t kMaxViewerArtifactBytes = 25165824;

// The viewer page (one HTML document with its style and script inline).
std::string_view computer_viewer_page();

// Serves the listener until the process ends.
[[noreturn]] void computer_viewer_accept(std::shared_ptr<ComputerHostState> state, int listener);

// One request on `fd` (closed here).
void serve_computer_viewer_connection(const std::shared_ptr<ComputerHostState>& state, int fd);

// Head, body, end of the sending side, then up to 1 MiB or 1 s of whatever
// the client still sends. The error text, or nullopt.
std::optional<std::string> write_computer_viewer_response(int fd, std::string_view status,
                                                          std::string_view content_type, std::string_view body);
// The same with the body given as consecutive pieces (sent without joining them).
std::optional<std::string> write_computer_viewer_response(int fd, std::string_view status,
                                                          std::string_view content_type,
                                                          std::span<const std::string_view> body);

// The command of an authorised body as the grant's person: the verb check,
// the frame stamp, the verb (artifact-read here, the rest through the
// dispatcher) and the control upkeep.
JsonOutcome run_viewer_command(ComputerHostState& state, const std::string& token, const Json& body);

}  // namespace qm::computer
