// Handlers of the computer verbs, one family per file. Each runs with the
// selected computer (if its verb selects one) locked by the dispatcher.
#pragma once

#include "computer_host/command.h"

namespace qm::computer {

// Lifecycle: help, unlock, list, open, status, stop, mode, screen-sharing,
// permissions.
JsonOutcome verb_help(VerbCall& call);
JsonOutcome verb_unlock(VerbCall& call);
JsonOutcome verb_list(VerbCall& call);
JsonOutcome verb_open(VerbCall& call);
JsonOutcome verb_status(VerbCall& call);
JsonOutcome verb_stop(VerbCall& call);
JsonOutcome verb_mode(VerbCall& call);
// Viewer requests: a native computer in setup seen through the Mac's own
// Screen Sharing (the `password` parameter is used for the connection only).
JsonOutcome verb_screen_sharing(VerbCall& call);
JsonOutcome verb_permissions(VerbCall& call);

// Control: the input check every input verb runs first (on success it has
// claimed control for `actor`), and the control verbs.
std::optional<std::string> check_computer_input_allowed(Computer& computer, const std::string& actor,
                                                        std::optional<uint64_t> generation, Instant now);
JsonOutcome verb_take(VerbCall& call);
JsonOutcome verb_release(VerbCall& call);
JsonOutcome verb_pause(VerbCall& call);
JsonOutcome verb_resume(VerbCall& call);
JsonOutcome verb_task(VerbCall& call);
JsonOutcome verb_handoff(VerbCall& call);
JsonOutcome verb_done(VerbCall& call);
// Runs without the computer's lock; it takes the lock for each look.
JsonOutcome verb_wait_control(VerbCall& call);

// Input: the verbs build a batch of actions and run it after the input check.
JsonOutcome verb_act(VerbCall& call);
JsonOutcome verb_click(VerbCall& call);
JsonOutcome verb_type(VerbCall& call);
JsonOutcome verb_key(VerbCall& call);
JsonOutcome verb_scroll(VerbCall& call);
JsonOutcome verb_drag(VerbCall& call);
// Word `index` as an unsigned 64-bit decimal (one leading "+" allowed), or
// "Missing action argument" / "Coordinate must be a nonnegative integer".
std::variant<uint64_t, std::string> read_argv_coordinate(const std::vector<std::string>& words, size_t index);

// Windows and launch (agent only): a native session's windows and apps;
// an RFB screen has no windows, and launch there starts a program on a
// managed Linux desktop.
JsonOutcome verb_windows(VerbCall& call);
JsonOutcome verb_window(VerbCall& call);
JsonOutcome verb_launch(VerbCall& call);

// Observation: screenshot, snapshot, frame, zoom, view, artifacts, proof.
JsonOutcome verb_screenshot(VerbCall& call);
JsonOutcome verb_snapshot(VerbCall& call);
JsonOutcome verb_frame(VerbCall& call);
JsonOutcome verb_zoom(VerbCall& call);
JsonOutcome verb_view(VerbCall& call);
JsonOutcome verb_artifacts(VerbCall& call);
JsonOutcome verb_proof(VerbCall& call);
// Creates `path` anew (0600, no links followed) and writes the PNG; a failed
// write removes the file it created. The error text or nullopt.
std::optional<std::string> export_screenshot_file(const std::string& path, const std::string& png);

}  // namespace qm::computer
