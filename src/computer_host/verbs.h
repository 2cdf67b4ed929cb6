// Handlers of the computer verbs, one family per file. Each runs with the
// selected computer (if its verb selects one) locked by the dispatcher.
#pragma once

#include "computer_host/command.h"

namespace qm::computer {

// Lifecycle: help, unlock, list, open, status, stop.
JsonOutcome verb_help(VerbCall& call);
JsonOutcome verb_unlock(VerbCall& call);
JsonOutcome verb_list(VerbCall& call);
JsonOutcome verb_open(VerbCall& call);
JsonOutcome verb_status(VerbCall& call);
JsonOutcome verb_stop(VerbCall& call);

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
