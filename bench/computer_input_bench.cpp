// Input round trips on one TigerVNC desktop (1440×900, Openbox), each side
// and the ratio:
// - `click` through the host socket (events plus the final screenshot)
//   versus `xdotool click` followed by `import -window root`;
// - a batch of 32 clicks and a `type` of 64 KiB on our RFB connection,
//   events only, until the X server answers a frame request sent after
//   them, versus `xdotool click --repeat 32` and `xdotool type --delay 0` of
//   the same text.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/rfb/input.h"
#include "computer_host/rfb/vnc_connection.h"
#include "support/computer_host_support.h"
#include "support/rfb_support.h"
#include "support/test_client.h"
#include "vnc_desktop.h"

using namespace qm;
using namespace qm::computer;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;

namespace {

// Compares two ways of driving one desktop with command-line tools that do the same work. A host
// process first opens the desktop and its click command is timed; that computer is then stopped,
// and a direct VNC connection serves the cases that send events only. In those, round_trip ends
// each run once the server has worked through the events. Each case goes through median_ms, and
// report prints the two sides.
constexpr int kWidth = 1440, kHeight = 900;
constexpr const char* kPassword = "bench!pw";
constexpr int kRuns = 15;

// The step returns whether it worked. The first failure ends the case with -1, so a median never
// rests on fewer runs than asked for.
template <typename F>
double median_ms(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!f()) return -1;
    times.push_back(ms_since(start));
  }
  return median(times);
}

// Runs a program to its end (its output to the null device); false when it
// cannot start or fails.
bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  SpawnSpec spec;
  spec.program = argv.front();
  spec.argv = argv;
  spec.env = env;
  // Bare names such as xdotool are looked up in these directories.
  spec.search_path = "/usr/local/bin:/usr/bin:/bin";
  int error = 0;
  auto pid = spawn_process(spec, &error);
  if (!pid) return false;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  // The exit status has a meaning only after a normal exit, so a program killed by a signal counts
  // as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A 1×1 frame request, then its answer: every event sent before it has been
// handled by the server.
bool round_trip(VncConnection& conn) {
  // Type 3, then 0 for a full rather than an incremental update, so the server answers even when
  // nothing on the screen changed. The rest is x 0, y 0, width 1 and height 1, two bytes each with
  // the high byte first.
  const uint8_t request[10] = {3, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  // A value returned here means that sending failed.
  if (send_vnc_bytes(conn.socket.get(), std::string_view(reinterpret_cast<const char*>(request), 10))) return false;
  // recv may give fewer bytes than asked for, so this loops until the count is reached; a closed
  // connection or an error ends it with false.
  auto read_all = [&](void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
      ssize_t r = ::recv(conn.socket.get(), p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  for (;;) {
    uint8_t type = 0;
    if (!read_all(&type, 1)) return false;
    if (type == 2) continue;  // bell
    // The length of other messages is not known here, so the start of the next one could not be
    // found.
    if (type != 0) return false;
    uint8_t head[3];
    if (!read_all(head, 3)) return false;
    // The first byte is padding; the other two are the rectangle count.
    const int rects = (head[1] << 8) | head[2];
    for (int i = 0; i < rects; ++i) {
      uint8_t r[12];
      if (!read_all(r, 12)) return false;
      // Bytes 4 to 7 are width and height, and a pixel takes 4 bytes, so a 1×1 rectangle has 4
      // bytes to read. This holds for raw 32-bit pixels. They are read and dropped so that the
      // next call starts at a message boundary.
      const size_t bytes = size_t((r[4] << 8) | r[5]) * ((r[6] << 8) | r[7]) * 4;
      std::vector<uint8_t> pixels(bytes);
      if (bytes && !read_all(pixels.data(), bytes)) return false;
    }
    return true;
  }
}

// The ratio is the other time over ours, so above 1 means we are faster: 10 ms against 25 ms
// prints 2.50x.
void report(const char* what, double ours, const char* other_name, double other) {
  std::printf("%s\n  ours:   %9.2f ms\n  %-6s  %9.2f ms\n  ratio:  %.2fx (%s)\n", what, ours, other_name, other,
              other / ours, ours <= other ? "ours ahead" : "ours behind");
}

}  // namespace

int main() {
  bench::VncDesktop desktop(320, kWidth, kHeight, kPassword);
  if (!desktop.ready()) return 1;
  const uint16_t port = desktop.port();
  const auto& env = desktop.env();
  // The open command reads the password from this file. The braces around the stream close it, so
  // the text is written out before the host looks.
  const std::string plain = desktop.file("plain");
  { std::ofstream(plain) << kPassword << "\n"; }
  ::chmod(plain.c_str(), 0600);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The host attaches to the same display as a vnc computer.
  test::TempDir worktree("qinw");
  test::TestComputerHost host;
  if (!host.ready()) return 1;
  Json opened = test::outcome(
      host.command({"open", "--backend", "vnc", "--port", std::to_string(port), "--password-file", plain},
                   worktree.path()));
  if (opened.contains("failed")) {
    std::fprintf(stderr, "open: %s\n", opened.dump().c_str());
    return 1;
  }
  const std::string id = opened["computer_id"];
  uint64_t generation = opened["generation"];
  const double host_click = median_ms(kRuns, [&] {
    Json r = test::outcome(host.command({"click", "700", "450", "--id", id, "--generation", std::to_string(generation)},
                                        worktree.path()));
    if (r.contains("failed")) {
      std::fprintf(stderr, "click: %s\n", r.dump().c_str());
      return false;
    }
    // The next click has to carry the generation from the latest answer, so it is taken over after
    // each success.
    generation = r["generation"];
    return true;
  });
  const double tool_click = median_ms(kRuns, [&] {
    return run({"xdotool", "mousemove", "700", "450", "click", "1"}, env) &&
           run({"import", "-window", "root", "png:-"}, env);
  });
  report("click with its screenshot (median of 15)", host_click, "xdotool+import:", tool_click);
  (void)host.command({"stop", "--id", id}, worktree.path());

  // Alternative 0 holds the connection and alternative 1 the error text. The reference taken below
  // points into this variable, which must therefore outlive it.
  auto connected = connect_vnc(port, kPassword);
  if (connected.index() != 0) {
    std::fprintf(stderr, "connect: %s\n", std::get<1>(connected).c_str());
    return 1;
  }
  VncConnection& conn = *std::get<0>(connected);
  const Json click = Json{{"type", "click"}, {"x", 700}, {"y", 450}};
  const double our_clicks = median_ms(kRuns, [&] {
    for (int i = 0; i < 32; ++i) {
      if (deliver_vnc_action(conn, click).index() != 0) return false;
    }
    // Without this wait the time would end when the bytes were handed to the socket, not when the
    // server had handled the clicks.
    return round_trip(conn);
  });
  // Without --delay, xdotool pauses between repeats, so this figure is largely waiting; the next
  // one takes the pauses out.
  const double tool_clicks = median_ms(5, [&] { return run({"xdotool", "click", "--repeat", "32", "1"}, env); });
  const double tool_clicks_no_delay =
      median_ms(kRuns, [&] { return run({"xdotool", "click", "--repeat", "32", "--delay", "0", "1"}, env); });
  report("32 clicks, events only (median)", our_clicks, "xdotool:", tool_clicks);
  std::printf("  (xdotool click --repeat 32 --delay 0: %.2f ms, ratio %.2fx)\n", tool_clicks_no_delay,
              tool_clicks_no_delay / our_clicks);

  std::string text;
  while (text.size() < 65536) text += "the quick brown fox jumps over the lazy dog ";
  // The phrase has 44 characters, so the loop stops at 1490 copies, 65560 bytes, and the last 24
  // are cut off.
  text.resize(65536);
  const Json type = Json{{"type", "type"}, {"text", text}};
  const double cpu_before = desktop.server_cpu_seconds();
  const double our_type = median_ms(5, [&] { return deliver_vnc_action(conn, type).index() == 0 && round_trip(conn); });
  // The divisor must match the five runs above: 0.5 s of CPU time in all gives 100 ms for each.
  // The reading is taken before xdotool types, so its load is not counted.
  const double server_cpu_ms = (desktop.server_cpu_seconds() - cpu_before) * 1000 / 5;
  // The text travels as one program argument, and Linux limits a single one to 128 KiB, so a much
  // longer text would not start.
  const double tool_type = median_ms(3, [&] { return run({"xdotool", "type", "--delay", "0", text}, env); });
  report("type of 64 KiB, events only (median)", our_type, "xdotool:", tool_type);
  std::printf("  X server CPU per 64 KiB of our typing: %.0f ms\n", server_cpu_ms);
  std::printf("  target: 64 KiB typed in under 500 ms: %s\n", our_type < 500 ? "met" : "missed");

  return 0;
}
