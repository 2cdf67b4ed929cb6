// The Linux backends of a computer: a private X desktop (TigerVNC's X
// server, Openbox, a root colour and a terminal) or an existing loopback VNC
// server, both seen through our RFB client.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "computer_host/computer.h"
#include "computer_host/rfb/vnc_connection.h"

namespace qm::computer {

// The VNC variant of a live backend. Dropping it closes the RFB socket,
// ends the desktop's children (SIGTERM, up to 2 s, then SIGKILL) and removes
// the X server's lock and socket in /tmp when they name our ended server.
class RfbBackend : public ComputerBackend {
 public:
  RfbBackend(std::unique_ptr<VncConnection> connection, std::vector<pid_t> children,
             std::optional<int> display_number, std::optional<std::string> xauthority);
  ~RfbBackend() override;
  RfbBackend(const RfbBackend&) = delete;
  RfbBackend& operator=(const RfbBackend&) = delete;

  Kind kind() const override { return Kind::kRfb; }
  std::optional<std::string> display_name() const override;
  std::optional<std::string> xauthority_path() const override { return xauthority_; }

  VncConnection& connection() { return *connection_; }
  const std::vector<pid_t>& children() const { return children_; }

 private:
  std::unique_ptr<VncConnection> connection_;
  std::vector<pid_t> children_;  // X server, Openbox, terminal
  std::optional<int> display_number_;
  std::optional<std::string> xauthority_;
};

using BackendOutcome = std::variant<std::unique_ptr<ComputerBackend>, std::string>;

// "desktop", "vnc" ("native" is refused on this host). `options` holds
// "port", "password_file", "width", "height".
BackendOutcome open_computer_backend(const std::string& backend, const Json& options, const std::string& state_dir,
                                     const std::string& working_dir);

// Ends children the way a released desktop does (SIGTERM, 2 s, SIGKILL).
void end_desktop_children(const std::vector<pid_t>& children);

// True when a TCP listener on 127.0.0.1:`port` is a socket held open by `pid`.
bool port_listener_belongs_to(uint16_t port, pid_t pid);

}  // namespace qm::computer
