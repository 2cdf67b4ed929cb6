// The bridge-wide side of popups.
#pragma once

#include <cstdint>

namespace qm::chromium_bridge {

// Drops every pending popup of the opener, with its live count; when any
// went, a begun shutdown may complete.
void CancelPendingPopupsForOpener(int32_t opener_id);

}  // namespace qm::chromium_bridge
