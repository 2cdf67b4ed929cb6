// Recordings in-process on a computer whose live session is our RFB client on
// the fake VNC server, with the host's clock injected and the ffmpeg stand-in
// alone on PATH: the frame rule, the exact ffmpeg argument lists, every way a
// stop can fail, GIF previews, the stop verb and housekeeping's limits.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/capture.h"
#include "computer_host/command.h"
#include "computer_host/host_service.h"
#include "computer_host/live_computer_fixture.h"
#include "computer_host/recording.h"
#include "support/computer_stand_ins.h"
#include "support/rfb_support.h"
#include "support/scoped_env.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRfbServer;
using test::TempDir;

// The files of a folder by name (nothing when it is gone).
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RecordingTest : public LiveComputerTest {
 protected:
  test::StandInBin bin_;
  test::ScopedEnv env_;

  void SetUp() override {
    LiveComputerTest::SetUp();
    open();
    bin_.stand_in("ffmpeg");
    env_.set("PATH", bin_.bin());
    env_.set("QM_STAND_IN_LOG", bin_.log_path());
    env_.unset("QM_STAND_IN_FFMPEG_FAIL");
    env_.unset("QM_STAND_IN_GIF_BYTES");
  }

  // Starts a recording that holds `frames` frames, one screenshot every 500 ms.
  std::string record(uint64_t frames) {
    EXPECT_EQ(error(run({"record", "start"})), "");
    for (uint64_t i = 1; i < frames; ++i) {
      clock_ += 500ms;
      EXPECT_EQ(take_computer_screenshot(*c_), std::nullopt);
    }
    EXPECT_EQ(c_->recording ? c_->recording->frame_count : 0, frames);
    return c_->recording ? c_->recording->frames_dir : "";
  }
  // The stand-in's calls since the last look, one argument list each.
  std::vector<std::vector<std::string>> ffmpeg_calls() {
    std::vector<std::vector<std::string>> calls(1);
    std::ifstream in(bin_.log_path());
    for (std::string line; std::getline(in, line);) {
      if (line == "--") calls.emplace_back();
      else calls.back().push_back(line);
    }
    calls.pop_back();
    ::unlink(bin_.log_path().c_str());
    return calls;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& a : c_->artifacts) out.push_back(a["kind"]);
    return out;
  }
};

TEST_F(RecordingTest, FramesAtMostEvery500Milliseconds) {
  ASSERT_EQ(error(run({"record", "start"})), "");
  ASSERT_TRUE(c_->recording);
  EXPECT_EQ(error(run({"record", "start"})), "Already recording");
  const std::string frames = c_->recording->frames_dir;
  EXPECT_EQ(fs::path(frames).parent_path(), fs::path(c_->state_dir));
  EXPECT_TRUE(file_name(frames).starts_with("frames-"));
  // Captures 200 ms apart: the ones at 600 and 1,200 ms write, the rest do not.
  for (int i = 0; i < 6; ++i) {
    clock_ += 200ms;
    ASSERT_EQ(take_computer_screenshot(*c_), std::nullopt);
  }
  EXPECT_EQ(c_->frame_number, 8u);
  EXPECT_EQ(files_in(frames), (std::vector<std::string>{"000000.png", "000001.png", "000002.png"}));
  uint64_t bytes = 0;
  for (const auto& f : files_in(frames)) {
    struct stat st {};
    ASSERT_EQ(::stat((frames + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    bytes += static_cast<uint64_t>(st.st_size);
    EXPECT_EQ(test::slurp(frames + "/" + f).substr(1, 3), "PNG");
  }
  struct stat dir_st {};
  ::stat(frames.c_str(), &dir_st);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  EXPECT_EQ(c_->recording->frame_count, 3u);
  EXPECT_EQ(c_->recording->byte_count, bytes);
  EXPECT_EQ(c_->recording->last_frame_at, clock_);

  // A frame that cannot be written fails the screenshot after it was stored.
  fs::remove_all(frames);
  clock_ += 500ms;
  EXPECT_EQ(take_computer_screenshot(*c_).value_or(""), "No such file or directory (os error 2)");
  EXPECT_EQ(c_->frame_number, 9u);
  EXPECT_EQ(c_->recording->frame_count, 3u);
  EXPECT_EQ(c_->recording->byte_count, bytes);
}

TEST_F(RecordingTest, VerbWordsAndStartRefusals) {
  for (auto words : {std::vector<std::string>{"record"}, {"record", "pause"}}) {
    EXPECT_EQ(error(run(words)), "record needs start, stop, or gif");
  }
  EXPECT_EQ(error(run({"record", "stop"})), "No recording is running");
  EXPECT_EQ(error(run({"record", "gif"})), "Record a video first");
  bin_.remove("ffmpeg");
  EXPECT_EQ(error(run({"record", "start"})), "Recording requires ffmpeg; install it on the execution host");
  bin_.stand_in("ffmpeg");
  c_->live.reset();
  EXPECT_EQ(error(run({"record", "start"})), "Computer has stopped");
  c_->setup = ComputerSetup{"installing", "Installing"};
  EXPECT_EQ(error(run({"record", "start"})), "Computer setup is pending (installing): Installing");
  EXPECT_FALSE(c_->recording);
  EXPECT_EQ(files_in(c_->state_dir), (std::vector<std::string>{"artifacts"}));
}

// The argument lists, the artifacts and the clean-up of a successful stop;
// the sheet's interval spreads twelve tiles over the video.
TEST_F(RecordingTest, StopAssemblesVideoAndContactSheet) {
  struct Case {
    uint64_t frames;
    std::string filter;
  };
  const std::vector<Case> cases = {
      {6, "fps=1/0.5,scale=240:-1,tile=4x3"},
      {20, "fps=1/0.8333333333333334,scale=240:-1,tile=4x3"},
      {24, "fps=1/1,scale=240:-1,tile=4x3"},
      {30, "fps=1/1.25,scale=240:-1,tile=4x3"},
  };
  for (const auto& c : cases) {
    const std::string frames = record(c.frames);
    const size_t before = c_->artifacts.size();
    auto stopped = run({"record", "stop"});
    ASSERT_EQ(error(stopped), "") << c.frames;
    const Json& video = std::get<Json>(stopped);
    const std::string mp4 = frames + "/recording.mp4";
    const std::vector<std::vector<std::string>> want = {
        {"-v", "error", "-nostdin", "-y", "-framerate", "2", "-i", frames + "/%06d.png", "-vf",
         "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-preset", "fast", "-crf", "26", "-pix_fmt", "yuv420p",
         "-movflags", "+faststart", mp4},
        {"-v", "error", "-nostdin", "-y", "-i", mp4, "-vf", c.filter, "-frames:v", "1", frames + "/contact-sheet.png"},
    };
    EXPECT_EQ(ffmpeg_calls(), want) << c.frames;
    ASSERT_EQ(c_->artifacts.size(), before + 2);
    const Json& listed_video = c_->artifacts[before];
    const Json& listed_sheet = c_->artifacts[before + 1];
    EXPECT_EQ(listed_video["kind"], "video");
    EXPECT_EQ(listed_sheet["kind"], "screenshot");
    EXPECT_EQ(video["contact_sheet"], listed_sheet);
    Json plain = video;
    plain.erase("contact_sheet");
    EXPECT_EQ(plain, listed_video);
    EXPECT_TRUE(std::string(listed_video["path"]).ends_with(".mp4"));
    EXPECT_EQ(test::slurp(listed_video["path"]), "stand-in mp4");
    EXPECT_EQ(test::slurp(listed_sheet["path"]), "stand-in sheet");
    EXPECT_FALSE(fs::exists(frames));
    EXPECT_FALSE(c_->recording);
    EXPECT_EQ(error(run({"record", "stop"})), "No recording is running");
    EXPECT_EQ(computer_status_json(*c_, clock_)["recording"], false);
  }
}

TEST_F(RecordingTest, StopFailures) {
  // The video fails: the frames stay for a person, named in the answer.
  env_.set("QM_STAND_IN_FFMPEG_FAIL", "mp4");
  std::string frames = record(3);
  EXPECT_EQ(error(run({"record", "stop"})),
            "Desktop dependency failed: stand-in mp4 failure\n; source frames retained at " + frames);
  EXPECT_EQ(files_in(frames), (std::vector<std::string>{"000000.png", "000001.png", "000002.png"}));
  EXPECT_TRUE(c_->artifacts.empty());
  EXPECT_EQ(error(run({"record", "stop"})), "No recording is running");

  // The sheet fails: the stop still succeeds, without a sheet. The clean-up
  // removes only what the recording wrote.
  env_.set("QM_STAND_IN_FFMPEG_FAIL", "sheet");
  frames = record(2);
  std::ofstream(frames + "/keep.txt") << "not ours";
  auto stopped = run({"record", "stop"});
  ASSERT_EQ(error(stopped), "");
  EXPECT_FALSE(std::get<Json>(stopped).contains("contact_sheet"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"video"}));
  EXPECT_EQ(files_in(frames), std::vector<std::string>{"keep.txt"});
  env_.unset("QM_STAND_IN_FFMPEG_FAIL");

  // ffmpeg removed after the start: the recording has ended, its frames stay.
  frames = record(2);
  bin_.remove("ffmpeg");
  EXPECT_EQ(error(run({"record", "stop"})), "ffmpeg is missing");
  EXPECT_FALSE(c_->recording);
  EXPECT_EQ(files_in(frames).size(), 2u);
  bin_.stand_in("ffmpeg");

  // Nothing written yet: the empty folder stays.
  const std::string empty = c_->state_dir + "/frames-empty";
  fs::create_directory(empty);
  auto r = std::make_shared<Recording>();
  r->frames_dir = empty;
  c_->recording = r;
  EXPECT_EQ(error(run({"record", "stop"})), "Recording has no frames");
  EXPECT_FALSE(c_->recording);
  EXPECT_TRUE(fs::is_directory(empty));
  ffmpeg_calls();

  // A video artifact that cannot be stored: the frames stay.
  frames = record(1);
  fs::remove_all(c_->state_dir + "/artifacts");
  EXPECT_EQ(error(run({"record", "stop"})), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(frames + "/000000.png"));
}

TEST_F(RecordingTest, GifPreviewOfTheNewestVideo) {
  record(2);
  ASSERT_EQ(error(run({"record", "stop"})), "");
  record(2);
  auto second = run({"record", "stop"});
  ASSERT_EQ(error(second), "");
  const std::string newest = std::get<Json>(second)["path"];
  ffmpeg_calls();

  struct Case {
    const char* bytes;
    const char* fail;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"9999999", "", ""},
      {"10000000", "", "GIF preview exceeds 10 MB; use the MP4 original"},
      {"10", "gif", "Desktop dependency failed: stand-in gif failure\n"},
  };
  for (const auto& c : cases) {
    env_.set("QM_STAND_IN_GIF_BYTES", c.bytes);
    env_.set("QM_STAND_IN_FFMPEG_FAIL", c.fail);
    const size_t before = c_->artifacts.size();
    auto made = run({"record", "gif"});
    EXPECT_EQ(error(made), c.error) << c.bytes;
    auto calls = ffmpeg_calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string out = calls[0].back();
    EXPECT_EQ(fs::path(out).parent_path(), fs::path(c_->state_dir));
    EXPECT_TRUE(file_name(out).starts_with("preview-") && out.ends_with(".gif")) << out;
    const std::vector<std::string> want = {"-v", "error", "-nostdin", "-y", "-i", newest, "-t", "15", "-vf",
                                           "fps=2,scale=640:-1", "-fs", "10000000", out};
    EXPECT_EQ(calls[0], want);
    if (c.error.empty()) {
      ASSERT_EQ(c_->artifacts.size(), before + 1);
      EXPECT_EQ(std::get<Json>(made), c_->artifacts.back());
      EXPECT_EQ(c_->artifacts.back()["kind"], "gif");
      EXPECT_EQ(c_->artifacts.back()["bytes"], 9999999);
      EXPECT_FALSE(fs::exists(out));
    } else {
      // Nothing is stored; what ffmpeg wrote stays beside the session.
      EXPECT_EQ(c_->artifacts.size(), before);
      EXPECT_EQ(fs::exists(out), std::string(c.fail).empty());
    }
  }
}

TEST_F(RecordingTest, StopVerbFinishesTheRecording) {
  for (const char* fail : {"", "mp4"}) {
    env_.set("QM_STAND_IN_FFMPEG_FAIL", fail);
    open();
    const std::string frames = record(2);
    auto stopped = run({"stop"});
    ASSERT_EQ(error(stopped), "") << fail;
    const Json& s = std::get<Json>(stopped);
    EXPECT_EQ(s["state"], "stopped");
    EXPECT_EQ(s["recording"], false);
    if (std::string(fail).empty()) {
      EXPECT_EQ(s["error"], nullptr);
      EXPECT_EQ(kinds(), (std::vector<std::string>{"video", "screenshot"}));
    } else {
      EXPECT_EQ(s["error"], "Desktop dependency failed: stand-in mp4 failure\n; source frames retained at " + frames);
      EXPECT_TRUE(c_->artifacts.empty());
    }
  }
}

TEST_F(RecordingTest, HousekeepingEndsLongAndLargeRecordings) {
  // More than 120 s: the pass at 120 s keeps it, the one at 121 s ends it.
  record(1);
  const Instant started = clock_;
  clock_ = started + 120s;
  c_->last_activity = clock_;
  run_housekeeping_pass(state_);
  ASSERT_TRUE(c_->recording);
  EXPECT_EQ(c_->recording->frame_count, 2u);  // housekeeping captures while recording
  clock_ = started + 121s;
  run_housekeeping_pass(state_);
  EXPECT_FALSE(c_->recording);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"video", "screenshot"}));
  EXPECT_EQ(c_->error, std::nullopt);
  EXPECT_TRUE(c_->live);

  // More than 200 MiB of frames (no frame is due in these passes).
  record(1);
  c_->recording->byte_count = kRecordingMaxBytes;
  clock_ += 100ms;
  run_housekeeping_pass(state_);
  ASSERT_TRUE(c_->recording);
  c_->recording->byte_count = kRecordingMaxBytes + 1;
  clock_ += 100ms;
  run_housekeeping_pass(state_);
  EXPECT_FALSE(c_->recording);
  EXPECT_EQ(c_->artifacts.size(), 4u);

  // A stop that fails leaves its text as the computer's error.
  env_.set("QM_STAND_IN_FFMPEG_FAIL", "mp4");
  const std::string frames = record(1);
  clock_ += 121s;
  c_->last_activity = clock_;
  run_housekeeping_pass(state_);
  EXPECT_FALSE(c_->recording);
  EXPECT_EQ(c_->error.value_or(""),
            "Desktop dependency failed: stand-in mp4 failure\n; source frames retained at " + frames);
}

// A pass never waits for a computer whose lock is held (a long assembly).
TEST_F(RecordingTest, HousekeepingSkipsABusyComputer) {
  record(1);
  clock_ += 121s;
  std::promise<void> held, done;
  std::thread command([&] {
    std::lock_guard<std::mutex> busy(c_->lock);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  run_housekeeping_pass(state_);
  done.set_value();
  command.join();
  EXPECT_TRUE(c_->recording);
  run_housekeeping_pass(state_);
  EXPECT_FALSE(c_->recording);
}

}  // namespace
}  // namespace qm::computer
