/*
 * Tells whether a file's latest change, the later of its modification and status-change times,
 * lies at least one second back; a failing clock or a future time counts as unsettled.
 */
#include "agent_session/evidence_memo.h"

#include <time.h>

#include <algorithm>

namespace qm::agent_session {

bool evidence_stamp_is_settled(const EvidenceStamp& stamp) {
  struct timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto nanoseconds = [](int64_t sec, int64_t nsec) { return sec * 1000000000 + nsec; };
  const int64_t latest = std::max(nanoseconds(stamp.modified_sec, stamp.modified_nsec),
                                  nanoseconds(stamp.changed_sec, stamp.changed_nsec));
  return nanoseconds(now.tv_sec, now.tv_nsec) - latest >= 1000000000;
}

}  // namespace qm::agent_session
