// Opening the backend of a computer created in setup: the desktop tools are
// installed when missing, the backend opened, and the outcome kept only while
// the computer still waits in stage "installing" (a stop or a replacement
// meanwhile discards it).
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "computer_host/computer.h"

namespace qm::computer {

// The body of the backend-start thread. Takes the computer's lock only to
// read it and to store the outcome, never across provisioning or the open.
void run_computer_backend_start(const ComputerHandle& computer, const Json& options, const std::string& worktree_root,
                                const std::function<Instant()>& clock);

// Runs it on a thread of its own (detached).
void start_computer_backend(ComputerHandle computer, Json options, std::string worktree_root,
                            std::function<Instant()> clock);

}  // namespace qm::computer
