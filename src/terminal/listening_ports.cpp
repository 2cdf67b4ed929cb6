#include "terminal/listening_ports.h"

namespace qm::terminal {

class ListeningPortCache {};

std::shared_ptr<ListeningPortCache> new_listening_port_cache() { return std::make_shared<ListeningPortCache>(); }

}  // namespace qm::terminal
