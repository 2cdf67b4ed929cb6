/*
 * Translates an action object from a caller into one driver tool call, and driver errors into
 * advice. build_native_action first settles where the input goes (element token, window or
 * desktop), then checks the fields of the action's type and adds them to the same argument object;
 * moves and keys have their own builders. A builder returns either the call or an error text, so
 * nothing partly built gets out. For the way back, parse_structured_failure finds the JSON in an
 * error text, and summarize_failure and describe_refused_action word it for the reader.
 */
#include "computer_host/native/native_action.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace qm::computer {

namespace {

constexpr size_t kMaxTypedTextBytes = 65536;
constexpr size_t kMaxHotkeyNames = 8;
constexpr uint64_t kDefaultScrollAmount = 3;
constexpr uint64_t kMaxScrollAmount = 50;

constexpr const char* kBackgroundNeedsWindow =
    "background_needs_window: Background input goes to one app window, so the person at this Mac keeps their "
    "pointer and keyboard. Choose a window with `dev computer window --app NAME` (list them with `dev computer "
    "windows`), or start an app in the background with `dev computer launch --app NAME`. To act on the whole "
    "desktop like a person at the screen, pass --delivery foreground for this action or switch with `dev computer "
    "mode foreground`; there the pointer moves and keys reach whichever app is in front, which may be the "
    "person's.";

using Built = std::variant<NativeToolCall, std::string>;

bool is_modifier(const std::string& key) {
  return key == "cmd" || key == "ctrl" || key == "option" || key == "shift" || key == "fn";
}

// The coordinate as it goes to the driver: integers as given, other numbers
// as doubles (so -0 is sent as 0).
std::variant<Json, std::string> coordinate_json(const Json& action, const std::string& member) {
  auto value = read_native_coordinate(action, member);
  if (auto* e = std::get_if<std::string>(&value)) return *e;
  // The member is known to exist here, because read_native_coordinate has just accepted it; a
  // const lookup needs that.
  const Json& given = action[member];
  if (given.is_number_integer()) return given;
  // Adding 0.0 turns -0.0 into 0.0 and leaves other values as they are.
  return Json(std::get<double>(value) + 0.0);
}

// Adds each member's coordinate to `args`; the first failure stops.
std::optional<std::string> add_coordinates(Json& args, const Json& action, std::initializer_list<const char*> members) {
  for (const char* m : members) {
    auto value = coordinate_json(action, m);
    // Members before the failing one are already in args, so callers must drop args on an error,
    // as the ones here do by returning.
    if (auto* e = std::get_if<std::string>(&value)) return *e;
    args[m] = std::get<Json>(std::move(value));
  }
  return std::nullopt;
}

Built build_move(const Json& action, const NativeTarget& target) {
  NativeToolCall call{"move_cursor"};
  if (auto failed = add_coordinates(call.args, action, {"x", "y"})) return *failed;
  // With a window the move names its pid and window id; without one it is a desktop move, which is
  // marked as foreground whatever delivery was asked for.
  if (const auto* w = std::get_if<DriverWindow>(&target)) {
    call.args["target"] = Json{{"kind", "window"}, {"pid", w->pid}, {"window_id", w->window_id}};
  } else {
    call.args["scope"] = "desktop";
    call.args["delivery_mode"] = "foreground";
  }
  return call;
}

// Sorts the names into modifiers and other keys and picks the tool from the result, not from the
// type: a "hotkey" with the single key "a" becomes press_key. The args passed in already hold the
// target.
Built build_keys(const std::string& type, const Json& action, Json args) {
  std::vector<std::string> names;
  if (type == "key") {
    const Json* key = json_member(action, "key");
    if (!key || !key->is_string()) return std::string("key needs key");
    names.push_back(key->get<std::string>());
  } else {
    const Json* keys = json_member(action, "keys");
    if (!keys || !keys->is_array() || !std::all_of(keys->begin(), keys->end(), [](const Json& k) { return k.is_string(); })) {
      return std::string("hotkey needs keys array");
    }
    // Counts the names as given, before normalization, and repeated names count too.
    if (keys->empty() || keys->size() > kMaxHotkeyNames) return std::string("Press 1–8 keys");
    for (const Json& k : *keys) names.push_back(k.get<std::string>());
  }
  std::vector<std::string> modifiers, others;
  for (const auto& n : names) {
    // Normalized before the test, so that "Command" or "alt" is recognised as a modifier.
    std::string key = normalize_native_key(n);
    (is_modifier(key) ? modifiers : others).push_back(std::move(key));
  }
  // Refuses modifiers alone as well as two ordinary keys, such as "a" with "b".
  if (others.size() != 1) return std::string("Press modifier keys plus exactly one other key");
  if (modifiers.empty()) {
    args["key"] = others.front();
    return NativeToolCall{"press_key", std::move(args)};
  }
  // The ordinary key goes last whatever the order given: "c", "Shift", "Control" is sent as shift,
  // ctrl, c.
  modifiers.push_back(others.front());
  args["keys"] = modifiers;
  return NativeToolCall{"hotkey", std::move(args)};
}

}  // namespace

std::variant<double, std::string> read_native_coordinate(const Json& action, const std::string& member) {
  const Json* v = json_member(action, member);
  if (v && v->is_number()) {
    const double d = v->get<double>();
    // Zero is allowed, and -0.0 passes as well since it is not below zero; infinities and NaN are
    // refused.
    if (std::isfinite(d) && d >= 0) return d;
  }
  return "Action needs nonnegative " + member;
}

std::string normalize_native_key(std::string_view name) {
  // Handled by itself because a literal space is a name for the space key.
  if (name == " ") return "space";
  std::string key(name);
  for (char& c : key) {
    // Lower-cases ASCII letters without regard to the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<const char*, const char*> kAliases[] = {
      {"command", "cmd"},   {"meta", "cmd"},        {"super", "cmd"},     {"win", "cmd"},
      {"control", "ctrl"},  {"alt", "option"},      {"opt", "option"},    {"enter", "return"},
      {"esc", "escape"},    {"backspace", "delete"}, {"arrowup", "up"},   {"arrowdown", "down"},
      {"arrowleft", "left"}, {"arrowright", "right"},
  };
  // One replacement and no chain: "Esc" becomes "esc" and then "escape". A name that is not in the
  // table is returned in lower case, for the driver to judge.
  for (const auto& [from, to] : kAliases) {
    if (key == from) return to;
  }
  return key;
}

Built build_native_action(const std::string& type, const Json& action, const NativeTarget& target,
                          const std::string& delivery) {
  if (delivery != "background" && delivery != "foreground") {
    return std::string("delivery must be background or foreground");
  }
  // A move chooses its own addressing in build_move, so element_token and the window rule below do
  // not apply to it.
  if (type == "move") return build_move(action, target);

  const Json* token = json_member(action, "element_token");
  const bool has_token = token && token->is_string();
  Json args = Json::object();
  // A string token takes precedence over the window target, so no pid or window id is sent with
  // it.
  if (has_token) {
    args["element_token"] = *token;
    args["delivery_mode"] = delivery;
  } else if (const auto* w = std::get_if<DriverWindow>(&target)) {
    args["pid"] = w->pid;
    args["window_id"] = w->window_id;
    args["delivery_mode"] = delivery;
  } else if (delivery == "background") {
    // Background input without a token or a window has no addressee, so it is refused and not
    // turned into desktop input, which could reach the person's own app.
    return std::string(kBackgroundNeedsWindow);
  } else {
    args["target"] = Json{{"kind", "desktop"}, {"display_id", "primary"}};
    // On the desktop, type, key and hotkey are sent without a delivery_mode.
    if (type == "click" || type == "scroll" || type == "drag") args["delivery_mode"] = "foreground";
  }

  if (type == "click") {
    // The token already names the place, so coordinates are neither required nor passed on.
    if (!has_token) {
      if (auto failed = add_coordinates(args, action, {"x", "y"})) return *failed;
    }
    const std::string button = json_string_or(action, "button", "left");
    if (button != "left" && button != "right" && button != "middle") return std::string("Invalid button");
    args["button"] = button;
    const uint64_t count = json_unsigned(action, "count").value_or(1);
    if (count < 1 || count > 3) return std::string("click count must be 1, 2, or 3");
    // A single click is sent without a count.
    if (count > 1) args["count"] = count;
    return NativeToolCall{"click", std::move(args)};
  }
  if (type == "type") {
    const Json* text = json_member(action, "text");
    if (!text || !text->is_string()) return std::string("type needs text");
    // The limit is in bytes and not characters: 65536 bytes pass, and a text of two-byte letters
    // reaches it at 32768 letters.
    if (text->get_ref<const std::string&>().size() > kMaxTypedTextBytes) return std::string("Text exceeds 64 KiB");
    args["text"] = *text;
    return NativeToolCall{"type_text", std::move(args)};
  }
  if (type == "key" || type == "hotkey") return build_keys(type, action, std::move(args));
  if (type == "scroll") {
    const std::string direction = json_string_or(action, "direction", "down");
    if (direction != "up" && direction != "down" && direction != "left" && direction != "right") {
      return std::string("Invalid scroll direction");
    }
    if (!has_token) {
      if (auto failed = add_coordinates(args, action, {"x", "y"})) return *failed;
    }
    args["direction"] = direction;
    // Out-of-range amounts are adjusted, not refused: 0 becomes 1 and 200 becomes 50, while a
    // missing amount gives 3.
    args["amount"] = std::clamp<uint64_t>(json_unsigned(action, "amount").value_or(kDefaultScrollAmount), 1,
                                          kMaxScrollAmount);
    return NativeToolCall{"scroll", std::move(args)};
  }
  if (type == "drag") {
    // A drag needs two points, and a token names one element, so it is refused before coordinates
    // are read.
    if (has_token) return std::string("drag needs from_x, from_y, to_x and to_y, not an element_token");
    if (auto failed = add_coordinates(args, action, {"from_x", "from_y", "to_x", "to_y"})) return *failed;
    return NativeToolCall{"drag", std::move(args)};
  }
  return std::string("Unsupported native action");
}

bool is_window_gone_error(std::string_view error) {
  return error.find("window_id_not_found") != std::string_view::npos ||
         error.find("window_owner_pid_mismatch") != std::string_view::npos;
}

std::optional<StructuredFailure> parse_structured_failure(std::string_view error) {
  const size_t brace = error.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  // Skips any prefix before the first brace, then parses everything up to the end. A brace in
  // ordinary prose therefore fails to parse and gives nullopt.
  auto parsed = parse_json_strict(error.substr(brace));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The member "code" is preferred; "error" serves when "code" is missing or not a string.
  for (const char* key : {"code", "error"}) {
    if (const Json* code = json_member(*parsed, key); code && code->is_string()) {
      // The braces evaluate from left to right, so the code is copied out before the object that
      // holds it is moved away.
      return StructuredFailure{code->get<std::string>(), std::move(*parsed)};
    }
  }
  return std::nullopt;
}

std::string summarize_failure(std::string_view error) {
  if (auto failure = parse_structured_failure(error)) {
    // The first of these that is a string explains the code: code "screen_locked" with hint
    // "unlock it" gives "screen_locked: unlock it". Without one the code stands alone.
    for (const char* key : {"reason", "hint", "message", "suggestion"}) {
      if (const Json* text = json_member(failure->object, key); text && text->is_string()) {
        return failure->code + ": " + text->get<std::string>();
      }
    }
    return failure->code;
  }
  // The prefix can be repeated when an error passes through several layers, so it is stripped
  // until none is left at the front.
  constexpr std::string_view kPrefix = "Desktop dependency failed:";
  std::string_view rest = trim_ascii(error);
  while (rest.starts_with(kPrefix)) rest = trim_ascii(rest.substr(kPrefix.size()));
  return std::string(rest);
}

std::string describe_refused_action(const std::string& error, const std::string& delivery) {
  auto failure = parse_structured_failure(error);
  // An error without a structured code is passed on unchanged, prefix included.
  if (!failure) return error;
  std::string text = "Cua refused it (" + summarize_failure(error) + ")";
  const std::string& code = failure->code;
  const char* hint = nullptr;
  // These codes lead to the foreground advice just when the action was in the background; a
  // foreground action that gets one of them receives no hint.
  if ((code == "background_unavailable" || code == "window_not_key" || code == "target_focus_unconfirmed") &&
      delivery == "background") {
    hint =
        "Background delivery cannot do this step. Retry it with --delivery foreground (in act: "
        "\"delivery\":\"foreground\"): the window comes forward for the action and the person's app comes back "
        "afterwards.";
  } else if (code == "screen_locked") {
    hint =
        "The Mac's screen is locked, so macOS would send input to the lock screen. Screenshots still work; ask the "
        "person to unlock the Mac, then retry.";
  } else if (code == "window_id_not_found" || code == "window_owner_pid_mismatch") {
    hint =
        "The window is gone. Take a screenshot (the computer picks the app's next window) or choose one with `dev "
        "computer window`.";
  }
  // A code without a known hint still yields the summary in parentheses.
  if (hint) text += std::string(". ") + hint;
  return text;
}

}  // namespace qm::computer
