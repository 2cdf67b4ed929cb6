// The `dev computer` client: one computer.command through the daemon, the
// one unlock exchange with the host app when a Mac's lock screen holds the
// computer back, and the step that asks the app to show a computer's viewer.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::computer {

using CommandWords = std::vector<std::string>;
using CommandOutcome = std::variant<Json, std::string>;  // the result, or the error text

// The params of computer.command: `argv`, `cwd` (null when unreadable) and
// `worktree_path`, `terminal_id`, `workspace_id`, `chat_run_id` from their
// QUILLMORET_ variables when those are set, not empty and valid UTF-8.
Json computer_request_params(const CommandWords& words);

// True when the outcome means the computer waits for a Mac's lock screen.
bool is_computer_setup_locked(const CommandOutcome& outcome);

// terminal.control with action "computer_unlock": the app's reply or the error.
CommandOutcome request_screen_unlock(const CommandWords& words);

// computer.command again: with `computer_id`, argv becomes status --id ID.
CommandOutcome request_computer_status(const Json& params, const std::optional<std::string>& computer_id);

// The command (its words follow "computer"), with the unlock exchange when
// the first answer is locked. Results are returned with `viewer` as the
// host gave it; the presentation step below removes it.
CommandOutcome run_dev_computer(const CommandWords& words);

// For a result with a `viewer` member: asks the app to show the computer
// (terminal.control "computer_open"), records a failure as
// `presentation_error` and, with `keep_reply`, the app's reply as
// `presentation`; `viewer` (it holds the viewer's token) is removed in every
// case. Any other result is left as it is.
void present_computer_viewer(const CommandWords& words, Json& result, bool keep_reply);

}  // namespace qm::computer
