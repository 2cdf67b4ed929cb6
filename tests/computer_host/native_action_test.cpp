// Native input actions as driver tool calls, key names, coordinates, and the
// messages made from the driver's failures.
#include <gtest/gtest.h>

#include "computer_host/native/native_action.h"

namespace qm::computer {
namespace {

// Checks the translation between the host's native actions and the driver's tool calls, without a
// driver running. Tables of rows go through build_native_action, which returns either a tool name
// with its arguments or an error text, and through the helpers that normalise key names and read
// coordinates. The later tests go the other way, turning failure text from the driver into codes,
// short summaries and advice. kWindow is the window target the tables share, so its pid 7 and
// window id 42 reappear in the expected arguments.
const DriverWindow kWindow{"Notes", "Todo", 7, 42};
// Only the start of the message; failure rows are matched by prefix.
const std::string kNeedsWindow = "background_needs_window: Background input goes to one app window";

// One row of the table. The tool field decides how args is read: with a tool name it is the exact
// argument object, with an empty tool it is a JSON string holding the start of the error.
struct ActionCase {
  std::string name;
  std::string type;
  Json action;
  NativeTarget target;
  std::string delivery;
  std::string tool;   // empty: the call fails
  Json args;          // or the failure text (a prefix) as a string
};

// Some rows break two rules at once to pin the order of the checks. Delivery "sideways" with x -1
// reports the delivery, so delivery comes before coordinates; x -1 with count 4 reports x, so
// coordinates come before the count. Changing that order changes which message the caller sees.
TEST(NativeAction, BuildsToolCalls) {
  const Json window_base = {{"pid", 7}, {"window_id", 42}};
  // Works on a copy of window_base, so rows cannot affect one another. Window calls carry pid and
  // window_id at the top level, except move, whose row expects them nested under target and so
  // does not use this helper.
  auto on_window = [&](const std::string& delivery, Json more) {
    Json a = window_base;
    a["delivery_mode"] = delivery;
    a.update(more);
    return a;
  };
  // Foreground clicks, typing and drags on the desktop name the display through this object. In
  // background delivery a desktop or app target is refused for clicks by coordinates, while an
  // element_token is accepted without a window: its row drops x and sends the token alone. A
  // desktop move takes neither path and is sent as foreground with scope "desktop".
  const Json desktop = {{"kind", "desktop"}, {"display_id", "primary"}};
  // One byte over the limit: 65536 is accepted and 65537 is refused.
  const std::string long_text(65537, 'a');
  // Optional numbers are treated differently by action. A click count outside 1 to 3 is an error,
  // but a count given as text is ignored and left out of the call. A scroll amount is clamped to 1
  // through 50, so 0 sends 1 and 75 sends 50, while the text "5" falls back to the default 3. For
  // hotkeys, modifiers move to the front, so ["a", "ctrl"] becomes ["ctrl", "a"], and a single
  // plain key is sent as press_key instead.
  const std::vector<ActionCase> cases = {
      {"click on a window", "click", Json::parse(R"({"x": 10.5, "y": 3})"), kWindow, "background", "click",
       on_window("background", Json::parse(R"({"x": 10.5, "y": 3, "button": "left"})"))},
      {"double click", "click", Json::parse(R"({"x": 1, "y": 2, "count": 2, "button": "right"})"), kWindow,
       "foreground", "click", on_window("foreground", Json::parse(R"({"x": 1, "y": 2, "count": 2, "button": "right"})"))},
      {"count as a string is 1", "click", Json::parse(R"({"x": 1, "y": 2, "count": "2"})"), kWindow, "background",
       "click", on_window("background", Json::parse(R"({"x": 1, "y": 2, "button": "left"})"))},
      {"count 4", "click", Json::parse(R"({"x": 1, "y": 2, "count": 4})"), kWindow, "background", "",
       "click count must be 1, 2, or 3"},
      {"count 0", "click", Json::parse(R"({"x": 1, "y": 2, "count": 0})"), kWindow, "background", "",
       "click count must be 1, 2, or 3"},
      {"coordinates are checked before the count", "click", Json::parse(R"({"x": -1, "y": 2, "count": 4})"), kWindow,
       "background", "", "Action needs nonnegative x"},
      {"bad button", "click", Json::parse(R"({"x": 1, "y": 2, "button": "side"})"), kWindow, "background", "",
       "Invalid button"},
      {"background click on the desktop", "click", Json::parse(R"({"x": 1, "y": 2})"), DesktopTarget{}, "background",
       "", kNeedsWindow},
      {"background click on a pending app", "click", Json::parse(R"({"x": 1, "y": 2})"), AppTarget{"Notes"},
       "background", "", kNeedsWindow},
      {"element token in background", "click", Json::parse(R"({"element_token": "e1", "x": 1})"), DesktopTarget{},
       "background", "click", Json::parse(R"({"element_token": "e1", "delivery_mode": "background", "button": "left"})")},
      {"foreground click on the desktop", "click", Json::parse(R"({"x": 1, "y": 2})"), DesktopTarget{}, "foreground",
       "click", {{"target", desktop}, {"delivery_mode", "foreground"}, {"x", 1}, {"y", 2}, {"button", "left"}}},
      {"delivery checked first", "click", Json::parse(R"({"x": -1})"), kWindow, "sideways", "",
       "delivery must be background or foreground"},
      {"move on the desktop ignores background and the token", "move",
       Json::parse(R"({"x": 5, "y": 6, "element_token": "e1"})"), DesktopTarget{}, "background", "move_cursor",
       Json::parse(R"({"x": 5, "y": 6, "scope": "desktop", "delivery_mode": "foreground"})")},
      {"move on a window", "move", Json::parse(R"({"x": 5, "y": 6})"), kWindow, "background", "move_cursor",
       Json::parse(R"({"x": 5, "y": 6, "target": {"kind": "window", "pid": 7, "window_id": 42}})")},
      {"move with x -1", "move", Json::parse(R"({"x": -1, "y": 6})"), kWindow, "background", "",
       "Action needs nonnegative x"},
      {"type", "type", Json::parse(R"({"text": "hi"})"), kWindow, "background", "type_text",
       on_window("background", {{"text", "hi"}})},
      {"type in the foreground desktop", "type", Json::parse(R"({"text": "hi"})"), DesktopTarget{}, "foreground",
       "type_text", {{"target", desktop}, {"text", "hi"}}},
      {"type without text", "type", Json::parse(R"({"text": 5})"), kWindow, "background", "", "type needs text"},
      {"type 64 KiB", "type", {{"text", std::string(65536, 'a')}}, kWindow, "background", "type_text",
       on_window("background", {{"text", std::string(65536, 'a')}})},
      {"type over 64 KiB", "type", {{"text", long_text}}, kWindow, "background", "", "Text exceeds 64 KiB"},
      {"hotkey", "hotkey", Json::parse(R"({"keys": ["Command", "Shift", "T"]})"), kWindow, "background", "hotkey",
       on_window("background", {{"keys", {"cmd", "shift", "t"}}})},
      {"modifiers after the key", "hotkey", Json::parse(R"({"keys": ["a", "ctrl"]})"), kWindow, "background", "hotkey",
       on_window("background", {{"keys", {"ctrl", "a"}}})},
      {"hotkey of one plain key", "hotkey", Json::parse(R"({"keys": ["Esc"]})"), kWindow, "background", "press_key",
       on_window("background", {{"key", "escape"}})},
      {"only modifiers", "hotkey", Json::parse(R"({"keys": ["ctrl", "alt"]})"), kWindow, "background", "",
       "Press modifier keys plus exactly one other key"},
      {"two plain keys", "hotkey", Json::parse(R"({"keys": ["a", "b"]})"), kWindow, "background", "",
       "Press modifier keys plus exactly one other key"},
      {"no keys", "hotkey", Json::parse(R"({"keys": []})"), kWindow, "background", "", "Press 1–8 keys"},
      {"nine keys", "hotkey", Json::parse(R"({"keys": ["a","b","c","d","e","f","g","h","i"]})"), kWindow,
       "background", "", "Press 1–8 keys"},
      {"keys not strings", "hotkey", Json::parse(R"({"keys": ["a", 1]})"), kWindow, "background", "",
       "hotkey needs keys array"},
      {"key", "key", Json::parse(R"({"key": "Enter"})"), kWindow, "background", "press_key",
       on_window("background", {{"key", "return"}})},
      {"key without key", "key", Json::parse(R"({"keys": ["a"]})"), kWindow, "background", "", "key needs key"},
      {"scroll defaults", "scroll", Json::parse(R"({"x": 1, "y": 2})"), kWindow, "background", "scroll",
       on_window("background", {{"x", 1}, {"y", 2}, {"direction", "down"}, {"amount", 3}})},
      {"scroll 0 sends 1", "scroll", Json::parse(R"({"x": 1, "y": 2, "amount": 0, "direction": "up"})"), kWindow,
       "background", "scroll", on_window("background", {{"x", 1}, {"y", 2}, {"direction", "up"}, {"amount", 1}})},
      {"scroll 75 sends 50", "scroll", Json::parse(R"({"x": 1, "y": 2, "amount": 75})"), kWindow, "background",
       "scroll", on_window("background", {{"x", 1}, {"y", 2}, {"direction", "down"}, {"amount", 50}})},
      {"scroll amount as text", "scroll", Json::parse(R"({"x": 1, "y": 2, "amount": "5"})"), kWindow, "background",
       "scroll", on_window("background", {{"x", 1}, {"y", 2}, {"direction", "down"}, {"amount", 3}})},
      {"scroll by token", "scroll", Json::parse(R"({"element_token": "e2", "direction": "left"})"), DesktopTarget{},
       "background", "scroll",
       Json::parse(R"({"element_token": "e2", "delivery_mode": "background", "direction": "left", "amount": 3})")},
      {"scroll direction", "scroll", Json::parse(R"({"x": 1, "y": 2, "direction": "sideways"})"), kWindow,
       "background", "", "Invalid scroll direction"},
      {"drag", "drag", Json::parse(R"({"from_x": 1, "from_y": 2, "to_x": 3.5, "to_y": 4})"), DesktopTarget{},
       "foreground", "drag",
       {{"target", desktop}, {"delivery_mode", "foreground"}, {"from_x", 1}, {"from_y", 2}, {"to_x", 3.5}, {"to_y", 4}}},
      {"drag by token", "drag", Json::parse(R"({"element_token": "e1"})"), kWindow, "background", "",
       "drag needs from_x, from_y, to_x and to_y, not an element_token"},
      {"drag without its end", "drag", Json::parse(R"({"from_x": 1, "from_y": 2, "to_x": 3})"), kWindow, "background",
       "", "Action needs nonnegative to_y"},
      {"other type", "swipe", Json::object(), kWindow, "background", "", "Unsupported native action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_native_action(c.type, c.action, c.target, c.delivery);
    if (c.tool.empty()) {
      // ASSERT guards the std::get below, which would throw on the wrong alternative. It also
      // leaves the test function, so later rows do not run after such a failure, whereas a failed
      // EXPECT lets the loop go on.
      ASSERT_EQ(built.index(), 1u);
      EXPECT_TRUE(std::get<1>(built).starts_with(c.args.get<std::string>())) << std::get<1>(built);
    } else {
      // Reading alternative 1 in the message is fine on success, because the streamed part is
      // evaluated only when the assertion fails.
      ASSERT_EQ(built.index(), 0u) << std::get<1>(built);
      EXPECT_EQ(std::get<0>(built).tool, c.tool);
      // Compares the complete object, so an extra key fails as well as a missing one. JSON numbers
      // compare by value across integer and floating kinds, so an expected 1 also matches 1.0.
      EXPECT_EQ(std::get<0>(built).args, c.args);
    }
  }
}

// Aliases are matched without regard to case, and a name without an alias is just lowercased, as
// F5 becomes f5. Names already in the driver's form, such as cmd, come back unchanged, so
// normalising twice does no harm.
TEST(NativeAction, NormalisesKeyNames) {
  // Input is not trimmed: one space is the space key, but two spaces pass through as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Command", "cmd"},    {"META", "cmd"},      {"super", "cmd"},       {"Win", "cmd"},   {"Control", "ctrl"},
      {"Alt", "option"},     {"opt", "option"},    {"Enter", "return"},    {"esc", "escape"}, {"BackSpace", "delete"},
      {"ArrowUp", "up"},     {"arrowdown", "down"}, {"ArrowLeft", "left"}, {"ArrowRight", "right"},
      {" ", "space"},        {"F5", "f5"},         {"Tab", "tab"},         {"cmd", "cmd"},   {"  ", "  "},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(normalize_native_key(given), want) << given;
}

TEST(NativeAction, ReadsCoordinates) {
  // The wanted variant holds either the number or the error text, so one comparison checks both
  // which alternative came back and its value. Missing, null, text and negative values share one
  // message; "3" is not converted, and -0.5 is refused instead of being rounded to zero. There is
  // no upper bound here, as 1e300 shows.
  const std::vector<std::pair<std::string, std::variant<double, std::string>>> cases = {
      {R"({"x": 0})", 0.0},         {R"({"x": -0.0})", 0.0},    {R"({"x": 0.25})", 0.25},
      {R"({"x": 1e300})", 1e300},   {R"({"x": -1})", "Action needs nonnegative x"},
      {R"({"x": -0.5})", "Action needs nonnegative x"},         {R"({"x": "3"})", "Action needs nonnegative x"},
      {R"({"x": null})", "Action needs nonnegative x"},         {R"({})", "Action needs nonnegative x"},
  };
  for (const auto& [action, want] : cases) EXPECT_EQ(read_native_coordinate(Json::parse(action), "x"), want) << action;
  // -0 goes to the driver as a plain zero.
  auto built = build_native_action("click", Json::parse(R"({"x": -0.0, "y": 1})"), kWindow, "background");
  ASSERT_EQ(built.index(), 0u);
  // The printed form is compared because -0.0 == 0.0 holds for doubles, so comparing values, as
  // the table above does, could not reveal a leftover minus sign.
  EXPECT_EQ(dump_json(std::get<0>(built).args["x"]), "0.0");
}

TEST(NativeAction, StructuredFailuresAndSummaries) {
  struct Case {
    std::string error;
    // nullopt means the text is not accepted as a structured failure at all.
    std::optional<std::string> code;
    std::string summary;
  };
  // The code comes from a string `code`, otherwise from `error`: the number 7 is skipped and
  // "from_error" is used. A string reason wins over the other details, and with reason 5 the
  // suggestion is taken, giving "x: s". JSON that lacks a code, or has text after its closing
  // brace, is kept whole as the summary. For plain text, repeated "Desktop dependency failed:"
  // prefixes and outer whitespace are removed, but the timeout sentence stays because it tells the
  // reader that the outcome is unknown.
  const std::vector<Case> cases = {
      {R"(Cua: {"code":"window_not_key","hint":"Click the window first"})", "window_not_key",
       "window_not_key: Click the window first"},
      {R"(Desktop dependency failed: {"error":"APP_NOT_INSTALLED","message":"no such app"})", "APP_NOT_INSTALLED",
       "APP_NOT_INSTALLED: no such app"},
      {R"(Cua: {"code":"x","suggestion":"s","message":"m","hint":"h","reason":"r"})", "x", "x: r"},
      {R"(Cua: {"code":"x","reason":5,"suggestion":"s"})", "x", "x: s"},
      {R"(Cua: {"code":"bare"})", "bare", "bare"},
      {R"(Cua: {"code":7,"error":"from_error"})", "from_error", "from_error"},
      {R"(Cua: {"text":"no code"})", std::nullopt, R"(Cua: {"text":"no code"})"},
      {R"(Cua: {"code":"x"} and more)", std::nullopt, R"(Cua: {"code":"x"} and more)"},
      {"Desktop dependency failed:Desktop dependency failed: word ", std::nullopt, "word"},
      {"Desktop dependency failed: Desktop dependency failed: stuck\n", std::nullopt, "stuck"},
      {"  Desktop dependency timed out; the action's completion is unknown. ", std::nullopt,
       "Desktop dependency timed out; the action's completion is unknown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto parsed = parse_structured_failure(c.error);
    // Reduces the parsed failure to its code first, so a text that did not parse can be compared
    // with the row's nullopt without dereferencing an empty result.
    EXPECT_EQ(parsed ? std::optional(parsed->code) : std::nullopt, c.code);
    EXPECT_EQ(summarize_failure(c.error), c.summary);
  }
  // The gone-window codes are recognised both inside a structured failure and as bare text.
  EXPECT_TRUE(is_window_gone_error(R"(Cua: {"code":"window_id_not_found"})"));
  EXPECT_TRUE(is_window_gone_error("window_owner_pid_mismatch"));
  EXPECT_FALSE(is_window_gone_error("window_not_key"));
}

// The advice depends on the code and, for focus problems, on the delivery too. window_not_key
// suggests foreground only after a background attempt, since repeating that advice after a
// foreground one would lead nowhere. A locked screen gives the same hint for both deliveries, and
// an unfamiliar code gets none.
TEST(NativeAction, RefusedActionsGetHintsPerCode) {
  // Each hint starts with a full stop and a space because it is appended straight after the
  // closing bracket of the refusal.
  const std::string background =
      ". Background delivery cannot do this step. Retry it with --delivery foreground (in act: "
      "\"delivery\":\"foreground\"): the window comes forward for the action and the person's app comes back "
      "afterwards.";
  const std::string locked =
      ". The Mac's screen is locked, so macOS would send input to the lock screen. Screenshots still work; ask the "
      "person to unlock the Mac, then retry.";
  const std::string gone =
      ". The window is gone. Take a screenshot (the computer picks the app's next window) or choose one with `dev "
      "computer window`.";
  struct Case {
    std::string code;
    std::string delivery;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"background_unavailable", "background", background}, {"window_not_key", "background", background},
      {"target_focus_unconfirmed", "background", background}, {"window_not_key", "foreground", ""},
      {"screen_locked", "background", locked},                 {"screen_locked", "foreground", locked},
      {"window_id_not_found", "background", gone},             {"window_owner_pid_mismatch", "foreground", gone},
      {"something_else", "background", ""},
  };
  for (const auto& c : cases) {
    // Builds the failure text the driver would give. For window_not_key the expected result begins
    // "Cua refused it (window_not_key: h)", with the hint for that row following directly.
    const std::string error = "Cua: " + Json{{"code", c.code}, {"hint", "h"}}.dump();
    EXPECT_EQ(describe_refused_action(error, c.delivery), "Cua refused it (" + c.code + ": h)" + c.hint)
        << c.code << " " << c.delivery;
  }
  // Text without a code is returned as it came, with no "Cua refused it" wrapper. Its "Desktop
  // dependency failed: " prefix also stays, although summarize_failure would strip it.
  EXPECT_EQ(describe_refused_action("Desktop dependency failed: boom", "background"),
            "Desktop dependency failed: boom");
}

}  // namespace
}  // namespace qm::computer
