// The status document every computer verb answers with (and session.json),
// the artifact list, and the input-mode rules. Every function here runs with
// the computer's lock held by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "computer_host/computer.h"

namespace qm::computer {

using JsonOutcome = std::variant<Json, std::string>;  // a value or the error text

// ["background", "foreground"] for a native computer whose live session (if
// any) is not RFB; ["foreground"] otherwise.
std::vector<std::string> computer_input_modes(const Computer& computer);
// The X display of a live RFB session that runs its own display.
std::optional<std::string> live_display_name(const ComputerBackend* live);

// The status document; `now` decides how old a controller's claim is.
Json computer_status_json(const Computer& computer, Instant now);
// session.json in `state_dir`, pretty-printed.
std::optional<std::string> write_computer_session_json(const Computer& computer, Instant now);
// Writes artifacts/<uuid>.<extension>, appends the record, rewrites
// session.json. Gives the record or the error text.
JsonOutcome add_computer_artifact(Computer& computer, const std::string& kind, const std::string& extension,
                                  std::string_view bytes, Instant now);

// "background" or "foreground", or the error text.
struct InputModeChoice {
  std::optional<std::string> mode;
  std::optional<std::string> error;
};
// The rule that turns a requested input mode into the stored one.
InputModeChoice resolve_input_mode(const std::string& backend, bool background_supported, bool sandbox,
                                   const std::string& requested);
InputModeChoice choose_input_mode(const Computer& computer, const std::string& requested);
std::string effective_input_mode(const Computer& computer);

// The first 500 Unicode scalar values of `text` (an intent), cut on a character.
std::string cut_intent(std::string text);
// Appends to the action log, dropping the oldest entries past 1,000.
void append_action_log(Computer& computer, Json entry);

// "Computer setup is pending ({stage}): {message}", "Computer has stopped", or nullopt.
std::optional<std::string> computer_unavailable_reason(const Computer& computer);

// A setup of `stage` when `note` begins with `prefix` (the rest, trimmed, is its message).
std::optional<ComputerSetup> setup_from_note(std::string_view note, const std::string& stage,
                                             std::string_view prefix);

}  // namespace qm::computer
