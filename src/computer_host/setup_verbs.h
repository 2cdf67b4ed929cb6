// Handlers of the verbs that record a computer's screen and set this host up
// for desktops: record (start, stop, gif) runs with the selected computer
// locked; doctor and install need no computer and take no computer lock.
#pragma once

#include "computer_host/command.h"

namespace qm::computer {

JsonOutcome verb_record(VerbCall& call);
JsonOutcome verb_doctor(VerbCall& call);
JsonOutcome verb_install(VerbCall& call);

}  // namespace qm::computer
