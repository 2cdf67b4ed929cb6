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

}  // namespace qm::computer
