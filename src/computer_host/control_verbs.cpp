// Who may send input: the input check, and take, release, pause, resume,
// handoff, task, done and wait-control.
#include <thread>

#include "computer_host/status.h"
#include "computer_host/verbs.h"

namespace qm::computer {

namespace {

// A claim blocks other participants for this long after its holder's last accepted input or take.
constexpr uint64_t kViewerLeaseSeconds = 120;
constexpr uint64_t kAgentLeaseSeconds = 30;
// Compared with <= on whole seconds, so it ends together with the 120-second lease: 119.9 seconds
// count as 119 and still block, 120 do not.
constexpr uint64_t kViewerClaimShownSeconds = 119;
constexpr uint64_t kDefaultWaitSeconds = 30;
constexpr uint64_t kMaxWaitSeconds = 60;

// This prefix is what sets a person at the viewer apart from an agent in the rules below.
bool is_viewer_actor(const std::string& actor) { return actor.starts_with("viewer:"); }

// The words joined with one blank, cut after 500 Unicode scalar values.
std::string intent_text(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text += words[i];
  }
  return cut_intent(std::move(text));
}

// Agents may act again: no young viewer claim, no hand-off, no pause, no setup.
bool agents_may_act(const Computer& c, Instant now) {
  // A claim held by another agent does not matter here; the input check deals with that one.
  if (c.controller && is_viewer_actor(c.controller->actor) &&
      whole_seconds_between(c.controller->since, now) <= kViewerClaimShownSeconds) {
    return false;
  }
  return !c.handoff && !c.paused && !c.setup;
}

}  // namespace

// Returns nullopt when input may go ahead, and by then has already made the actor the controller.
// The caller must hold the computer's lock from this check through the input, or the claim and
// generation could change in between.
std::optional<std::string> check_computer_input_allowed(Computer& c, const std::string& actor,
                                                        std::optional<uint64_t> generation, Instant now) {
  if (auto reason = computer_unavailable_reason(c)) return reason;
  if (c.paused) return std::string("Computer is paused; resume it from the viewer");
  // A hand-off stops agents but lets the person's own input through.
  if (c.handoff && !is_viewer_actor(actor)) {
    return std::string("user_in_control: waiting for the user to take control and return it. Use wait-control.");
  }
  // A missing generation counts as stale. If the caller saw 7 and a take has since made it 8, the
  // input is refused because it was planned on an outdated view.
  if (!generation || *generation != c.generation) {
    return std::string("Stale or missing generation. Take a screenshot and use its generation before acting.");
  }
  // The holder itself skips the lease test. Another participant is refused 29 seconds after an
  // agent's last claim and takes over at 30.
  if (c.controller && c.controller->actor != actor) {
    const bool viewer = is_viewer_actor(c.controller->actor);
    const uint64_t lease = viewer ? kViewerLeaseSeconds : kAgentLeaseSeconds;
    if (whole_seconds_between(c.controller->since, now) < lease) {
      return std::string(viewer ? "user_in_control: wait for the user to return control, then observe again. Use "
                                  "wait-control."
                                : "Computer is controlled by another participant. Wait for control to be returned.");
    }
  }
  // Renews `since` for the same holder too, so the lease runs from the latest accepted input.
  c.controller = ComputerController{actor, now};
  c.last_activity = now;
  return std::nullopt;
}

JsonOutcome verb_take(VerbCall& call) {
  Computer& c = call.computer();
  if (auto reason = computer_unavailable_reason(c)) return *reason;
  // Replaces any holder without looking at its lease. The higher generation then makes input based
  // on an earlier view fail the check.
  c.controller = ComputerController{call.actor, call.now};
  c.generation += 1;
  return computer_status_json(c, call.now);
}

JsonOutcome verb_release(VerbCall& call) {
  Computer& c = call.computer();
  // A caller that is not the holder changes nothing and just gets the status.
  if (c.controller && c.controller->actor == call.actor) {
    c.controller.reset();
    c.generation += 1;
    // The person giving control back also ends the hand-off and the task it was for; an agent's
    // release leaves both.
    if (call.from_viewer()) {
      c.handoff = false;
      c.intent.clear();
    }
  }
  return computer_status_json(c, call.now);
}

JsonOutcome verb_pause(VerbCall& call) {
  Computer& c = call.computer();
  c.paused = true;
  // Dropping the claim means whoever acts after the resume has to claim control anew.
  c.controller.reset();
  c.generation += 1;
  // The pause is already in force in memory when writing fails; the caller gets the error instead
  // of the status.
  if (auto failed = write_computer_session_json(c, call.now)) return *failed;
  return computer_status_json(c, call.now);
}

JsonOutcome verb_resume(VerbCall& call) {
  Computer& c = call.computer();
  if (auto reason = computer_unavailable_reason(c)) return *reason;
  c.paused = false;
  // Agents need a fresh generation after a pause, since the screen may have changed.
  c.generation += 1;
  return computer_status_json(c, call.now);
}

JsonOutcome verb_task(VerbCall& call) {
  call.computer().intent = intent_text(call.command.positional);
  return computer_status_json(call.computer(), call.now);
}

JsonOutcome verb_handoff(VerbCall& call) {
  Computer& c = call.computer();
  c.intent = intent_text(call.command.positional);
  c.handoff = true;
  // The agent gives up its own claim, so the person need not wait for its lease to run out.
  c.controller.reset();
  c.generation += 1;
  return computer_status_json(c, call.now);
}

JsonOutcome verb_done(VerbCall& call) {
  // Clears the intent text alone; the claim, a hand-off and the generation stay.
  call.computer().intent.clear();
  return computer_status_json(call.computer(), call.now);
}

JsonOutcome verb_wait_control(VerbCall& call) {
  // No timeout gives 30 seconds, 600 is cut to 60, and 0 means a single look.
  const uint64_t limit =
      std::min(json_u64(call.command.options, "timeout").value_or(kDefaultWaitSeconds), kMaxWaitSeconds);
  const Instant start = call.state.now();
  for (;;) {
    {
      // Held for one look and released before the sleep, so the viewer's release or resume can get
      // in.
      std::lock_guard<std::mutex> lock(call.handle->lock);
      Computer& c = *call.handle;
      if (c.worktree_path != call.worktree_root) return std::string("Computer belongs to another worktree");
      const Instant now = call.state.now();
      if (agents_may_act(c, now)) return computer_status_json(c, now);
    }
    // Tested after the look, so a computer that is free at once is reported even with a timeout of
    // 0.
    if (whole_seconds_between(start, call.state.now()) >= limit) {
      return std::string("Still waiting for user control; call wait-control again when appropriate");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace qm::computer
