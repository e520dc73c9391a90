// Restart pacing: a delay doubling from the first value up to the limit, cleared by a good run.
#include "RestartThrottle.h"

#include <algorithm>

namespace platform {

TRestartThrottle::TRestartThrottle(TDelay first, TDelay limit) noexcept
    : FFirst(std::max(first, TDelay(1))), FLimit(std::max(limit, FFirst)) {}

TRestartThrottle::TDelay TRestartThrottle::Failed() noexcept {
  ++FFailures;
  // Doubling stops at the limit, so the delay never overflows.
  FDelay = FDelay.count() == 0 ? FFirst : std::min(FDelay * 2, FLimit);
  return FDelay;
}

void TRestartThrottle::Reset() noexcept {
  FFailures = 0;
  FDelay = TDelay(0);
}

}  // namespace platform
