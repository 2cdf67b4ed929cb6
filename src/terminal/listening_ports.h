#pragma once

#include <memory>

namespace qm::terminal {

class ListeningPortCache;

// Creates the empty ListeningPortCache held by ServerState.
std::shared_ptr<ListeningPortCache> new_listening_port_cache();

}  // namespace qm::terminal
