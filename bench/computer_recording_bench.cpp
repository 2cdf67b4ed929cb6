// Recording a 1440×900 TigerVNC desktop (Openbox and an xterm whose output
// keeps changing the screen), 240 frames, that is two minutes at 2 fps:
// - frame writes: each screenshot of a running recording (capture and frame
//   file) and the frame file write alone, against the 500 ms between frames;
// - `record stop` (stop_computer_recording: the MP4, the contact sheet, the
//   artifacts and the clean-up) versus the same ffmpeg MP4 command run alone
//   on the same frames (the floor), and versus the MP4 and sheet commands
//   run alone one after the other.
// One run of each side per round, five rounds on hard-linked copies of the
// same frames, the side that goes first alternating; prints each side's wall
// and CPU time (ffmpeg's included) per round, then the medians and ratios.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../bench/vnc_desktop.h"
#include "base/paths.h"
#include "computer_host/capture.h"
#include "computer_host/recording.h"
#include "computer_host/state_files.h"

using namespace qm;
using namespace qm::computer;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1440;
constexpr int kHeight = 900;
constexpr const char* kPassword = "rec0rd!x";
constexpr uint64_t kFrames = 240;
constexpr int kRounds = 5;

// A folder of hard links to the recording's frames.
bool link_frames(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  ::chmod(to.c_str(), 0700);
  for (uint64_t i = 0; i < kFrames; ++i) {
    const std::string name = recording_frame_name(i);
    if (::link(join_path(from, name).c_str(), join_path(to, name).c_str()) != 0) return false;
  }
  return true;
}

double cpu_seconds(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  bench::VncDesktop desktop(320, kWidth, kHeight, kPassword);
  if (!desktop.ready()) return 1;
  auto term = test::ChildProcess::spawn(
      {"/usr/bin/xterm", "-geometry", "120x40+40+40", "-fa", "DejaVu Sans Mono", "-fs", "12", "-e", "sh", "-c",
       "while :; do date; ls -la /usr/bin | head -40; sleep 0.3; done"},
      desktop.env(), false, desktop.file("xterm.log"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto connected = connect_vnc(desktop.port(), kPassword);
  if (connected.index() != 0) {
    std::fprintf(stderr, "connect: %s\n", std::get<1>(connected).c_str());
    return 1;
  }
  test::TempDir work("qbrec");
  Computer computer;
  computer.computer_id = "bench";
  computer.backend = "desktop";
  computer.state_dir = work.file("computer");
  if (ensure_private_state_dir(computer.state_dir + "/artifacts")) return 1;
  computer.live = std::make_unique<RfbBackend>(std::get<0>(std::move(connected)), std::vector<pid_t>{},
                                               std::nullopt, std::nullopt);

  // 240 frames; the recording's clock moves 500 ms a screenshot, so every
  // screenshot writes one, as housekeeping's passes do.
  Instant clock = SteadyClock::now();
  auto recording = std::make_shared<Recording>();
  recording->frames_dir = join_path(computer.state_dir, "frames-bench");
  recording->clock = [&clock] { return clock; };
  recording->started_at = clock;
  if (ensure_private_state_dir(recording->frames_dir)) return 1;
  computer.recording = recording;
  std::vector<double> shots;
  for (uint64_t i = 0; i < kFrames; ++i) {
    clock += kRecordingFrameInterval;
    const auto start = SteadyClock::now();
    if (auto e = take_computer_screenshot(computer)) {
      std::fprintf(stderr, "screenshot: %s\n", e->c_str());
      return 1;
    }
    shots.push_back(bench::ms_since(start));
  }
  if (recording->frame_count != kFrames) return 1;
  const uint64_t frame_bytes = recording->byte_count;
  // The write alone: the latest frame as a further file, 40 times.
  std::vector<double> writes;
  {
    Recording side = *recording;
    side.frames_dir = work.file("writes");
    if (ensure_private_state_dir(side.frames_dir)) return 1;
    Computer writer;
    writer.recording = std::make_shared<Recording>(side);
    for (int i = 0; i < 40; ++i) {
      clock += kRecordingFrameInterval;
      const auto start = SteadyClock::now();
      if (record_computer_frame(writer, computer.frame_png)) return 1;
      writes.push_back(bench::ms_since(start));
    }
  }
  const std::string frames = recording->frames_dir;
  computer.recording.reset();

  std::printf("recording of a %dx%d desktop: %llu frames, %.1f MiB of PNG (load %s)\n", kWidth, kHeight,
              static_cast<unsigned long long>(kFrames), frame_bytes / 1048576.0,
              test::slurp("/proc/loadavg").substr(0, 14).c_str());
  std::printf("  screenshot with frame file: median %7.2f ms, max %7.2f ms (a frame is due every 500 ms)\n",
              bench::median(shots), *std::max_element(shots.begin(), shots.end()));
  std::printf("  frame file write alone:     median %7.2f ms, max %7.2f ms\n", bench::median(writes),
              *std::max_element(writes.begin(), writes.end()));

  const auto env = test::test_environment(work.path());
  struct Side {
    std::vector<double> wall, cpu;
  };
  Side ours, floor, both;
  for (int round = 0; round < kRounds; ++round) {
    const std::string floor_dir = work.file("floor-" + std::to_string(round));
    const std::string ours_dir = join_path(computer.state_dir, "frames-" + std::to_string(round));
    if (!link_frames(frames, floor_dir) || !link_frames(frames, ours_dir)) return 1;

    // The floor: the MP4 command alone, then (for the second comparison) the sheet command.
    auto run_floor = [&] {
      std::vector<std::string> video = {"/usr/bin/ffmpeg"};
      for (auto& a : recording_video_args(floor_dir)) video.push_back(a);
      std::vector<std::string> sheet = {"/usr/bin/ffmpeg"};
      for (auto& a : contact_sheet_args(join_path(floor_dir, "recording.mp4"), kFrames,
                                        join_path(floor_dir, "contact-sheet.png"))) {
        sheet.push_back(a);
      }
      const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
      const double video_ms = bench::median_run_us(video, env, 1) / 1000;
      const double cpu1 = cpu_seconds(RUSAGE_CHILDREN);
      const double sheet_ms = bench::median_run_us(sheet, env, 1) / 1000;
      const double cpu2 = cpu_seconds(RUSAGE_CHILDREN);
      floor.wall.push_back(video_ms);
      floor.cpu.push_back(cpu1 - cpu0);
      both.wall.push_back(video_ms + sheet_ms);
      both.cpu.push_back(cpu2 - cpu0);
      return video_ms >= 0 && sheet_ms >= 0;
    };
    auto run_ours = [&] {
      auto r = std::make_shared<Recording>();
      r->frames_dir = ours_dir;
      r->frame_count = kFrames;
      r->byte_count = frame_bytes;
      computer.recording = r;
      const double cpu0 = cpu_seconds(RUSAGE_CHILDREN) + cpu_seconds(RUSAGE_SELF);
      const auto start = SteadyClock::now();
      auto stopped = stop_computer_recording(computer, clock);
      ours.wall.push_back(bench::ms_since(start));
      ours.cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) + cpu_seconds(RUSAGE_SELF) - cpu0);
      if (stopped.index() != 0) {
        std::fprintf(stderr, "record stop: %s\n", std::get<1>(stopped).c_str());
        return false;
      }
      return std::get<Json>(stopped).contains("contact_sheet") && !fs::exists(ours_dir);
    };
    // Alternate which side goes first, so neither always meets the other's caches or load.
    const bool ok = round % 2 == 0 ? run_floor() && run_ours() : run_ours() && run_floor();
    if (!ok) return 1;
    std::printf("round %d: record stop %8.1f ms (cpu %5.2f s) | MP4 alone %8.1f ms (cpu %5.2f s) | MP4 + sheet "
                "alone %8.1f ms (cpu %5.2f s)\n",
                round + 1, ours.wall.back(), ours.cpu.back(), floor.wall.back(), floor.cpu.back(), both.wall.back(),
                both.cpu.back());
    fs::remove_all(floor_dir);
  }
  const double ours_ms = bench::median(ours.wall), floor_ms = bench::median(floor.wall),
               both_ms = bench::median(both.wall);
  std::printf("medians of %d rounds (load %s):\n", kRounds, test::slurp("/proc/loadavg").substr(0, 14).c_str());
  std::printf("  record stop:                 %8.1f ms, cpu %5.2f s\n", ours_ms, bench::median(ours.cpu));
  std::printf("  ffmpeg MP4 command alone:    %8.1f ms, cpu %5.2f s  (record stop is %.3fx; target at most 1.1x)\n",
              floor_ms, bench::median(floor.cpu), ours_ms / floor_ms);
  std::printf("  MP4 and sheet commands alone: %7.1f ms, cpu %5.2f s  (record stop is %.3fx)\n", both_ms,
              bench::median(both.cpu), ours_ms / both_ms);
  term.kill(SIGTERM);
  term.wait(std::chrono::seconds(5));
  return 0;
}
