// The delivery thread of the artifact outbox: expires old items and hands
// the held ones, in order, to their apps once those are back.
#pragma once

#include <chrono>
#include <optional>

#include "artifact_outbox/outbox.h"
#include "terminal_control/forwarding.h"

namespace qm::artifact_outbox {

inline constexpr std::chrono::seconds kDeliveryWait{60};

// QUILLMORET_TEST_CONTROL_WAIT_MS when QUILLMORET_RUNNING_TESTS is "1": a
// shorter wait for the app's confirmation, so tests can play a silent app.
std::optional<std::chrono::milliseconds> control_wait_for_tests();

// One pass: expiry, then delivery of a snapshot of the held items. Gives how
// long to sleep before the next pass (at most 30 s).
std::chrono::steady_clock::duration run_outbox_delivery_pass(ArtifactOutbox& outbox,
                                                             terminal_control::ControlRoute route,
                                                             std::chrono::nanoseconds wait = kDeliveryWait);

// Sleeps up to `timeout` unless woken (wake_outbox_delivery); clears the flag.
void wait_for_outbox_wake(ArtifactOutbox& outbox, std::chrono::steady_clock::duration timeout);

// The body of the "artifact-outbox" thread; never returns.
[[noreturn]] void deliver_outbox_loop(ArtifactOutbox& outbox, terminal_control::ControlRoute route,
                                      std::chrono::nanoseconds wait = kDeliveryWait);

}  // namespace qm::artifact_outbox
