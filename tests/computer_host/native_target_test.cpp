// Window lists and targets of native sessions, the launch identifier, and
// the driver's start command lines.
#include <gtest/gtest.h>

#include "computer_host/native/cua_driver.h"
#include "computer_host/native/desktop_driver.h"
#include "computer_host/native/native_target.h"

namespace qm::computer {
namespace {

// Literal JSON, app names and option sets go into the native driver helpers, and their results are
// compared with exact expected values. The tests share no fixture or state, so they can run in any
// order. For window lists, ids reduces the parsed result to its window ids, so one vector
// comparison checks both filtering and order. The later tests compare whole argument lists, which
// makes argument order part of what is checked, and then cover how driver replies and logs are
// read.
std::vector<uint64_t> ids(const std::vector<Json>& windows) {
  std::vector<uint64_t> out;
  for (const auto& w : windows) out.push_back(w["window_id"].get<uint64_t>());
  return out;
}

TEST(NativeWindows, KeepsNormalWindowsFrontToBack) {
  // Windows 8 and 4 have high z values (20 and 9) but come last because one is off the current
  // space and the other off screen; between themselves z still decides. Window 9 stays although
  // its layer is text, and the bare string entry is skipped without spoiling the list.
  const Json reply = Json::parse(R"({"windows": [
    {"window_id": 1, "pid": 5, "z_index": 3},
    {"window_id": 2, "pid": 5, "layer": 3, "z_index": 99},
    {"window_id": 3, "z_index": 99},
    {"window_id": 4, "pid": 5, "z_index": 9, "is_on_screen": false},
    {"window_id": 5, "pid": 5, "z_index": 3, "layer": 0},
    {"window_id": 6, "pid": 5},
    {"window_id": 7, "pid": 5, "z_index": 1, "on_current_space": true, "is_on_screen": true},
    {"window_id": 8, "pid": 5, "z_index": 20, "on_current_space": false},
    {"window_id": 9, "pid": 5, "z_index": -4, "layer": "menu"},
    {"window_id": 10, "pid": -5},
    "not a window"
  ]})");
  // Visible first, higher z first, equal keys in the driver's order, no z last
  // among the visible; layer 3, no pid and a negative pid are dropped.
  EXPECT_EQ(ids(parse_window_list(reply)), (std::vector<uint64_t>{1, 5, 7, 9, 6, 8, 4}));
  // A reply of the wrong shape gives an empty list instead of an exception.
  EXPECT_TRUE(parse_window_list(Json::parse(R"({"windows": {"a": 1}})")).empty());
  EXPECT_TRUE(parse_window_list(Json::parse(R"([1, 2])")).empty());
}

TEST(NativeWindows, ReadsRecordsAndUsableWindows) {
  // A missing app_name becomes "App" and a missing title an empty string; the next case shows that
  // a non-text app_name gets the same fallback.
  EXPECT_EQ(parse_window_record(Json::parse(R"({"pid": 5, "window_id": 6})")), (DriverWindow{"App", "", 5, 6}));
  EXPECT_EQ(parse_window_record(Json::parse(R"({"pid": 5, "window_id": 6, "app_name": 3, "title": "T"})")),
            (DriverWindow{"App", "T", 5, 6}));
  // A fractional window id rejects the whole record; it is not rounded.
  EXPECT_EQ(parse_window_record(Json::parse(R"({"pid": 5, "window_id": 6.5})")), std::nullopt);

  struct Case {
    std::string bounds;  // JSON, or empty for none
    bool usable;
  };
  // Unknown bounds count as usable, but bounds that are present must be an object with numeric
  // width and height. The limit lies between 1 and 2 on each side, so 1 × 900 fails while 2 × 2
  // passes.
  const std::vector<Case> cases = {{"", true},
                                   {"null", true},
                                   {R"({"width": 2, "height": 2})", true},
                                   {R"({"width": 1, "height": 900})", false},
                                   {R"({"width": 1, "height": 1})", false},
                                   {R"({"width": "800", "height": 600})", false},
                                   {R"({"x": 0})", false},
                                   {R"([800, 600])", false}};
  for (const auto& c : cases) {
    Json w = Json::parse(R"({"pid": 5, "window_id": 6})");
    // An empty string leaves the key out altogether, which is a different input from the "null"
    // case, where the key exists.
    if (!c.bounds.empty()) w["bounds"] = Json::parse(c.bounds);
    EXPECT_EQ(first_usable_window({w}).has_value(), c.usable) << c.bounds;
  }
  // Helper windows of 1 × 1 are passed over for the next real one.
  const auto list = parse_window_list(Json::parse(R"({"windows": [
    {"pid": 5, "window_id": 1, "bounds": {"width": 1, "height": 1}, "z_index": 9},
    {"pid": 5, "window_id": 2, "bounds": {"width": 640, "height": 480}, "z_index": 1}]})"));
  // Window 1 sorts first with z 9, so getting 2 shows that the search continues past an unusable
  // front window.
  EXPECT_EQ(first_usable_window(list)->window_id, 2u);
  EXPECT_EQ(first_usable_window({}), std::nullopt);
}

TEST(NativeWindows, ListEntriesCopyTheDriversFields) {
  const Json w = Json::parse(
      R"({"pid": 5, "window_id": 6, "app_name": "Notes", "bounds": {"width": 3}, "is_on_screen": true, "z_index": 2})");
  // Some keys are renamed (app_name to app, is_on_screen to on_screen), absent fields appear as
  // null, and z_index is left out.
  EXPECT_EQ(window_list_entry(w), Json::parse(R"({"window_id": 6, "pid": 5, "app": "Notes", "title": null,
    "bounds": {"width": 3}, "on_screen": true, "current_space": null})"));
}

TEST(NativeWindows, TargetJson) {
  EXPECT_EQ(native_target_json(DesktopTarget{}), Json::parse(R"({"kind": "desktop"})"));
  EXPECT_EQ(native_target_json(AppTarget{"Safari"}), Json::parse(R"({"kind": "app", "app": "Safari", "pending": true})"));
  // Comparing the dumped text also fixes key order and spacing, which the parsed comparisons above
  // ignore.
  EXPECT_EQ(dump_json(native_target_json(DriverWindow{"Notes", "Todo", 7, 42})),
            R"({"app":"Notes","kind":"window","pid":7,"title":"Todo","window_id":42})");
}

TEST(NativeWindows, LaunchIdentifier) {
  // The two bundle ids have three dotted parts and no slash or whitespace. One dot, as in
  // Safari.app, is not enough, and a space or tab makes even a com. prefix a name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"com.apple.TextEdit", "bundle_id"},
      {"org.mozilla.firefox", "bundle_id"},
      {"TextEdit", "name"},
      {"Safari.app", "name"},
      {"/Applications/TextEdit.app", "name"},
      {"/usr/bin/x.y", "name"},
      {"Visual Studio Code", "name"},
      {"com.example.My App", "name"},
      {"com.example.tab\tname", "name"},
  };
  for (const auto& [app, member] : cases) EXPECT_STREQ(launch_identifier_member(app), member.c_str()) << app;
  // The trailing backslash must be doubled, or it would escape the closing quote.
  EXPECT_EQ(quoted_for_command("Say \"hi\"\\"), R"("Say \"hi\"\\")");
}

TEST(DriverCommands, StartFormsForEachFlag) {
  const std::string exe = "/h/runtime/cua-driver-rs-0.38.0-darwin-universal/CuaDriver.app/Contents/MacOS/cua-driver";
  const std::vector<std::string> serve = {"serve", "--socket", "/s/cua.sock", "--pid-file", "/s/cua.pid"};
  auto with_serve = [&](std::vector<std::string> args) {
    args.insert(args.end(), serve.begin(), serve.end());
    return args;
  };
  const std::vector<std::string> panel = {"--env", "CUA_DRIVER_RS_TELEMETRY_ENABLED=false", "--env",
                                          "CUA_DRIVER_RS_PERMISSIONS_PANEL=1", "--env",
                                          "CUA_DRIVER_RS_PERMISSIONS_GATE=1"};
  // Everything after --args is handed by open to the app itself, so the serve words must come last
  // and open's own options before them.
  auto bundle_args = [&](bool background, bool consent) {
    std::vector<std::string> a = {"-n"};
    if (background) a.push_back("-g");
    a.insert(a.end(), panel.begin(), panel.end());
    if (consent) a.insert(a.end(), {"--env", "CUA_DRIVER_ALLOW_CAPTURE_CONSENT_ALERT=1"});
    a.insert(a.end(), {"--stdout", "/s/cua.log", "--stderr", "/s/cua.log",
                       "/h/runtime/cua-driver-rs-0.38.0-darwin-universal/CuaDriver.app", "--args"});
    return with_serve(a);
  };
  struct Case {
    bool open, background, consent;
    std::string program;
    std::vector<std::string> args;
    // True only for a direct start with consent; through open, consent travels as an --env
    // argument instead.
    bool consent_variable;
  };
  const std::vector<Case> cases = {
      {true, false, false, "/usr/bin/open", bundle_args(false, false), false},
      {true, true, false, "/usr/bin/open", bundle_args(true, false), false},
      {true, true, true, "/usr/bin/open", bundle_args(true, true), false},
      {false, false, false, exe, serve, false},
      {false, true, true, exe, serve, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.open) + std::to_string(c.background) + std::to_string(c.consent));
    auto command = driver_serve_command({exe, "/s/cua.sock", "/s/cua.pid", "/s/cua.log", c.open, c.background, c.consent});
    // Index 0 holds a command and index 1 an error text. The assertion stops the test before
    // std::get could throw on the wrong alternative.
    ASSERT_EQ(command.index(), 0u);
    const HelperCommand& h = std::get<0>(command);
    EXPECT_EQ(h.program, c.program);
    EXPECT_EQ(h.args, c.args);
    auto has = [&](const std::string& entry) { return std::find(h.env.begin(), h.env.end(), entry) != h.env.end(); };
    EXPECT_TRUE(has("CUA_DRIVER_RS_TELEMETRY_ENABLED=false"));
    EXPECT_EQ(has("CUA_DRIVER_ALLOW_CAPTURE_CONSENT_ALERT=1"), c.consent_variable);
  }
  // None of these paths has a named folder in front of Contents/MacOS, so no bundle can be derived
  // for open.
  for (const std::string bad : {"cua-driver", "/cua-driver", "/MacOS/cua-driver", "/Contents/MacOS/cua-driver"}) {
    auto command = driver_serve_command({bad, "/s/cua.sock", "/s/cua.pid", "/s/cua.log", true, false, false});
    ASSERT_EQ(command.index(), 1u) << bad;
    EXPECT_EQ(std::get<1>(command), "Invalid Cua app bundle");
  }
  auto relative = driver_serve_command({"X.app/Contents/MacOS/cua-driver", "s", "p", "l", true, false, false});
  ASSERT_EQ(relative.index(), 0u);
  // The tail is --args plus five serve words, six entries, so the bundle path is seventh from the
  // end.
  EXPECT_EQ(std::get<0>(relative).args[std::get<0>(relative).args.size() - 7], "X.app");
}

TEST(DriverCommands, RepliesAndLogLines) {
  EXPECT_EQ(parse_driver_reply("not json \xff"), Json::parse(R"({"text": "not json \ufffd"})"));
  EXPECT_EQ(parse_driver_reply(""), Json::parse(R"({"text": ""})"));
  // The image entry is passed over, the first text is parsed as JSON, and the later "x" is
  // ignored.
  EXPECT_EQ(unwrap_driver_result(Json::parse(R"({"content": [{"image": 1}, {"text": "{\"a\": 1}"}, {"text": "x"}]})")),
            Json::parse(R"({"a": 1})"));
  EXPECT_EQ(unwrap_driver_result(Json::parse(R"({"content": [{"text": "plain"}]})")), Json::parse(R"({"text": "plain"})"));
  // Content that is not a list leaves the reply unchanged.
  EXPECT_EQ(unwrap_driver_result(Json::parse(R"({"content": "x", "b": 2})")), Json::parse(R"({"content": "x", "b": 2})"));
  // Only a boolean true marks an error; the text "true" does not.
  EXPECT_FALSE(driver_reply_is_error(Json::parse(R"({"isError": "true"})")));
  EXPECT_TRUE(driver_reply_is_error(Json::parse(R"({"isError": true})")));

  EXPECT_EQ(last_log_line("first\n  second  \n \n\t\n"), "second");
  EXPECT_EQ(last_log_line(" \n\n"), std::nullopt);
  EXPECT_EQ(last_log_line(""), std::nullopt);
  std::string long_line;
  for (int i = 0; i < 400; ++i) long_line += "é";
  EXPECT_EQ(*last_log_line(long_line), long_line.substr(0, 600));  // 300 characters of 2 bytes

  std::vector<int64_t> waits;
  // Attempts count from 1, and the wait stays at 60 from the fifth on.
  for (uint32_t n = 1; n <= 7; ++n) waits.push_back(driver_restart_backoff(n).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 5, 15, 30, 60, 60, 60}));
}

}  // namespace
}  // namespace qm::computer
