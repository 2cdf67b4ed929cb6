// Our RFB (VNC) client: connection set-up with None or VNC authentication,
// whole-frame reads into a framebuffer kept per size, and PNG frames.
//
// A connection is one byte stream: its users serialise all use of it. After
// an I/O or protocol error in the middle of a message it is marked broken and
// every later read or action fails with kVncLostMessage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/scoped_fd.h"

namespace qm::computer {

inline constexpr const char* kVncLostMessage = "VNC connection was lost; stop and open the computer again";

struct VncConnection {
  ScopedFd socket;
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> framebuffer;  // 4 bytes a pixel: red, green, blue, unused
  bool broken = false;
};

// Connects to 127.0.0.1:port. An empty password means none was given.
std::variant<std::unique_ptr<VncConnection>, std::string> connect_vnc(uint16_t port, std::string_view password);
// The protocol part of connect_vnc on a stream already connected (`port`
// only names it in messages).
std::variant<std::unique_ptr<VncConnection>, std::string> handshake_vnc(ScopedFd socket, uint16_t port,
                                                                         std::string_view password);

// Writes all of `bytes` to the stream; the system's error text on failure.
std::optional<std::string> send_vnc_bytes(int socket, std::string_view bytes);

// width × 4 × height, or "VNC display must be between 1×1 and 4096×2160".
std::variant<uint64_t, std::string> check_vnc_display_size(uint64_t width, uint64_t height);

// Requests and reads one complete frame into the framebuffer (no PNG).
std::optional<std::string> read_vnc_framebuffer(VncConnection& conn);
// One frame as PNG.
std::optional<std::string> read_vnc_frame(VncConnection& conn, std::string* png);

// The DES key of VNC authentication: the first 8 bytes of the password,
// zero-padded, each byte's bits reversed.
void vnc_des_key(std::string_view password, uint8_t key[8]);
// The 16-byte answer to a VNC authentication challenge.
std::string vnc_challenge_response(std::string_view password, const uint8_t challenge[16]);
// The 8 bytes of a TigerVNC password file for an 8-character password.
std::string vnc_password_file_bytes(std::string_view password);

}  // namespace qm::computer
