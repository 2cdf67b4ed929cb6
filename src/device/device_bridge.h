#pragma once

namespace qm::device {

// A running device bridge process; releasing the last handle stops it. Not
// built yet: the server state's slot stays empty.
class DeviceBridge;

}  // namespace qm::device
