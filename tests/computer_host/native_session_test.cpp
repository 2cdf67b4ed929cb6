// Native computers through the dispatcher and the capture path, on the
// stand-in driver: setup stages, window targets followed across captures,
// and the verbs snapshot, act, windows, window, launch and open's reuse.
#include <filesystem>

#include "computer_host/host_tools.h"
#include "computer_host/native/native_windows.h"
#include "native_fixture.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const DriverWindow kNotes{"Notes", "Notes 42", 7, 42};

class NativeSessionTest : public NativeComputerTest {
 protected:
  void SetUp() override {
    // The base class comes first because it creates the folder into which driver_ready writes the
    // socket file. With that file in place a capture calls the driver instead of starting it.
    NativeComputerTest::SetUp();
    open_native();
    driver_ready();
  }
  // Read anew for each command, because captures and launches raise the number.
  std::string gen() const { return std::to_string(c_->generation); }
  // The calls so far as {tool, arguments without "session"}.
  std::vector<std::pair<std::string, Json>> calls() {
    std::vector<std::pair<std::string, Json>> out;
    // Takes the lines out of the log as runs() does, so a second call shows newer calls only.
    // Starts and stops are left out, and the session name is checked here once for all tests.
    for (auto& r : runs()) {
      if (r["mode"] != "call") continue;
      EXPECT_EQ(r["stdin"]["session"], "quillmoret-test");
      r["stdin"].erase("session");
      out.emplace_back(r["argv"][1], r["stdin"]);
    }
    return out;
  }
  // Empty when the capture succeeds; otherwise the text of the failure or of the setup stage.
  std::optional<std::string> screenshot() { return take_computer_screenshot(*c_); }
};

TEST_F(NativeSessionTest, CaptureFailuresBecomeSetupStages) {
  const std::string host = host_display_name();
  struct Case {
    std::string name;
    // False leaves the socket file out, so the capture has to start the driver. True lets it reach
    // get_desktop_state, where the scripted failure waits.
    bool ready;
    Json steps;
    std::string stage;
    // Left empty where the text is not compared; the driver test checks the words for an account
    // that is not signed in.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"first start", false, Json::object(), "starting", "Starting CuaDriver…"},
      {"permissions", true, {{"get_desktop_state", {{"exit", 1}, {"stderr", "permissions_pending: grant it"}}}},
       "permissions",
       "Allow CuaDriver in System Settings → Privacy & Security → Accessibility and Screen Recording on " + host +
           ". If macOS offers Quit & Reopen, either choice works. This tab shows the desktop as soon as both are "
           "allowed."},
      {"consent", true, {{"get_desktop_state", refusal_step({{"code", "direct_capture_consent_required"}})}},
       "consent",
       "macOS asks once whether Cua Driver may capture " + host + "’s screen directly. Choose Allow on " + host +
           "; the desktop appears here right after."},
      {"not signed in", false, {{"serve", {{"stderr", "Domain does not support specified action\n"}, {"exit", 1}}}},
       "session", ""},
      {"anything else", true, {{"get_desktop_state", {{"exit", 1}, {"stderr", "kaput"}}}}, "error",
       "Desktop dependency failed: kaput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the session ends the one before, along with its daemon.
    c_->live = session();
    c_->setup.reset();
    // The old frame and the controller are planted so that the checks below can see them cleared
    // when the computer enters setup.
    c_->generation = 1;
    c_->frame_png = "old";
    c_->controller = ComputerController{"agent:t1", clock_};
    // Done after the session is replaced, because ending the old one still runs the driver's stop
    // in this folder. A left-over socket would make the next case look ready, and a left-over log
    // could explain its failure wrongly.
    for (const char* f : {"cua.sock", "cua.log", "stand-in.count"}) fs::remove(folder() + "/" + f);
    if (c.ready) driver_ready();
    script(c.steps);
    // The not-signed-in text comes once the start's process has ended.
    ASSERT_TRUE(test::eventually([&] { return screenshot() && c_->setup && c_->setup->stage == c.stage; }, 60s))
        << (c_->setup ? c_->setup->stage + ": " + c_->setup->message : "no setup");
    // One step, however many polls it took. The not-signed-in case also passes through "starting"
    // before "session", so a change of stage within setup does not raise it.
    EXPECT_EQ(c_->generation, 2u);
    if (!c.message.empty()) {
      EXPECT_EQ(c_->setup->message, c.message);
    }
    EXPECT_TRUE(c_->frame_png.empty());
    EXPECT_FALSE(c_->controller);
    // Setup is a state of its own and not an error, so the two are not set together.
    EXPECT_FALSE(c_->error);
    EXPECT_EQ(computer_status_json(*c_, clock_)["state"], "setup");
    (void)screenshot();
    EXPECT_EQ(c_->generation, 2u) << "raised only when the computer enters setup";
  }
  // Once the driver answers, the computer leaves setup by itself.
  driver_ready();
  script(Json::object());
  advance(60s);
  EXPECT_EQ(screenshot(), std::nullopt);
  EXPECT_FALSE(c_->setup);
  EXPECT_EQ(c_->width, 64u);
  // Entering setup made it 2 and leaving makes it 3.
  EXPECT_EQ(c_->generation, 3u);
}

TEST_F(NativeSessionTest, CaptureFollowsTheWindow) {
  const Json notes = driver_window(7, 42, "Notes");
  const Json next = driver_window(7, 43, "Notes", {{"z_index", 1}});
  // Comes first in the list and has the higher z_index (5 against 1), yet at 1 × 1 it is no window
  // to show, so 43 has to be chosen.
  const Json helper = driver_window(7, 44, "Notes", {{"z_index", 5}, {"bounds", {{"width", 1}, {"height", 1}}}});
  const Json gone = refusal_step({{"code", "window_id_not_found"}});
  native().target = kNotes;

  // Closed: another window of the process takes its place.
  script({{"get_window_state", Json::array({gone, {{"png", {80, 60}}}})},
          {"list_windows", windows_step(Json::array({helper, next}))}});
  EXPECT_EQ(screenshot(), std::nullopt);
  EXPECT_EQ(native().target, NativeTarget(DriverWindow{"Notes", "Notes 43", 7, 43}));
  EXPECT_EQ(c_->width, 80u);
  EXPECT_EQ(c_->generation, 3u);  // the window and the frame's size
  const Json state = {{"include_accessibility_tree", false}, {"max_image_dimension", 1600}};
  auto want = [&](uint64_t id) {
    Json a = state;
    a["pid"] = 7;
    a["window_id"] = id;
    return a;
  };
  // The order matters: one try on 42, a listing limited to the same process, one try on 43. The
  // listing by pid keeps the capture from moving to another program's window.
  EXPECT_EQ(calls(), (std::vector<std::pair<std::string, Json>>{
                         {"get_window_state", want(42)}, {"list_windows", {{"pid", 7}}}, {"get_window_state", want(43)}}));

  // Closed with no other window: the desktop, with a notice.
  fs::remove(folder() + "/stand-in.count");
  script({{"get_window_state", gone}, {"list_windows", windows_step(Json::array())},
          {"get_desktop_state", {{"png", {80, 60}}}}});
  EXPECT_EQ(screenshot(), std::nullopt);
  // One step for the change to the desktop. The picture is 80 × 60 as before, so the frame adds
  // none.
  EXPECT_EQ(c_->generation, 4u);
  const Json input = computer_status_json(*c_, clock_)["input"];
  EXPECT_EQ(input["target"], Json({{"kind", "desktop"}}));
  // The capture itself succeeds, so the closed window is told in the notice and not as an error.
  EXPECT_EQ(input["notice"],
            "Notes's window closed, so this computer shows the whole desktop. Choose another window with `dev "
            "computer window`, or start the app again with `dev computer launch --app \"Notes\"`.");
  EXPECT_EQ(calls().back(), (std::pair<std::string, Json>{"get_desktop_state", {{"max_image_dimension", 1600}}}));

  // The replacement is gone as well: one retarget only, no setup.
  native().target = kNotes;
  // Window 43 is offered, but each look at a window is refused. Without the limit of one retarget,
  // the capture would go back and forth between listing and refusal.
  script({{"get_window_state", gone}, {"list_windows", windows_step(Json::array({next}))}});
  EXPECT_EQ(screenshot(), "Notes's window is gone. Choose another with `dev computer window`.");
  EXPECT_EQ(c_->error, "Notes's window is gone. Choose another with `dev computer window`.");
  EXPECT_FALSE(c_->setup);
  EXPECT_EQ(c_->generation, 5u);

  // Minimized: no picture, no setup, the target kept.
  native().target = kNotes;
  // The call works but brings no picture. That is not treated as a closed window, since the
  // elements can still be reached.
  script({{"get_window_state", {{"no_png", true}}}});
  const std::string hidden =
      "Notes's window has no picture right now: it is minimized, hidden or on another Space. Element tokens from "
      "snapshot still reach it in the background, or bring it back with --delivery foreground.";
  EXPECT_EQ(screenshot(), hidden);
  EXPECT_EQ(c_->error, hidden);
  EXPECT_FALSE(c_->setup);
  EXPECT_EQ(native().target, NativeTarget(kNotes));
  // The size of the last good frame stays.
  EXPECT_EQ(c_->width, 80u);
}

TEST_F(NativeSessionTest, CaptureResolvesAPendingApp) {
  // An app target is only a name; the first capture looks up its window and stores that in its
  // place.
  native().target = AppTarget{"Notes"};
  script({{"list_windows", windows_step(Json::array({driver_window(7, 42, "Notes")}))}});
  EXPECT_EQ(screenshot(), std::nullopt);
  EXPECT_EQ(native().target, NativeTarget(kNotes));
  EXPECT_EQ(calls().front(), (std::pair<std::string, Json>{"list_windows", {{"app", "Notes"}}}));
  // Two steps, as with the closed window: the target became a window and the first frame brought
  // its size.
  EXPECT_EQ(c_->generation, 3u);

  // Only hidden 1 × 1 helper windows: the app is launched for a real one.
  native().target = AppTarget{"Notes"};
  script({{"list_windows",
           windows_step(Json::array({driver_window(9, 60, "Notes", {{"bounds", {{"width", 1}, {"height", 1}}}})}))},
          {"launch_app", reply_step({{"pid", 9}, {"windows", Json::array({driver_window(9, 61, "Notes")})}})}});
  (void)runs();
  EXPECT_EQ(screenshot(), std::nullopt);
  EXPECT_EQ(native().target, NativeTarget(DriverWindow{"Notes", "Notes 61", 9, 61}));
  // The launch reply already names window 61, so no second listing is made before the picture is
  // taken.
  EXPECT_EQ(tools(), (std::vector<std::string>{"list_windows", "launch_app", "get_window_state"}));
  // One step for the window; the frame has the same size as before.
  EXPECT_EQ(c_->generation, 4u);

  // An app that cannot be found leaves the desktop and says why.
  native().target = AppTarget{"Notes"};
  script({{"list_windows", windows_step(Json::array())},
          {"launch_app", refusal_step({{"code", "APP_NOT_INSTALLED"}})}});
  // Empty although the app was not found: the capture falls back to the desktop and succeeds, so
  // the reason goes into the notice.
  EXPECT_EQ(screenshot(), std::nullopt);
  EXPECT_EQ(native().target, NativeTarget(DesktopTarget{}));
  EXPECT_EQ(native().notice, "Could not show Notes: Notes is not installed on " + host_display_name() +
                                 ". Use its name as Finder shows it, or its bundle ID.");
  EXPECT_EQ(c_->generation, 5u);
}

TEST_F(NativeSessionTest, Snapshot) {
  native().target = kNotes;
  script({{"get_window_state", reply_step({{"tree", "window"}})}});
  Json out = ok(run({"snapshot"}));
  EXPECT_EQ(out["snapshot"], Json({{"tree", "window"}}));
  // The picture is left out because a snapshot needs the element tree alone. With a window as
  // target the tree comes from that window; with the desktop, below, from a different tool without
  // arguments.
  EXPECT_EQ(calls().back(), (std::pair<std::string, Json>{
                                "get_window_state", {{"pid", 7}, {"window_id", 42}, {"include_screenshot", false}}}));
  EXPECT_EQ(c_->artifacts.size(), 1u);

  native().target = DesktopTarget{};
  script({{"get_accessibility_tree", reply_step({{"tree", "desktop"}})}});
  EXPECT_EQ(ok(run({"snapshot"}))["snapshot"], Json({{"tree", "desktop"}}));
  EXPECT_EQ(calls().back(), (std::pair<std::string, Json>{"get_accessibility_tree", Json::object()}));

  script({{"get_accessibility_tree", {{"exit", 1}, {"stderr", "no tree"}}}});
  EXPECT_EQ(error(run({"snapshot"})), "Desktop dependency failed: no tree");
  // Still the two from the snapshots that worked; a failed one leaves no artifact.
  EXPECT_EQ(c_->artifacts.size(), 2u);
}

TEST_F(NativeSessionTest, ActSendsToolCalls) {
  native().target = kNotes;
  // Takes the first frame now, so that its size does not raise the generation between gen() and
  // the batch.
  ASSERT_EQ(screenshot(), std::nullopt);
  script({{"click", reply_step({{"clicked", true}})}, {"press_key", reply_step({{"pressed", "return"}})}});
  (void)runs();
  // The click names no delivery and must go out as background, with the left button filled in. The
  // key asks for foreground, which holds for that action alone, and "Enter" has to reach the
  // driver as "return".
  Json out = ok(run({"act", R"([{"type":"click","x":3,"y":4},{"type":"key","key":"Enter","delivery":"foreground"}])",
                     "--generation", gen()}));
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(unwrap_driver_result(out["results"][1]), Json({{"pressed", "return"}}));
  auto made = calls();
  ASSERT_EQ(made.size(), 3u);  // and the screenshot after the batch
  EXPECT_EQ(made[0], (std::pair<std::string, Json>{"click", {{"pid", 7}, {"window_id", 42}, {"delivery_mode", "background"},
                                                             {"x", 3}, {"y", 4}, {"button", "left"}}}));
  EXPECT_EQ(made[1], (std::pair<std::string, Json>{"press_key", {{"pid", 7}, {"window_id", 42},
                                                                 {"delivery_mode", "foreground"}, {"key", "return"}}}));

  // Also ends the error of a single click, which is reported as action 1.
  const std::string tail = ". Remaining actions were not executed; observe before retrying.";
  // This code means that the window must be in front, so the text advises foreground delivery.
  // Other failures, such as the exit below, are quoted without advice.
  script({{"click", refusal_step({{"code", "window_not_key"}, {"hint", "click it first"}})}});
  EXPECT_EQ(error(run({"click", "3", "4", "--generation", gen()})),
            "Action 1 failed: Cua refused it (window_not_key: click it first). Background delivery cannot do this "
            "step. Retry it with --delivery foreground (in act: \"delivery\":\"foreground\"): the window comes "
            "forward for the action and the person's app comes back afterwards." + tail);
  script({{"click", {{"exit", 1}, {"stderr", "no luck"}}}});
  EXPECT_EQ(error(run({"click", "3", "4", "--generation", gen()})),
            "Action 1 failed: Desktop dependency failed: no luck" + tail);

  // A background click needs a window to go to, so with the desktop as target it is refused before
  // the driver is asked. Dropping the earlier runs first keeps the clicks above out of the last
  // check.
  native().target = DesktopTarget{};
  (void)runs();
  const std::string refused = error(run({"click", "3", "4", "--generation", gen()}));
  EXPECT_TRUE(refused.starts_with("Action 1 failed: background_needs_window: ")) << refused;
  for (const auto& [tool, args] : calls()) EXPECT_NE(tool, "click");
}

TEST_F(NativeSessionTest, WindowsAndWindow) {
  const Json list = Json::array({driver_window(7, 42, "Notes", {{"is_on_screen", true}}), driver_window(7, 43, "Notes")});
  script({{"list_windows", windows_step(list)}});
  Json out = ok(run({"windows", "--app", "Notes"}));
  // Fields that the driver did not report come out as null, not as false and not left out, so a
  // caller can tell unknown from off screen.
  EXPECT_EQ(out["windows"], Json::parse(R"([
    {"window_id": 42, "pid": 7, "app": "Notes", "title": "Notes 42", "bounds": null, "on_screen": true, "current_space": null},
    {"window_id": 43, "pid": 7, "app": "Notes", "title": "Notes 43", "bounds": null, "on_screen": null, "current_space": null}])"));
  EXPECT_EQ(calls(), (std::vector<std::pair<std::string, Json>>{{"list_windows", {{"app", "Notes"}}}}));
  // Without --app the listing is asked for with no filter.
  ok(run({"windows"}));
  EXPECT_EQ(calls(), (std::vector<std::pair<std::string, Json>>{{"list_windows", Json::object()}}));

  const uint64_t before = c_->generation;
  out = ok(run({"window", "--window", "43", "--pid", "7"}));
  EXPECT_EQ(native().target, NativeTarget(DriverWindow{"Notes", "Notes 43", 7, 43}));
  EXPECT_EQ(out["input"]["target"]["window_id"], 43);
  EXPECT_TRUE(out.contains("artifact"));
  // At least one step for the new target; the capture made by the same command may add another for
  // the frame's size.
  EXPECT_GE(c_->generation, before + 1);
  // With --pid the listing is limited to that process before the id is looked up in it.
  EXPECT_EQ(calls().front(), (std::pair<std::string, Json>{"list_windows", {{"pid", 7}}}));

  EXPECT_EQ(error(run({"window", "--window", "9"})),
            "No window 9 is open. List current windows with `dev computer windows`.");
  ok(run({"window", "desktop"}));
  EXPECT_EQ(native().target, NativeTarget(DesktopTarget{}));
  // The word is matched exactly, so a capital letter makes it an incomplete command and not the
  // desktop.
  EXPECT_EQ(error(run({"window", "Desktop"})), "window needs --app NAME, --window WINDOW_ID (see windows), or desktop");

  // An app with only hidden 1 × 1 helper windows has none to choose, and
  // the window verb never launches it.
  script({{"list_windows",
           windows_step(Json::array({driver_window(8, 50, "Helper", {{"bounds", {{"width", 1}, {"height", 1}}}})}))}});
  (void)runs();
  // The spaces around the name are cut before it is used in the text and in the advice.
  EXPECT_EQ(error(run({"window", "--app", " Helper "})),
            "Helper has no open window. Start it in the background with `dev computer launch --app \"Helper\"`, or "
            "list windows with `dev computer windows`.");
  // The single call is the listing, which shows that no launch followed.
  EXPECT_EQ(calls().size(), 1u);
  // A control character in the name is refused, here the DEL byte after the "a".
  EXPECT_EQ(error(run({"window", "--app", "a\x7f"})), "Name an app, such as --app TextEdit or --app com.apple.TextEdit");
}

TEST_F(NativeSessionTest, Launch) {
  // The launch reply gives a pid but no windows, so the window has to be found by listing. The
  // first listing is empty and the second has it, which makes the verb wait once.
  script({{"launch_app", reply_step({{"pid", 99}, {"name", "Notes"}, {"bundle_id", "com.apple.Notes"}})},
          {"list_windows", Json::array({windows_step(Json::array()), windows_step(Json::array({driver_window(99, 5, "Notes")}))})}});
  const uint64_t before = c_->generation;
  // Of the three things to open, only the relative name is joined to the worktree path; the
  // address and the absolute path go to the driver as they are.
  Json out = ok(run({"launch", "--app", "Notes", "notes.txt", "https://x.test/a", "/abs/file", "--generation", gen()}));
  EXPECT_EQ(out["launched"], Json::parse(R"({"app": "Notes", "bundle_id": "com.apple.Notes", "pid": 99,
    "window": {"kind": "window", "app": "Notes", "title": "Notes 5", "pid": 99, "window_id": 5}})"));
  EXPECT_TRUE(out.contains("artifact"));
  EXPECT_EQ(c_->generation, before + 2);  // the launch, and the first frame's size
  auto made = calls();
  ASSERT_GE(made.size(), 3u);
  EXPECT_EQ(made[0], (std::pair<std::string, Json>{
                         "launch_app", {{"name", "Notes"}, {"urls", {root_ + "/notes.txt", "https://x.test/a", "/abs/file"}}}}));
  EXPECT_EQ(made[1], (std::pair<std::string, Json>{"list_windows", {{"pid", 99}}}));

  // A bundle id as the first word; the reply already lists the window.
  script({{"launch_app", reply_step({{"pid", 98}, {"windows", Json::array({driver_window(98, 6, "TextEdit")})}})}});
  // A word in the form of a bundle id is sent as bundle_id instead of name.
  out = ok(run({"launch", "com.apple.TextEdit", "--generation", gen()}));
  // The reply names neither the app nor its bundle id, so the word that was given stands for the
  // app and the id stays null.
  EXPECT_EQ(out["launched"]["app"], "com.apple.TextEdit");
  EXPECT_EQ(out["launched"]["bundle_id"], nullptr);
  made = calls();
  EXPECT_EQ(made[0], (std::pair<std::string, Json>{"launch_app", {{"bundle_id", "com.apple.TextEdit"}}}));
  // The window came with the launch reply, so no listing is needed.
  EXPECT_NE(made[1].first, "list_windows");

  // Fake time runs four times as fast as the polls ask, so 10 s pass in
  // 10 polls; each poll still asks for a 250 ms pause.
  std::vector<std::chrono::milliseconds> pauses;
  native().sleep = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    advance(d * 4);
  };
  // Each poll moves the clock by 1 s. After ten pauses exactly 10 s have passed, which is not yet
  // over the limit, so an eleventh follows and the wait ends at 11 s, before the twelfth answer
  // with the window is read.
  Json late = Json::array();
  for (int i = 0; i < 11; ++i) late.push_back(windows_step(Json::array()));
  late.push_back(windows_step(Json::array({driver_window(99, 5, "Notes")})));  // at 12 s
  // Each failure below has to leave this target in place, even the one where the app did start.
  const NativeTarget kept = native().target;
  struct Case {
    Json steps;
    std::string error;
  };
  const std::string host = host_display_name();
  // The four ways to fail: no window in time, a reply without a pid (quoted whole), an app that is
  // not installed, whose own sentence replaces the driver's message, and another refusal, shown as
  // code and reason.
  const std::vector<Case> cases = {
      // A window only after 12 s: the wait ends at 10 s.
      {{{"launch_app", reply_step({{"pid", 99}})}, {"list_windows", late}},
       "Notes started (pid 99) but has not opened a window yet. When it shows one, choose it with `dev computer "
       "window --app \"Notes\"`."},
      {{{"launch_app", reply_step({{"name", "Notes"}})}}, R"(CuaDriver did not report a process for Notes: {"name":"Notes"})"},
      {{{"launch_app", refusal_step({{"code", "APP_NOT_INSTALLED"}, {"message", "x"}})}},
       "Notes is not installed on " + host + ". Use its name as Finder shows it, or its bundle ID."},
      {{{"launch_app", refusal_step({{"code", "LAUNCH_FAILED"}, {"reason", "sandbox"}})}},
       "Could not start Notes: LAUNCH_FAILED: sandbox"},
  };
  for (const auto& c : cases) {
    // Starts the scripted lists from their first entry again. Listings made earlier in this test
    // would otherwise use up part of the empty answers.
    fs::remove(folder() + "/stand-in.count");
    script(c.steps);
    const Instant start = clock_;
    EXPECT_EQ(error(run({"launch", "--app", "Notes", "--generation", gen()})), c.error);
    EXPECT_EQ(native().target, kept);
    if (c.error.find("has not opened") != std::string::npos) {
      EXPECT_GT(clock_ - start, 10s);
    }
  }
  // Gathered over all four cases, so the 11 pauses of the first one also show that the other three
  // fail without waiting.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(11, 250ms));
  EXPECT_EQ(error(run({"launch", "--generation", gen()})), "launch needs an app: dev computer launch --app NAME");
}

TEST_F(NativeSessionTest, OpenReusesTheLiveMac) {
  native().target = kNotes;
  ASSERT_EQ(screenshot(), std::nullopt);
  fs::create_directories(dir_.file("wt2/.git"));
  // Resolved, so that the comparisons with the stored worktree path do not depend on links in the
  // temporary folder.
  const std::string other = fs::canonical(dir_.file("wt2")).string();
  const uint64_t before = c_->generation;
  auto open = [&](std::vector<std::string> words) {
    // Comes from another worktree and terminal than the computer's own, so a successful open has
    // to hand the computer over.
    Json p = {{"argv", words}, {"worktree_path", other}, {"terminal_id", "t2"}};
    return run_computer_command(state_, p);
  };
  // The mode is checked before anything is handed over: the worktree is still the old one
  // afterwards.
  EXPECT_EQ(error(open({"open", "--backend", "native", "--mode", "sideways"})), "Input mode must be background or foreground");
  EXPECT_EQ(c_->worktree_path, root_);

  // Set to the other value first, so that the return to background on the hand-over can be seen.
  c_->input_mode = "foreground";
  Json out = ok(open({"open", "--backend", "native", "--app", " Safari "}));
  EXPECT_EQ(out["computer_id"], "a");
  EXPECT_TRUE(out.contains("viewer"));
  EXPECT_EQ(state_.computers.size(), 1u);
  EXPECT_EQ(c_->worktree_path, other);
  EXPECT_EQ(c_->owner, "agent:t2");
  EXPECT_EQ(c_->input_mode, "background");
  EXPECT_EQ(c_->generation, before + 2);  // the hand-over and the app
  // Open stores just the name, with its spaces cut. It stays pending until a capture finds the
  // window.
  EXPECT_EQ(out["input"]["target"], Json::parse(R"({"kind": "app", "app": "Safari", "pending": true})"));
  // The hand-over is written to the session file as well, not only kept in memory.
  EXPECT_EQ(Json::parse(test::slurp(folder() + "/session.json"))["worktree_path"], other);

  // Same worktree, a mode only: nothing handed over.
  out = ok(open({"open", "--backend", "native", "--mode", "foreground"}));
  EXPECT_EQ(c_->input_mode, "foreground");
  // Changing the mode alone does not make the frame or the target out of date.
  EXPECT_EQ(c_->generation, before + 2);

  // A Mac seen through Screen Sharing has no windows for --app.
  class ScreenOnly : public ComputerBackend {
   public:
    Kind kind() const override { return Kind::kRfb; }
  };
  // The computer is still live and is found by the open, but its backend is not a native session,
  // so --app is refused.
  c_->live = std::make_unique<ScreenOnly>();
  EXPECT_EQ(error(open({"open", "--backend", "native", "--app", "Safari"})),
            "This Mac is shown through Screen Sharing, which has no windows to choose; --app needs CuaDriver");
  // A stopped Mac is not reused, and this host opens no new one.
  c_->live.reset();
  EXPECT_EQ(error(open({"open", "--backend", "native"})), kNativeUnavailableOnLinux);
}

}  // namespace
}  // namespace qm::computer
