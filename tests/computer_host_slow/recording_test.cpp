// Recordings of a real TigerVNC desktop on the host socket, assembled by the
// real ffmpeg: record start, frames at 2 per second for about 10 s, record
// stop (an H.264 video at 2 fps with a 960-pixel contact sheet, no frame
// folder left), a second stop, GIF previews, and "stop" while recording.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/computer_host_support.h"
#include "support/rfb_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives full paths, so a result can be handed straight to png_count. Directory order is
// unspecified, so the test relies only on how many there are, or on the first when there is
// exactly one.
std::vector<std::string> frame_folders(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("frames-")) out.push_back(e.path().string());
  }
  return out;
}

// Counts only names of six digits, such as 000012.png, so a file under another name doesn't count
// as a frame. The error_code overload makes a folder that cannot be opened count as 0 instead of
// throwing inside a polling loop.
size_t png_count(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (std::regex_match(e.path().filename().string(), std::regex("[0-9]{6}\\.png"))) ++n;
  }
  return n;
}

// With -count_frames ffprobe decodes the stream, so nb_read_frames is a real count rather than
// container metadata. ffprobe writes it as a JSON string, which is why the caller runs it through
// stoi.
Json ffprobe(const std::string& path) {
  const std::string out = run_capture(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,r_frame_rate,nb_read_frames,width,height -of json '" +
      path + "'");
  auto parsed = parse_json_strict(out);
  if (!parsed || !parsed->contains("streams") || (*parsed)["streams"].empty()) return Json::object();
  return (*parsed)["streams"][0];
}

TEST(RecordingDesktop, RecordToVideoContactSheetAndGif) {
  DisplayTestLock displays;
  TempDir worktree("qrcw");
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  auto command = [&](const std::vector<std::string>& argv) { return outcome(host.command(argv, worktree.path())); };
  Json opened = command({"open"});
  ASSERT_FALSE(opened.contains("failed")) << opened.dump();
  const std::string id = opened["computer_id"];
  const std::string dir = host.computer_home() + "/sessions/" + id;
  EXPECT_EQ(opened["capabilities"]["recording"], true);

  // A missing action and an unknown one must give the same message. The loop copies each argv
  // because the id is appended to it.
  for (auto argv : {std::vector<std::string>{"record"}, {"record", "pause"}}) {
    argv.insert(argv.end(), {"--id", id});
    EXPECT_EQ(command(argv)["failed"], "record needs start, stop, or gif");
  }
  // Has to run before the first recording, while the session has no video to convert.
  EXPECT_EQ(command({"record", "gif", "--id", id})["failed"], "Record a video first");

  // Taken before the start command, so the measured time covers the whole recording.
  const auto began = Clock::now();
  Json started = command({"record", "start", "--id", id});
  ASSERT_FALSE(started.contains("failed")) << started.dump();
  EXPECT_EQ(started["recording"], true);
  EXPECT_EQ(command({"record", "start", "--id", id})["failed"], "Already recording");
  // One folder shows that the refused second start left none of its own behind.
  auto folders = frame_folders(dir);
  ASSERT_EQ(folders.size(), 1u);
  // Housekeeping captures every 500 ms while recording: about 10 s of frames.
  ASSERT_TRUE(eventually([&] { return png_count(folders[0]) >= 20; }, std::chrono::seconds(120)));
  Json video = command({"record", "stop", "--id", id});
  // Includes the time stop itself took, which only loosens the upper bound on frames below: 10.4 s
  // gives 20 + 2 = 22.
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ASSERT_FALSE(video.contains("failed")) << video.dump();
  EXPECT_EQ(video["kind"], "video");
  EXPECT_TRUE(std::string(video["path"]).ends_with(".mp4"));
  EXPECT_EQ(video["bytes"], fs::file_size(std::string(video["path"])));

  const Json stream = ffprobe(video["path"]);
  EXPECT_EQ(stream["codec_name"], "h264") << stream.dump();
  EXPECT_EQ(stream["r_frame_rate"], "2/1");
  EXPECT_EQ(stream["width"], 1440);
  EXPECT_EQ(stream["height"], 900);
  const int frames = std::stoi(stream.value("nb_read_frames", std::string("0")));
  EXPECT_GE(frames, 20);
  // Never more than one frame per 500 ms, however fast the captures come.
  EXPECT_LE(frames, static_cast<int>(seconds * 2) + 2);

  ASSERT_TRUE(video["contact_sheet"].is_object()) << video.dump();
  const Json& sheet = video["contact_sheet"];
  EXPECT_EQ(sheet["kind"], "screenshot");
  auto decoded = decode_png(slurp(sheet["path"]));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 960u);
  EXPECT_TRUE(frame_folders(dir).empty());
  EXPECT_EQ(command({"record", "stop", "--id", id})["failed"], "No recording is running");

  Json gif = command({"record", "gif", "--id", id});
  ASSERT_FALSE(gif.contains("failed")) << gif.dump();
  EXPECT_EQ(gif["kind"], "gif");
  const std::string gif_bytes = slurp(gif["path"]);
  // Guards the reads of bytes 6 and 7 below.
  ASSERT_GE(gif_bytes.size(), 10u);
  EXPECT_EQ(gif_bytes.substr(0, 4), "GIF8");
  // A GIF header stores its width in bytes 6 and 7, low byte first: 0x80 and 0x02 give 128 + 512 =
  // 640. Without the casts, a signed char 0x80 would extend to a negative int and spoil the
  // result.
  EXPECT_EQ(static_cast<uint8_t>(gif_bytes[6]) | (static_cast<uint8_t>(gif_bytes[7]) << 8), 640);
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("preview-")) << e.path();
  }

  // "stop" while recording finishes the recording first.
  ASSERT_FALSE(command({"record", "start", "--id", id}).contains("failed"));
  // Looked up again because the first recording's folder is gone; the polling lambda reads this
  // new entry.
  folders = frame_folders(dir);
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_TRUE(eventually([&] { return png_count(folders[0]) >= 2; }, std::chrono::seconds(120)));
  Json stopped = command({"stop", "--id", id});
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["recording"], false);
  EXPECT_EQ(stopped["error"], nullptr);
  // Each comparison adds 0 or 1. The expected two are the earlier video and the one finished by
  // this stop; contact sheets and the GIF have other kinds.
  size_t videos = 0;
  for (const auto& a : stopped["artifacts"]) videos += a["kind"] == "video";
  EXPECT_EQ(videos, 2u);
  EXPECT_TRUE(frame_folders(dir).empty());
}

}  // namespace
}  // namespace qm::test
