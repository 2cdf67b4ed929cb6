// Observation on a 1440×900 desktop of a computer host:
// - `screenshot shot.png` on the host socket versus ImageMagick's
//   `import -window root shot.png` on the same display;
// - zoom's decode, crop and encode (no capture) of a 400×300 region of the
//   frame versus `convert-im6.q16 -crop` of the same PNG file.
// Prints each side and the ratios.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "computer_host/rfb/png.h"
#include "program_timing.h"
#include "support/computer_host_support.h"
#include "support/test_client.h"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

// Takes its vector by value, so sorting leaves the caller's samples in run order. It needs at
// least one sample: 25 give index 12, the true middle, while an even count gives the upper of the
// two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  test::TestComputerHost host;
  test::TempDir worktree("qobw");
  if (!host.ready()) return 1;
  auto opened = host.command({"open"}, worktree.path());
  if (!opened || !opened->contains("result")) {
    std::fprintf(stderr, "open failed: %s\n", opened ? opened->dump().c_str() : "no reply");
    return 1;
  }
  const Json status = (*opened)["result"];
  const std::string id = status["computer_id"], display = status["display"];
  // The outside tool connects to the X display itself, so it needs this session's authority file
  // as well as the display name.
  const std::string xauthority = host.computer_home() + "/sessions/" + id + "/Xauthority";
  const int runs = 25;

  std::vector<double> ours;
  for (int i = 0; i < runs; ++i) {
    // Each run writes a new file, and shot0.png must outlast the loop because the zoom half reads
    // it.
    const std::string path = worktree.file("shot" + std::to_string(i) + ".png");
    const auto start = Clock::now();
    auto reply = host.command({"screenshot", path, "--id", id}, worktree.path());
    // The sample is taken before the reply is checked, which keeps the check out of the figure.
    ours.push_back(ms_since(start));
    if (!reply || !reply->contains("result")) return 1;
  }
  const auto env = test::test_environment(host.home(), {"DISPLAY=" + display, "XAUTHORITY=" + xauthority});
  const std::string import_out = worktree.file("import.png");
  std::vector<double> imports;
  for (int i = 0; i < runs; ++i) {
    ::unlink(import_out.c_str());
    // A run count of 1 makes each call one sample in microseconds, divided by 1000 for
    // milliseconds. The old output is removed before the timed call.
    imports.push_back(bench::median_run_us({"import", "-window", "root", import_out}, env, 1) / 1000);
  }
  const double our_ms = median(ours), import_ms = median(imports);
  std::printf("screenshot shot.png on the host socket, 1440x900 (median of %d)\n", runs);
  std::printf("  dev computer screenshot shot.png: %8.2f ms\n", our_ms);
  std::printf("  import -window root shot.png:     %8.2f ms  (ours is %.2fx faster; target ahead of it)\n",
              import_ms, import_ms / our_ms);

  const std::string frame_path = worktree.file("shot0.png");
  // Read once, outside the timed loop, so our figure has no file access in it; convert starts a
  // process and opens the file on every run.
  const std::string frame = test::slurp(frame_path);
  std::vector<double> zooms;
  size_t crop_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    computer::DecodedFrame decoded;
    // Both codec calls return something truthy on failure, so a true result ends the program.
    if (computer::decode_frame_png(frame, &decoded)) return 1;
    const std::string rgb = computer::frame_region_rgb(decoded, 100, 100, 400, 300);
    std::string png;
    if (computer::encode_frame_png(400, 300, rgb, &png)) return 1;
    zooms.push_back(ms_since(start));
    crop_bytes = png.size();
  }
  // 400x300+100+100 is the same region as the (100, 100, 400, 300) above, and +repage drops the
  // crop's canvas offset.
  const double convert_ms = bench::median_run_us({"convert-im6.q16", frame_path, "-crop", "400x300+100+100", "+repage",
                                                  worktree.file("crop.png")},
                                                 env, runs) /
                            1000;
  const double zoom_ms = median(zooms);
  std::printf("zoom of 400x300 at (100, 100) from the 1440x900 frame (decode, crop, encode; PNG %zu bytes)\n",
              crop_bytes);
  std::printf("  ours:                             %8.2f ms\n", zoom_ms);
  std::printf("  convert-im6.q16 -crop:            %8.2f ms  (ours is %.2fx faster; target ahead of it)\n",
              convert_ms, convert_ms / zoom_ms);
  host.command({"stop", "--id", id}, worktree.path());
  return 0;
}
