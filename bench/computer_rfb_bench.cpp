// The RFB path of the computer host against outside tools on one TigerVNC
// desktop (1440×900, Openbox and an xterm on it):
// - screenshot latency: take_computer_screenshot (frame read + PNG) versus
//   ImageMagick's `import -window root` and ffmpeg's x11grab single frame,
//   with the bare frame read (no PNG) as the floor;
// - update throughput: full frames per second of read_vnc_frame's read
//   versus a plain reference client written here.
// Prints each side and the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/capture.h"
#include "computer_host/rfb/vnc_connection.h"
#include "program_timing.h"
#include "vnc_desktop.h"
#include "support/rfb_support.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::computer;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;

namespace {

constexpr int kWidth = 1440, kHeight = 900;
constexpr const char* kPassword = "bench!pw";

// One recv may deliver only part of a message, so this loops until n bytes are in. A closed peer
// (0) and an error (negative) both give false; n of 0 succeeds without touching the socket.
bool read_all(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a closed peer into a false result instead of SIGPIPE. A partial send also
// counts as failure; the messages here are at most 28 bytes.
bool write_all(int fd, const void* buf, size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL) == ssize_t(n); }

// A plain client: its own handshake, then each Raw rectangle read whole into
// a buffer and copied row by row into its framebuffer.
class ReferenceClient {
 public:
  // The protocol fixes the order of these steps, and each read must consume its message exactly or
  // the next one starts at the wrong byte. A false return leaves the socket to the destructor.
  bool connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // Without this, Nagle's algorithm could hold back the small frame requests and slow the
    // reference.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char version[12];
    if (!read_all(fd_, version, 12) || !write_all(fd_, "RFB 003.008\n", 12)) return false;
    uint8_t count;
    if (!read_all(fd_, &count, 1)) return false;
    // The offered types are read only to get past them; the choice is always 2, VNC
    // authentication, so the server must offer it.
    std::vector<uint8_t> types(count);
    if (!read_all(fd_, types.data(), count)) return false;
    const uint8_t chosen = 2;
    uint8_t challenge[16];
    if (!write_all(fd_, &chosen, 1) || !read_all(fd_, challenge, 16)) return false;
    const std::string answer = vnc_challenge_response(kPassword, challenge);
    // The security result is a big-endian 32-bit number with 0 for success, so its last byte is
    // the one tested.
    uint8_t result[4];
    if (!write_all(fd_, answer.data(), 16) || !read_all(fd_, result, 4) || result[3] != 0) return false;
    // A shared session asks the server to keep its other clients, which matters because main still
    // holds its own connection to this desktop.
    const uint8_t shared = 1;
    uint8_t init[24];
    if (!write_all(fd_, &shared, 1) || !read_all(fd_, init, 24)) return false;
    // Sizes arrive high byte first: 5 and 160 give 5 * 256 + 160 = 1440. Bytes 4 to 19 hold the
    // server's pixel format, ignored because the setup message below replaces it.
    width_ = (init[0] << 8) | init[1];
    height_ = (init[2] << 8) | init[3];
    const uint32_t name = (uint32_t(init[20]) << 24) | (init[21] << 16) | (init[22] << 8) | init[23];
    std::vector<uint8_t> skip(name);
    if (!read_all(fd_, skip.data(), name)) return false;
    // Two messages in one write. The first 20 bytes set 32-bit little-endian true colour with red,
    // green and blue at shifts 0, 8 and 16; the last 8 allow one encoding, 0 (Raw). frame() relies
    // on both: 4 bytes a pixel and no compression.
    const uint8_t setup[28] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0,
                               2, 0, 0, 1, 0, 0, 0, 0};
    framebuffer_.assign(size_t(width_) * height_ * 4, 0);
    return write_all(fd_, setup, sizeof setup);
  }
  bool frame() {
    // The second byte, 0, marks the request as not incremental, so the server sends the whole area
    // even when nothing on screen has changed.
    uint8_t request[10] = {3, 0, 0, 0, 0, 0, uint8_t(width_ >> 8), uint8_t(width_), uint8_t(height_ >> 8),
                           uint8_t(height_)};
    if (!write_all(fd_, request, 10)) return false;
    for (;;) {
      uint8_t type;
      if (!read_all(fd_, &type, 1)) return false;
      // Type 2 is a bell, which has no body, so the next byte is a new message. Other types carry
      // bodies that are not parsed here, so they end the read.
      if (type == 2) continue;
      if (type != 0) return false;
      uint8_t head[3];
      if (!read_all(fd_, head, 3)) return false;
      const int rects = (head[1] << 8) | head[2];
      for (int i = 0; i < rects; ++i) {
        uint8_t r[12];
        if (!read_all(fd_, r, 12)) return false;
        // The last four header bytes name the encoding and are not looked at, since only Raw was
        // allowed.
        const int x = (r[0] << 8) | r[1], y = (r[2] << 8) | r[3], w = (r[4] << 8) | r[5], h = (r[6] << 8) | r[7];
        // The buffer is kept between frames, so once it has held the largest rectangle it needs no
        // new allocation.
        pixels_.resize(size_t(w) * h * 4);
        if (!read_all(fd_, pixels_.data(), pixels_.size())) return false;
        for (int row = 0; row < h; ++row) {
          // Rows are w pixels apart in the source but width_ apart in the target. In a 1440-wide
          // frame, a rectangle at (40, 40) starts at byte (40 * 1440 + 40) * 4 = 230560.
          std::memcpy(&framebuffer_[(size_t(y + row) * width_ + x) * 4], &pixels_[size_t(row) * w * 4], size_t(w) * 4);
        }
      }
      return true;
    }
  }
  ~ReferenceClient() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> framebuffer_, pixels_;
};

// The time is checked only between frames, so the last one may end late; dividing by the real
// elapsed time corrects for that. 90 frames in 3.02 s give 29.8, not 30. A failed frame gives -1.
template <typename F>
double frames_per_second(F frame, double seconds) {
  int frames = 0;
  const auto start = Clock::now();
  while (ms_since(start) < seconds * 1000) {
    if (!frame()) return -1;
    ++frames;
  }
  return frames / (ms_since(start) / 1000);
}

}  // namespace

int main() {
  bench::VncDesktop desktop(300, kWidth, kHeight, kPassword);
  if (!desktop.ready()) return 1;
  const std::string name = desktop.name();
  const uint16_t port = desktop.port();
  const auto& env = desktop.env();
  // The listing is printed once and then the shell sleeps, so the screen content stays still while
  // the tools are compared.
  auto term = test::ChildProcess::spawn({"/usr/bin/xterm", "-geometry", "100x30+40+40", "-fa", "DejaVu Sans Mono",
                                         "-fs", "12", "-e", "sh", "-c", "ls -la /usr/bin | head -60; sleep 600"},
                                        env);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto connected = connect_vnc(port, kPassword);
  if (connected.index() != 0) {
    std::fprintf(stderr, "connect: %s\n", std::get<1>(connected).c_str());
    return 1;
  }
  Computer computer;
  computer.backend = "vnc";
  computer.live = std::make_unique<RfbBackend>(std::get<0>(std::move(connected)), std::vector<pid_t>{},
                                               std::nullopt, std::nullopt);
  // This reference points into the backend that computer.live owns, so it is valid only until live
  // is reset at the end.
  VncConnection& conn = static_cast<RfbBackend&>(*computer.live).connection();

  const int runs = 25;
  std::vector<double> ours, floor;
  // Screenshot and bare read take turns on the same connection, so a change in machine load falls
  // on both medians.
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (auto e = take_computer_screenshot(computer)) {
      std::fprintf(stderr, "screenshot: %s\n", e->c_str());
      return 1;
    }
    ours.push_back(ms_since(start));
    start = Clock::now();
    if (auto e = read_vnc_framebuffer(conn)) return 1;
    floor.push_back(ms_since(start));
  }
  // "png:-" sends the PNG to standard output, so this tool writes no image file of its own; the
  // ffmpeg command does likewise.
  const double import_ms = bench::median_run_us({"import", "-window", "root", "png:-"}, env, runs) / 1000;
  const double ffmpeg_ms =
      bench::median_run_us({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size",
                            std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", name, "-frames:v", "1",
                            "-f", "image2pipe", "-c:v", "png", "-"},
                           env, runs) /
      1000;
  const double our_ms = median(ours), floor_ms = median(floor);
  std::printf("screenshot at %dx%d (median of %d; PNG %zu bytes)\n", kWidth, kHeight, runs, computer.frame_png.size());
  std::printf("  take_computer_screenshot:        %8.2f ms\n", our_ms);
  std::printf("  import -window root:             %8.2f ms  (ours is %.2fx faster)\n", import_ms, import_ms / our_ms);
  std::printf("  ffmpeg x11grab, one frame:       %8.2f ms  (ours is %.2fx faster)\n", ffmpeg_ms, ffmpeg_ms / our_ms);
  std::printf("  bare RFB frame read (floor):     %8.2f ms  (ours is %.2fx the floor)\n", floor_ms, our_ms / floor_ms);
  std::printf("  target: ahead of both tools, median under 120 ms\n");

  const double seconds = 3;
  // The outside tools ring the bell; read the queued messages off first.
  for (int i = 0; i < 10 && read_vnc_framebuffer(conn); ++i) {
  }
  // Kept outside the lambda because frames_per_second reports a failure only as -1, and the reason
  // would be lost.
  std::string read_error;
  const double our_fps = frames_per_second(
      [&] {
        auto e = read_vnc_framebuffer(conn);
        if (e) read_error = *e;
        return !e;
      },
      seconds);
  if (!read_error.empty()) std::fprintf(stderr, "frame read: %s\n", read_error.c_str());
  // It connects only after our own timing is done, so the two clients never request frames at the
  // same time.
  ReferenceClient reference;
  if (!reference.connect(port)) {
    std::fprintf(stderr, "reference client could not connect\n");
    return 1;
  }
  const double reference_fps = frames_per_second([&] { return reference.frame(); }, seconds);
  std::printf("full-frame updates at %dx%d over %.0f s\n", kWidth, kHeight, seconds);
  std::printf("  read_vnc_frame's read:           %8.1f frames/s\n", our_fps);
  std::printf("  plain reference client:          %8.1f frames/s\n", reference_fps);
  std::printf("  ratio: %.2fx (target: at least 1.0x)\n", our_fps / reference_fps);

  computer.live.reset();
  term.kill(SIGKILL);
  return 0;
}
