// Input actions on a Mac's native session: each action object becomes one
// driver tool call, and the driver's failures become short messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "computer_host/native/native_target.h"

namespace qm::computer {

struct NativeToolCall {
  std::string tool;  // click, move_cursor, type_text, press_key, hotkey, scroll, drag
  Json args = Json::object();
};

// The tool call of one action of `type` for `target` with `delivery`
// ("background" or "foreground"), or the first failed check's text. Nothing
// reaches the driver when it fails.
std::variant<NativeToolCall, std::string> build_native_action(const std::string& type, const Json& action,
                                                              const NativeTarget& target, const std::string& delivery);

// A finite, non-negative JSON number (-0 counts as 0), or "Action needs
// nonnegative {member}".
std::variant<double, std::string> read_native_coordinate(const Json& action, const std::string& member);

// A key name as the driver knows it: lower-cased, with the common aliases
// (command, control, alt, enter, esc, backspace, arrow keys, " ") mapped.
std::string normalize_native_key(std::string_view name);

// The name of a vanished window: "window_id_not_found" or
// "window_owner_pid_mismatch".
bool is_window_gone_error(std::string_view error);

struct StructuredFailure {
  std::string code;  // "code", else "error"
  Json object;
};
// The JSON object from the text's first "{" to its end, when it parses and
// has a string code. Never fails.
std::optional<StructuredFailure> parse_structured_failure(std::string_view error);

// One line: "{code}: {explanation}" (or the code alone) for a structured
// failure; otherwise the text without its leading "Desktop dependency
// failed:" prefixes, trimmed.
std::string summarize_failure(std::string_view error);

// The failure text of an action whose driver call failed with `error`:
// "Cua refused it ({summary})" with a hint for the codes that have one,
// or `error` itself when it carries no code.
std::string describe_refused_action(const std::string& error, const std::string& delivery);

}  // namespace qm::computer
