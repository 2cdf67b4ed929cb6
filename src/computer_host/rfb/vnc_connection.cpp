/*
 * Speaks the client side of RFB to a VNC server over a blocking socket. connect_vnc opens the
 * loopback socket and hands it to handshake_vnc, which agrees on version and authentication,
 * learns the display size and fixes the pixel format. After that, read_vnc_framebuffer sends a
 * request and handles server messages until an update has been written into the connection's
 * framebuffer, which read_vnc_frame turns into a PNG. The stream has no resynchronisation point,
 * so each message must be consumed to its last byte before the next is read.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level DES calls VNC needs
#include "computer_host/rfb/vnc_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "computer_host/rfb/png.h"

namespace qm::computer {

namespace {

// The limits below bound what sizes, counts and lengths sent by the server can make this client
// allocate or read.
constexpr uint32_t kMaxWidth = 4096;
constexpr uint32_t kMaxHeight = 2160;
constexpr uint32_t kMaxNameBytes = 65536;
constexpr int kMaxMessagesPerFrame = 128;
constexpr uint32_t kMaxRectangles = 4096;
constexpr uint32_t kMaxClipboardBytes = 1048576;
constexpr int32_t kEncodingRaw = 0;
// A pseudo-encoding: its rectangle carries a new display size instead of pixels. On the wire it is
// the two's complement value 0xFFFFFF21.
constexpr int32_t kEncodingDesktopSize = -223;
// The fixed key of the VNC password-file format.
constexpr uint8_t kPasswordFileKey[8] = {23, 82, 107, 6, 35, 78, 88, 7};

// Reads exactly `n` bytes; the system's text (or the early end) on failure.
std::optional<std::string> read_exact(int fd, void* buf, size_t n, int* err = nullptr) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  // recv may return fewer bytes than asked for, so the loop continues from `done`. A receive
  // timeout comes back as an error and ends the read.
  while (done < n) {
    ssize_t r = ::recv(fd, p + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      return os_error_text(errno);
    }
    if (r == 0) {
      // Zero tells the caller that the peer closed the stream and that there is no system error to
      // interpret.
      if (err) *err = 0;
      return std::string("VNC server closed the connection");
    }
    done += static_cast<size_t>(r);
  }
  return std::nullopt;
}

std::optional<std::string> write_exact(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE, which by default ends the process.
    ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    done += static_cast<size_t>(r);
  }
  return std::nullopt;
}

// Discards data through a fixed buffer, so the length does not decide memory use: 10,000 bytes are
// read as 4096, 4096 and 1808.
std::optional<std::string> skip_bytes(int fd, uint64_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    size_t chunk = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    if (auto e = read_exact(fd, buf, chunk)) return e;
    n -= chunk;
  }
  return std::nullopt;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to unsigned before shifting; otherwise it would be promoted to signed int,
// and a top byte of 0x80 or more would reach the sign bit.
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Moves bit i to bit 7 - i, so 0x61 (0110 0001) becomes 0x86 (1000 0110).
uint8_t reverse_bits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

// Encrypts each 8-byte block on its own (ECB), so `in` and `out` must both hold 8 × blocks bytes.
void des_encrypt_blocks(const uint8_t key[8], const uint8_t* in, uint8_t* out, size_t blocks) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule schedule;
  // The unchecked variant accepts keys without DES parity bits, which keys made from password
  // bytes generally lack.
  DES_set_key_unchecked(&k, &schedule);
  for (size_t i = 0; i < blocks; ++i) {
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in + 8 * i)), reinterpret_cast<DES_cblock*>(out + 8 * i),
                    &schedule, DES_ENCRYPT);
  }
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not
  // read again.
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(k, sizeof k);
}

void resize_framebuffer(VncConnection& c, uint64_t bytes) { c.framebuffer.resize(static_cast<size_t>(bytes), 0); }

// Reads one FramebufferUpdate's rectangles (after its type byte).
std::optional<std::string> read_update(VncConnection& c) {
  const int fd = c.socket.get();
  // One padding byte, then the rectangle count, which is why the count is taken from head + 1.
  uint8_t head[3];
  if (auto e = read_exact(fd, head, 3)) return e;
  const uint32_t count = be16(head + 1);
  if (count > kMaxRectangles) return std::string("Too many VNC rectangles");
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t r[12];
    if (auto e = read_exact(fd, r, 12)) return e;
    // Held in 64 bits so that x + w and y + h cannot wrap. On a display 1024 wide, x = 1000 with w
    // = 24 fits and w = 25 is refused.
    const uint64_t x = be16(r), y = be16(r + 2), w = be16(r + 4), h = be16(r + 6);
    const int32_t encoding = static_cast<int32_t>(be32(r + 8));
    if (encoding == kEncodingRaw) {
      if (x + w > c.width || y + h > c.height) return std::string("Unsupported or out-of-bounds VNC rectangle");
      for (uint64_t row = 0; row < h; ++row) {
        // A rectangle can be narrower than the display, so each row is read to its own place. With
        // width 100, x = 10 and y = 2, the first row starts at byte (2 × 100 + 10) × 4 = 840.
        const size_t offset = static_cast<size_t>(((y + row) * c.width + x) * 4);
        if (auto e = read_exact(fd, c.framebuffer.data() + offset, static_cast<size_t>(w * 4))) return e;
      }
    } else if (encoding == kEncodingDesktopSize) {
      // The new size is checked before anything changes. Later rectangles of the same update are
      // then bounded by the new width and height.
      auto size = check_vnc_display_size(w, h);
      if (auto* e = std::get_if<std::string>(&size)) return *e;
      resize_framebuffer(c, std::get<uint64_t>(size));
      c.width = static_cast<uint16_t>(w);
      c.height = static_cast<uint16_t>(h);
    } else {
      // The payload length of an encoding that was not requested is unknown here, so the rectangle
      // cannot be skipped.
      return std::string("Unsupported or out-of-bounds VNC rectangle");
    }
  }
  return std::nullopt;
}

std::string unreachable(uint16_t port, int err) {
  return "Cannot reach loopback VNC port " + std::to_string(port) + ": " + os_error_text(err);
}

}  // namespace

// Takes only the descriptor, so it cannot mark a connection broken; after a failure that is left
// to the caller.
std::optional<std::string> send_vnc_bytes(int socket, std::string_view bytes) {
  return write_exact(socket, bytes.data(), bytes.size());
}

// Also yields the framebuffer size in bytes: 1024×768 gives 3,145,728. The largest accepted
// display needs 35,389,440.
std::variant<uint64_t, std::string> check_vnc_display_size(uint64_t width, uint64_t height) {
  if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight) {
    return std::string("VNC display must be between 1×1 and 4096×2160");
  }
  return width * 4 * height;
}

// "abc" gives 0x86, 0x46, 0xC6 and five zero bytes. Passwords that agree in their first 8 bytes
// give the same key.
void vnc_des_key(std::string_view password, uint8_t key[8]) {
  for (size_t i = 0; i < 8; ++i) {
    key[i] = reverse_bits(i < password.size() ? static_cast<uint8_t>(password[i]) : 0);
  }
}

std::string vnc_challenge_response(std::string_view password, const uint8_t challenge[16]) {
  uint8_t key[8];
  vnc_des_key(password, key);
  uint8_t out[16];
  // The 16-byte challenge is two DES blocks, both encrypted with the same key.
  des_encrypt_blocks(key, challenge, out, 2);
  OPENSSL_cleanse(key, sizeof key);
  return std::string(reinterpret_cast<char*>(out), 16);
}

// Here the password is the data and the fixed key encrypts it, the reverse of the roles in
// vnc_challenge_response. The password is cut or zero-padded to one 8-byte block.
std::string vnc_password_file_bytes(std::string_view password) {
  uint8_t key[8];
  for (size_t i = 0; i < 8; ++i) key[i] = reverse_bits(kPasswordFileKey[i]);
  uint8_t plain[8] = {};
  for (size_t i = 0; i < 8 && i < password.size(); ++i) plain[i] = static_cast<uint8_t>(password[i]);
  uint8_t out[8];
  des_encrypt_blocks(key, plain, out, 1);
  OPENSSL_cleanse(plain, sizeof plain);
  return std::string(reinterpret_cast<char*>(out), 8);
}

std::variant<std::unique_ptr<VncConnection>, std::string> connect_vnc(uint16_t port, std::string_view password) {
  auto conn = std::make_unique<VncConnection>();
  conn->socket = ScopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn->socket.ok()) return unreachable(port, errno);
  const int fd = conn->socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return unreachable(port, errno);
  // The timeouts, 10 seconds to receive and 5 to send, apply to each socket call. A message that
  // arrives in pieces can therefore take longer in total.
  struct timeval rcv {10, 0};
  struct timeval snd {5, 0};
  int one = 1;
  // TCP_NODELAY sends small messages at once instead of holding them back to be merged.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return unreachable(port, errno);
  }
  // The connection returned is the one handshake_vnc creates; the object here has only carried the
  // socket.
  return handshake_vnc(std::move(conn->socket), port, password);
}

// The steps follow the order RFB prescribes, and each read depends on the previous message having
// been consumed exactly. `conn` is returned only once they have all succeeded.
std::variant<std::unique_ptr<VncConnection>, std::string> handshake_vnc(ScopedFd socket, uint16_t port,
                                                                         std::string_view password) {
  auto conn = std::make_unique<VncConnection>();
  conn->socket = std::move(socket);
  const int fd = conn->socket.get();
  char version[12];
  int err = 0;
  if (auto e = read_exact(fd, version, 12, &err)) {
    // A refusal or reset before the version line is reported like a failed connect. An early close
    // leaves err at 0 and keeps its own text.
    if (err == ECONNREFUSED || err == ECONNRESET) return unreachable(port, err);
    return *e;
  }
  if (std::memcmp(version, "RFB 003.", 8) != 0) return std::string("Unsupported VNC protocol");
  // Decides both the reply and the form of the security step: in 3.3 the server dictates one type
  // as a 4-byte number, while in 3.8 it offers a list and the client picks.
  const bool v33 = std::memcmp(version, "RFB 003.003\n", 12) == 0;
  if (auto e = write_exact(fd, v33 ? "RFB 003.003\n" : "RFB 003.008\n", 12)) return *e;

  bool authenticate = false;
  if (v33) {
    uint8_t t[4];
    if (auto e = read_exact(fd, t, 4)) return *e;
    const uint32_t type = be32(t);
    if (type == 2) {
      if (password.empty()) return std::string("VNC requires --password-file");
      authenticate = true;
    } else if (type == 30) {
      return std::string("The VNC server asks for an account; use its VNC password instead");
    } else if (type != 1) {
      return std::string("Unsupported VNC authentication; enable standard VNC password authentication");
    }
  } else {
    uint8_t count = 0;
    if (auto e = read_exact(fd, &count, 1)) return *e;
    if (count == 0) return std::string("VNC refused the connection");
    // Large enough for the highest value the one-byte count can hold.
    uint8_t types[255];
    if (auto e = read_exact(fd, types, count)) return *e;
    bool has_none = false, has_vnc = false;
    for (int i = 0; i < count; ++i) {
      has_none = has_none || types[i] == 1;
      has_vnc = has_vnc || types[i] == 2;
    }
    uint8_t chosen;
    // A password makes VNC authentication win even when None is also offered. With a password,
    // types {1, 2} choose 2 and {1} chooses 1; with an empty password, {2} alone is an error.
    if (!password.empty() && has_vnc) {
      chosen = 2;
      authenticate = true;
    } else if (has_none) {
      chosen = 1;
    } else {
      return std::string(
          "VNC needs password authentication (Apple Remote Desktop authentication is not supported; use Cua on "
          "macOS)");
    }
    if (auto e = write_exact(fd, &chosen, 1)) return *e;
  }
  if (authenticate) {
    uint8_t challenge[16];
    if (auto e = read_exact(fd, challenge, 16)) return *e;
    std::string answer = vnc_challenge_response(password, challenge);
    auto sent = write_exact(fd, answer.data(), answer.size());
    // Wiped before the send result is examined, so that it also happens when sending failed.
    OPENSSL_cleanse(answer.data(), answer.size());
    if (sent) return *sent;
  }
  // Version 3.3 without authentication sends no result. Reading one would stall, because the
  // server is by then waiting for the client's next byte.
  if (!v33 || authenticate) {
    uint8_t result[4];
    if (auto e = read_exact(fd, result, 4)) return *e;
    if (be32(result) != 0) return std::string("VNC authentication failed");
  }
  // A nonzero flag asks the server to leave other clients connected.
  const uint8_t shared = 1;
  if (auto e = write_exact(fd, &shared, 1)) return *e;

  // Width and height, 16 bytes of the server's pixel format, then the name length at byte 20. The
  // server's format is not read, since the setup below replaces it.
  uint8_t init[24];
  if (auto e = read_exact(fd, init, 24)) return *e;
  const uint16_t width = be16(init), height = be16(init + 2);
  auto size = check_vnc_display_size(width, height);
  if (auto* e = std::get_if<std::string>(&size)) return *e;
  conn->framebuffer.assign(static_cast<size_t>(std::get<uint64_t>(size)), 0);
  conn->width = width;
  conn->height = height;
  const uint32_t name_length = be32(init + 20);
  if (name_length > kMaxNameBytes) return std::string("VNC name exceeds limit");
  // The name is not used, but it must be consumed to reach the next message.
  if (auto e = skip_bytes(fd, name_length)) return *e;

  // Two messages sent in one write: SetPixelFormat takes 20 bytes and SetEncodings 12.
  uint8_t setup[32] = {};
  setup[0] = 0;  // SetPixelFormat
  uint8_t* pf = setup + 4;
  pf[0] = 32;  // bits per pixel
  pf[1] = 24;  // depth
  pf[2] = 0;   // little-endian
  pf[3] = 1;   // true colour
  put16(pf + 4, 255);
  put16(pf + 6, 255);
  put16(pf + 8, 255);
  // Shifts for red, green and blue. In little-endian order they put red in byte 0, green in byte 1
  // and blue in byte 2, the layout encode_rgbx_png expects: red 0x11, green 0x22, blue 0x33 arrive
  // as 11 22 33.
  pf[10] = 0;
  pf[11] = 8;
  pf[12] = 16;
  uint8_t* enc = setup + 20;
  enc[0] = 2;  // SetEncodings
  put16(enc + 2, 2);
  put32(enc + 4, static_cast<uint32_t>(kEncodingRaw));
  put32(enc + 8, static_cast<uint32_t>(kEncodingDesktopSize));
  if (auto e = write_exact(fd, setup, sizeof setup)) return *e;
  return conn;
}

std::optional<std::string> read_vnc_framebuffer(VncConnection& c) {
  if (c.broken) return std::string(kVncLostMessage);
  auto size = check_vnc_display_size(c.width, c.height);
  if (auto* e = std::get_if<std::string>(&size)) return *e;
  if (c.framebuffer.size() != std::get<uint64_t>(size)) resize_framebuffer(c, std::get<uint64_t>(size));
  const int fd = c.socket.get();
  // Type 3 with the incremental flag 0 asks for the full contents, not just changes. x and y stay
  // zero, so the request covers the whole display.
  uint8_t request[10] = {3, 0};
  put16(request + 6, c.width);
  put16(request + 8, c.height);
  // From the request on, a failure leaves the stream at an unknown place.
  auto lost = [&](std::string text) {
    c.broken = true;
    return std::optional<std::string>(std::move(text));
  };
  if (auto e = write_exact(fd, request, sizeof request)) return lost(*e);
  // Bells and clipboard messages may arrive before the update. The bound keeps a server that sends
  // only those from holding the caller forever.
  for (int i = 0; i < kMaxMessagesPerFrame; ++i) {
    uint8_t type;
    if (auto e = read_exact(fd, &type, 1)) return lost(*e);
    switch (type) {
      // A bell is just its type byte, so nothing remains to be read.
      case 2:  // Bell
        break;
      case 3: {  // ServerCutText
        // Three padding bytes and a 4-byte length, followed by the text, which is discarded.
        uint8_t head[7];
        if (auto e = read_exact(fd, head, 7)) return lost(*e);
        const uint32_t length = be32(head + 3);
        // The text is still unread at this point, so the connection cannot be used further.
        if (length > kMaxClipboardBytes) return lost("VNC clipboard exceeds limit");
        if (auto e = skip_bytes(fd, length)) return lost(*e);
        break;
      }
      case 0:
        if (auto e = read_update(c)) return lost(*e);
        return std::nullopt;
      default:
        // Without knowing the message type its length is unknown, so the start of the next message
        // cannot be found.
        return lost("Unexpected VNC server message");
    }
  }
  // Every message was read whole, so the stream still lines up: the update
  // may come later and then answers the next request.
  return std::string("VNC did not return a frame");
}

std::optional<std::string> read_vnc_frame(VncConnection& c, std::string* png) {
  if (auto e = read_vnc_framebuffer(c)) return e;
  // The size is taken after the read because the update may have changed it. An encoding error
  // does not mark the connection broken, as the stream is already past the update.
  return encode_rgbx_png(c.width, c.height, c.framebuffer.data(), png);
}

}  // namespace qm::computer
