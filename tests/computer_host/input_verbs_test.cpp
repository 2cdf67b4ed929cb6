// The input verbs through the dispatcher on a computer whose live session is
// our RFB client on the fake VNC server: batch building, delivery modes, the
// action log and the batch budget, the bytes on the wire; then mode,
// permissions and screen-sharing.
#include <filesystem>

#include <gtest/gtest.h>

#include "computer_host/backend/open_backend.h"
#include "computer_host/capture.h"
#include "computer_host/command.h"
#include "computer_host/host_tools.h"
#include "computer_host/status.h"
#include "computer_host/live_computer_fixture.h"
#include "support/rfb_support.h"
#include "support/scoped_env.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;
using test::FakeRfbServer;
using test::TempDir;

// Verbs run as words through the dispatcher on c_, one open computer whose fields the tests read
// and also set, to reach states that are slow or hard to reach otherwise. Two records show what
// was carried out: the action log and the bytes the fake server received. Those bytes are decoded
// to short marks: p1@3,4 is a pointer event with button mask 1 at 3,4, k+68 and k-68 are a key
// going down and up, and f is a frame request. The bytes are read last, because sent ends the
// session. Time is clock_, moved by hand, so leases and budgets pass without waiting.
const std::string kRemaining = ". Remaining actions were not executed; observe before retrying.";

class InputVerbsTest : public LiveComputerTest {
 protected:
  // An input verb with the current generation.
  JsonOutcome input(std::vector<std::string> words, Json extra = Json::object(),
                    const ComputerViewerContext* viewer = nullptr) {
    // The generation is read at each call because it can change during a test. It goes after the
    // verb's own words; tests of a missing or wrong one call run directly.
    words.insert(words.end(), {"--generation", std::to_string(c_->generation)});
    return run(std::move(words), std::move(extra), viewer);
  }
  // Everything the client sent after the first screenshot.
  std::vector<std::string> sent() {
    // Ending the session first means that no further bytes can follow. A test can therefore send
    // no more input after this call.
    c_->live.reset();
    auto messages = test::rfb_client_messages(server_->client_bytes());
    EXPECT_FALSE(messages.empty());
    if (!messages.empty()) messages.erase(messages.begin());
    return messages;
  }
};

// `times` copies of `pattern`, then the final screenshot's frame request.
std::vector<std::string> repeat_then_frame(const std::vector<std::string>& pattern, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  out.push_back("f");
  return out;
}

TEST_F(InputVerbsTest, BatchesOnTheWire) {
  open();
  // A word that is not JSON fails after the input check has claimed control.
  std::string json_error;
  // The reference message is taken from the parser itself, so the test does not depend on its
  // wording.
  ASSERT_FALSE(parse_json_strict("{nope", &json_error));
  EXPECT_EQ(error(input({"act", "{nope"})), json_error);
  // Control is claimed although the verb failed, so a malformed request still takes the computer
  // for the agent.
  ASSERT_TRUE(c_->controller);
  EXPECT_EQ(c_->controller->actor, "agent:t1");

  // One action more than a batch may hold.
  std::string thirty_three = "[";
  for (int i = 0; i < 33; ++i) thirty_three += std::string(i ? "," : "") + R"({"type":"move","x":1,"y":1})";
  thirty_three += "]";
  const std::string batch_size = "act needs 1–32 action objects";
  struct Case {
    std::vector<std::string> argv;
    std::string error;
    // Zero marks a request refused before anything ran; such a case also has no events. An action
    // that fails while running is itself logged, so a failure in action 3 gives 3.
    size_t logged;                    // action log entries added
    std::vector<std::string> events;  // "f": the final or failure screenshot
  };
  // Arguments fail in two places. 18446744073709551616 is 2^64 and does not parse as a coordinate,
  // so nothing runs; 70000 parses but fails as an action, which is logged and followed by a
  // screenshot. Keys go down in order and up in reverse. Typing takes only its first word. A
  // scroll amount that is absent or not a number becomes 3, and 500 is capped at 50. A drag goes
  // in ten equal steps, here 1,2 apart, and releases at the end.
  const std::vector<Case> cases = {
      {{"act", R"([{"type":"move","x":1,"y":2},{"type":"click","x":3,"y":4}])"}, "", 2,
       {"p0@1,2", "p1@3,4", "p0@3,4", "f"}},
      {{"act", R"({"type":"move","x":5,"y":5})"}, "", 1, {"p0@5,5", "f"}},
      {{"act", thirty_three}, batch_size, 0, {}},
      {{"act", "[]"}, batch_size, 0, {}},
      {{"act", R"(["move"])"}, batch_size, 0, {}},
      {{"act"}, "Missing action argument", 0, {}},
      {{"click", "5"}, "Missing action argument", 0, {}},
      {{"click", "--count", "4"}, "click count must be 1, 2, or 3", 0, {}},
      {{"click", "x", "5"}, "Coordinate must be a nonnegative integer", 0, {}},
      {{"click", "18446744073709551616", "5"}, "Coordinate must be a nonnegative integer", 0, {}},
      {{"click", "70000", "5"}, "Action 1 failed: Action needs nonnegative x" + kRemaining, 1, {"f"}},
      {{"click", "+10", "20", "--button", "right", "--count", "3"}, "", 1, repeat_then_frame({"p4@10,20", "p0@10,20"}, 3)},
      {{"type", "hi", "world"}, "", 1, {"k+68", "k-68", "k+69", "k-69", "f"}},
      {{"key", "ctrl", "shift", "t"}, "", 1, {"k+ffe3", "k+ffe1", "k+74", "k-74", "k-ffe1", "k-ffe3", "f"}},
      {{"key"}, "", 1, {"f"}},
      {{"key", "a", "b", "c", "d", "e", "f", "g", "h", "i"},
       "Action 1 failed: Too many simultaneous keys" + kRemaining, 1, {"f"}},
      {{"key", "ctrl", "F13"}, "Action 1 failed: Unsupported key: F13" + kRemaining, 1, {"f"}},
      {{"scroll", "down", "10", "20"}, "", 1, repeat_then_frame({"p16@10,20", "p0@10,20"}, 3)},
      {{"scroll", "down", "10", "20", "x"}, "", 1, repeat_then_frame({"p16@10,20", "p0@10,20"}, 3)},
      {{"scroll", "up", "10", "20", "500"}, "", 1, repeat_then_frame({"p8@10,20", "p0@10,20"}, 50)},
      {{"scroll", "down", "10"}, "Missing action argument", 0, {}},
      {{"drag", "0", "0", "10", "20"}, "", 1,
       {"p1@0,0", "p1@1,2", "p1@2,4", "p1@3,6", "p1@4,8", "p1@5,10", "p1@6,12", "p1@7,14", "p1@8,16", "p1@9,18",
        "p1@10,20", "p0@10,20", "f"}},
      // A bad delivery anywhere fails the batch before anything runs.
      {{"act", R"([{"type":"move","x":1,"y":1},{"type":"move","x":2,"y":2,"delivery":"sideways"}])"},
       "Input mode must be background or foreground", 0, {}},
      {{"act", R"([{"type":"move","x":1,"y":1},{"type":"move","x":2,"y":2},{"type":"click","x":64,"y":0}])"},
       "Action 3 failed: Pointer is outside the last screenshot" + kRemaining, 3, {"p0@1,1", "p0@2,2", "f"}},
      {{"act", R"([{"type":"move","x":1,"y":1},{"type":"move","x":2,"y":2},{"x":3}])"},
       "Action 3 failed: Action needs type" + kRemaining, 3, {"p0@1,1", "p0@2,2", "f"}},
  };
  // Collects the events of every case in order, because the wire can be read only once, at the end
  // of the test.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const size_t before = c_->action_log.size();
    auto r = input(c.argv);
    const std::string label = c.argv[0] + " " + (c.argv.size() > 1 ? c.argv[1].substr(0, 40) : "");
    EXPECT_EQ(error(r), c.error) << label;
    // The difference counts the added entries only because the log is still far below the 1,000 at
    // which it starts to drop old ones.
    EXPECT_EQ(c_->action_log.size() - before, c.logged) << label;
    if (r.index() == 0) {
      // A successful batch has one result for each action, and each success logged at least one,
      // so index 0 exists.
      EXPECT_EQ(std::get<Json>(r)["results"].size(), c.logged) << label;
      EXPECT_EQ(std::get<Json>(r)["results"][0], Json({{"ok", true}})) << label;
    }
    // Failed cases add their events too: the actions before the failing one did reach the screen
    // and are not undone.
    expected.insert(expected.end(), c.events.begin(), c.events.end());
  }

  // The input check through the host: a missing or stale generation, another agent within its lease.
  const std::string stale = "Stale or missing generation. Take a screenshot and use its generation before acting.";
  // Sent through run, since input would add the generation.
  EXPECT_EQ(error(run({"click", "1", "1"})), stale);
  // A higher number is refused as well: the generation has to be equal, not just recent enough.
  EXPECT_EQ(error(run({"click", "1", "1", "--generation", std::to_string(c_->generation + 1)})), stale);
  // The agent's lease is 30 seconds from its last input. At 29 the other agent is refused, and one
  // second later it gets control; the refused attempt in between did not lengthen the lease.
  clock_ += std::chrono::seconds(29);
  EXPECT_EQ(error(input({"click", "1", "1"}, {{"terminal_id", "t2"}})),
            "Computer is controlled by another participant. Wait for control to be returned.");
  clock_ += std::chrono::seconds(1);
  EXPECT_EQ(error(input({"click", "1", "1"}, {{"terminal_id", "t2"}})), "");
  EXPECT_EQ(c_->controller->actor, "agent:t2");
  // Only the last click adds events. The two stale ones and the one during the lease sent nothing
  // at all.
  expected.insert(expected.end(), {"p1@1,1", "p0@1,1", "f"});
  EXPECT_EQ(sent(), expected);
}

TEST_F(InputVerbsTest, ActionLogDeliveryAndBudget) {
  open();
  // 600 characters of two bytes each, 1,200 bytes, so a limit counted in characters and one
  // counted in bytes give different results.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\u00e9";
  // The first action names no delivery and the second uses delivery_mode, where other tests write
  // delivery. Both end up logged as foreground.
  auto r = input({"act", R"([{"type":"type","text":"x"},{"type":"move","x":7,"y":8,"delivery_mode":"foreground"}])",
                  "--intent", accents});
  ASSERT_EQ(error(r), "");
  ASSERT_EQ(c_->action_log.size(), 2u);
  Json first = c_->action_log[0];
  EXPECT_TRUE(first["at"].is_number_unsigned());
  // The time cannot be known exactly, so it is checked for being recent and then removed, which
  // lets the rest be compared whole.
  EXPECT_GE(first["at"].get<uint64_t>(), unix_time_secs() - 60);
  first.erase("at");
  // The typed text is not among the members, so the log tells that something was typed but not
  // what. An action without a position has null for x and y.
  EXPECT_EQ(first, Json({{"actor", "agent"}, {"delivery_mode", "foreground"}, {"intent", cut_intent(accents)},
                         {"type", "type"}, {"x", nullptr}, {"y", nullptr}}));
  EXPECT_EQ(cut_intent(accents).size(), 1000u);  // 500 two-byte characters
  EXPECT_EQ(c_->action_log[1]["x"], 7);
  // The cursor follows the last pointer action of the batch.
  EXPECT_EQ(c_->cursor, (std::pair<uint64_t, uint64_t>{7, 8}));
  EXPECT_EQ(std::get<Json>(r)["cursor"], Json({{"x", 7}, {"y", 8}}));

  // The person at the viewer: "human", and foreground on an RFB screen.
  ComputerViewerContext viewer{"a", "viewer:1", root_};
  clock_ += std::chrono::seconds(30);  // the agent's lease
  ASSERT_EQ(error(input({"click", "1", "2"}, Json::object(), &viewer)), "");
  EXPECT_EQ(c_->action_log.back()["actor"], "human");
  EXPECT_EQ(c_->action_log.back()["delivery_mode"], "foreground");
  // Background on the desktop (a sandbox) resolves to foreground; on a VNC screen it is refused.
  clock_ += std::chrono::seconds(120);
  // The viewer was the last to take control, so 120 seconds are let pass before the agent acts
  // again.
  ASSERT_EQ(error(input({"click", "1", "2", "--delivery", "background"})), "");
  EXPECT_EQ(c_->action_log.back()["delivery_mode"], "foreground");
  // Only the recorded backend changes; the live session underneath stays the same.
  c_->backend = "vnc";
  {
    // A null value removes the variable, so a setting in the caller's environment cannot turn this
    // screen into a sandbox.
    test::ScopedEnv sandbox("QUILLMORET_COMPUTER_SANDBOX", nullptr);
    const size_t logged = c_->action_log.size();
    EXPECT_EQ(error(input({"act", R"({"type":"move","x":1,"y":1,"delivery":"background"})"})),
              "This computer has no background input: it is a VNC screen, where input always reaches whoever is at "
              "it. Use foreground input.");
    // The refusal comes before the action starts, so it leaves no entry.
    EXPECT_EQ(c_->action_log.size(), logged);
  }

  // The proof carries the log; the 1,001st entry drops the oldest.
  auto proved = run({"proof"});
  ASSERT_EQ(error(proved), "");
  Json proof = std::get<Json>(proved);
  EXPECT_EQ(Json::parse(test::slurp(proof["path"]))["actions"], Json(c_->action_log));
  c_->action_log.clear();
  // Filled to the limit with n from 0 to 999. The click then pushes out n 0, which leaves n 1 in
  // front.
  for (int i = 0; i < 1000; ++i) c_->action_log.push_back(Json{{"n", i}});
  ASSERT_EQ(error(input({"click", "3", "3"})), "");
  ASSERT_EQ(c_->action_log.size(), 1000u);
  EXPECT_EQ(c_->action_log.front(), Json({{"n", 1}}));
  EXPECT_EQ(c_->action_log.back()["type"], "click");

  // 20 s pass between actions: the batch stops before the third, without a screenshot.
  const uint64_t frames = c_->frame_number;
  // Each reading of the clock moves it by 7 seconds, so the budget is used up by the readings
  // themselves: three readings after the first make 21 seconds, past the limit of 20.
  state_.now = [this] { return clock_ += std::chrono::seconds(7); };
  const size_t logged = c_->action_log.size();
  EXPECT_EQ(error(input({"act", R"([{"type":"move","x":1,"y":1},{"type":"move","x":2,"y":2},{"type":"move","x":3,"y":3}])"})),
            "Batch time limit reached. Remaining actions were not executed; observe before continuing.");
  EXPECT_EQ(c_->action_log.size(), logged);  // the oldest two dropped for the two added
  // The second move is the last one carried out; the third was neither logged nor sent.
  EXPECT_EQ(c_->action_log.back()["x"], 2);
  EXPECT_EQ(c_->frame_number, frames);
  const auto messages = sent();
  ASSERT_GE(messages.size(), 2u);
  // A closing screenshot would have left an f at the end, so the two moves being last shows that
  // none was taken.
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()), (std::vector<std::string>{"p0@1,1", "p0@2,2"}));
}

TEST_F(InputVerbsTest, ModeAndPermissions) {
  open();
  auto status = run({"mode"});
  ASSERT_EQ(error(status), "");
  // The verb without an argument only reports: the stored mode and the log stay as they were.
  EXPECT_EQ(c_->input_mode, "background");
  EXPECT_TRUE(c_->action_log.empty());
  // The desktop is a sandbox: background is stored as foreground, and logged once.
  EXPECT_EQ(std::get<Json>(run({"mode", "background"}))["input"]["mode"], "foreground");
  EXPECT_EQ(c_->input_mode, "foreground");
  ASSERT_EQ(c_->action_log.size(), 1u);
  Json entry = c_->action_log[0];
  entry.erase("at");
  EXPECT_EQ(entry, Json({{"actor", "agent"}, {"intent", ""}, {"mode", "foreground"}, {"type", "mode"}}));
  ASSERT_EQ(error(run({"mode", "foreground"})), "");
  // Setting the mode that is already stored adds no entry.
  EXPECT_EQ(c_->action_log.size(), 1u);
  EXPECT_EQ(error(run({"mode", "sideways"})), "Input mode must be background or foreground");

  // A VNC screen refuses background unless the sandbox flag says so.
  c_->backend = "vnc";
  // Set back to background so that the change to foreground made under the sandbox flag below can
  // be seen.
  c_->input_mode = "background";
  const std::string vnc_refusal =
      "This computer has no background input: it is a VNC screen, where input always reaches whoever is at it. Use "
      "foreground input.";
  // Unset, "on" and "No" all fail to mark a sandbox. The cast gives the list one element type,
  // which a bare nullptr beside string literals would not.
  for (const char* value : {static_cast<const char*>(nullptr), "on", "No"}) {
    test::ScopedEnv sandbox("QUILLMORET_COMPUTER_SANDBOX", value);
    EXPECT_EQ(error(run({"mode", "background"})), vnc_refusal) << (value ? value : "unset");
  }
  {
    // Case and surrounding spaces do not matter for a true value. The request is then accepted but
    // stored as foreground, as on the desktop.
    test::ScopedEnv sandbox("QUILLMORET_COMPUTER_SANDBOX", " TRUE ");
    ASSERT_EQ(error(run({"mode", "background"})), "");
    EXPECT_EQ(c_->input_mode, "foreground");
  }
  ComputerViewerContext viewer{"a", "viewer:1", root_};
  // The person at the viewer gets no exception: the refusal depends on the screen and not on who
  // asks.
  ASSERT_EQ(error(run({"mode", "background"}, Json::object(), &viewer)), vnc_refusal);
  // Without this the mode would already be foreground, nothing would be logged, and the last entry
  // would be an older one.
  c_->input_mode = "background";
  ASSERT_EQ(error(run({"mode", "foreground"}, Json::object(), &viewer)), "");
  EXPECT_EQ(c_->action_log.back()["actor"], "human");

  // permissions: viewer only, and never available here.
  EXPECT_EQ(error(run({"permissions", "accessibility"})), "Unknown or unavailable computer command: permissions");
  // The checks go in a fixed order, and each call here passes one more of them: a viewer is
  // asking, a permission is named, the computer is native, it is live or in setup, and the host
  // can set permissions up.
  EXPECT_EQ(error(run({"permissions"}, Json::object(), &viewer)), "Choose a permission to configure");
  EXPECT_EQ(error(run({"permissions", "accessibility"}, Json::object(), &viewer)),
            "Permission setup is only available for native macOS computers");
  c_->backend = "native";
  c_->live.reset();
  EXPECT_EQ(error(run({"permissions", "accessibility"}, Json::object(), &viewer)), "Computer has stopped");
  // A waiting setup is enough to get past the check for a stopped computer although there is no
  // live session.
  c_->setup = ComputerSetup{"permissions", "Grant access"};
  EXPECT_EQ(error(run({"permissions", "accessibility"}, Json::object(), &viewer)),
            "macOS permission setup is not available on this host");
}

// A native computer waiting in setup, seen instead through a VNC server on
// the host's screen-sharing port.
TEST_F(InputVerbsTest, ScreenSharing) {
  open();
  ComputerViewerContext viewer{"a", "viewer:1", root_};
  const std::string not_waiting =
      "Screen Sharing replaces the Mac desktop's setup; this computer is not waiting for it";
  EXPECT_EQ(error(run({"screen-sharing"}, {{"password", "pw"}}, &viewer)), not_waiting);
  EXPECT_EQ(error(run({"screen-sharing"}, {{"password", "pw"}})),
            "Unknown or unavailable computer command: screen-sharing");
  c_->live.reset();
  c_->backend = "native";
  // Being native is not enough; the computer must also be in setup, which the next line provides.
  EXPECT_EQ(error(run({"screen-sharing"}, {{"password", "pw"}}, &viewer)), not_waiting);
  c_->setup = ComputerSetup{"starting", "Starting CuaDriver…"};
  // Null stands for a request without the member. An empty text, a number and 257 characters are
  // turned away with the same prompt, before any connection is tried.
  for (const Json& password : {Json(nullptr), Json(""), Json(7), Json(std::string(257, 'p'))}) {
    Json extra = Json::object();
    if (!password.is_null()) extra["password"] = password;
    EXPECT_EQ(error(run({"screen-sharing"}, extra, &viewer)), "Enter the Screen Sharing password") << password.dump();
  }

  const std::string host = host_display_name();
  // A port on which nothing listens, so the connection is refused and the feature is reported as
  // off.
  state_.screen_sharing_port = test::free_loopback_port();
  // 256 characters is the longest password accepted: this one passes the length check and fails
  // only at the connection.
  EXPECT_EQ(error(run({"screen-sharing"}, {{"password", std::string(256, 'p')}}, &viewer)),
            "Screen Sharing is off on " + host + ". Turn it on in System Settings → General → Sharing on " + host +
                ", then try again.");
  const std::string no_vnc_password =
      host + "’s Screen Sharing does not accept a VNC password. In System Settings → General → Sharing on " + host +
      ", click the info button next to Screen Sharing and turn on “VNC viewers may control screen with password”.";
  struct Case {
    Json script;
    std::string error;
  };
  // In RFB, security type 2 is the VNC password. A list without it, and a version 3.3 server that
  // answers with type 0, both mean that no such password is accepted. A result of 1 is a rejected
  // password. The last script lets the client in.
  const std::vector<Case> cases = {
      {{{"security", {30}}}, no_vnc_password},
      {{{"version", "RFB 003.003\n"}, {"security", 0}}, no_vnc_password},
      {{{"version", "RFB 004.000\n"}}, "Could not connect to " + host + "’s Screen Sharing: Unsupported VNC protocol"},
      {{{"security", {2}}, {"result", 1}},
       "That password did not work. Use the password set for VNC viewers in " + host + "’s Screen Sharing settings."},
      {{{"security", {2}}}, ""},
  };
  // One script serves one connection, in order, so every pass of the loop below has to connect
  // exactly once.
  Json scripts = Json::array();
  for (const auto& c : cases) scripts.push_back(c.script);
  FakeRfbServer mac(scripts);
  state_.screen_sharing_port = mac.port();
  const uint64_t generation = c_->generation;
  // An agent is put in control beforehand so that the end of its control after the switch can be
  // seen.
  c_->controller = ComputerController{"agent:t1", clock_};
  const std::string secret = "Mac-Screen-Secret";
  // All attempts use the same computer without setting it up again: a failed one has to leave it
  // waiting in setup, or the next would be refused.
  for (const auto& c : cases) {
    auto r = run({"screen-sharing"}, {{"password", secret}}, &viewer);
    EXPECT_EQ(error(r), c.error) << c.script.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(c_->live, nullptr);
    }
  }
  // Only success ends the setup, and it takes control away from the agent, which was acting on a
  // different screen.
  EXPECT_EQ(c_->setup, std::nullopt);
  EXPECT_EQ(c_->controller, std::nullopt);
  ASSERT_TRUE(c_->live);
  EXPECT_EQ(c_->live->kind(), ComputerBackend::Kind::kRfb);
  // Five attempts raise the generation by one, so failures do not count and input meant for the
  // old screen becomes stale.
  EXPECT_EQ(c_->generation, generation + 1);
  EXPECT_EQ(c_->frame_number, 2u);
  const std::string saved = test::slurp(c_->state_dir + "/session.json");
  EXPECT_EQ(Json::parse(saved)["state"], "running");
  // Only part of the password is searched for, so a saved fragment holding that word would be
  // noticed too.
  EXPECT_EQ(saved.find("Secret"), std::string::npos);
  // The new session is a VNC screen, so the saved state offers foreground input only, although the
  // computer was opened as native.
  EXPECT_EQ(Json::parse(saved)["input"]["modes"], Json::array({"foreground"}));
}

}  // namespace
}  // namespace qm::computer
