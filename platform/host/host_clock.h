// The host's clock and the idle wait's sleep, for a machine on the host
// clock: monotonic time, the local time of day, and a sleep that any input on
// the given descriptors ends.
#pragma once

#include <memory>

#include "platform/machine.h"

namespace pc::host {

std::unique_ptr<ClockEdge> HostClock();

}  // namespace pc::host
