// The host's clock and the idle wait's sleep, for a machine on the host
// clock: monotonic time, the local time of day, and a sleep that any input on
// the given descriptors ends.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/machine.h"

namespace pc::host {

std::unique_ptr<ClockEdge> HostClock();

// The host's CLOCK_MONOTONIC in nanoseconds, for host timing that is not the
// machine's (a terminal's notice, an attacher's time to say hello).
uint64_t HostMonotonicNs();

}  // namespace pc::host
