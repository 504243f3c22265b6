// A stand-in for the host's clock: the test sets monotonic time and the time
// of day, and each wait is recorded and moves monotonic time to its deadline
// (or to when a test-chosen input would have ended it, or later, as a host
// that is slow to wake a process).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/machine.h"

namespace vtest {

struct ManualHostClock : pc::ClockEdge {
  uint64_t monotonicNs = 0;
  uint64_t timeOfDayNs = 12ULL * 3600 * 1'000'000'000ULL;  // noon
  struct Wait {
    uint64_t fromNs, deadlineNs;
    std::vector<int> fds;
  };
  std::vector<Wait> waits;
  uint64_t wakeEarlyAfterNs = UINT64_MAX;  // an input ends every wait this soon
  uint64_t lateNs = 0;  // a wait that runs to its deadline ends this much after it

  uint64_t MonotonicNs() override { return monotonicNs; }
  uint64_t NsSinceLocalMidnight() override { return timeOfDayNs; }
  bool WaitUntil(uint64_t deadlineNs, const std::vector<int>& fds) override {
    waits.push_back({monotonicNs, deadlineNs, fds});
    uint64_t end = deadlineNs;
    bool early = wakeEarlyAfterNs != UINT64_MAX && monotonicNs + wakeEarlyAfterNs < deadlineNs;
    if (early) end = monotonicNs + wakeEarlyAfterNs;
    else end += lateNs;
    if (end > monotonicNs) monotonicNs = end;
    return early;  // an early end stands for input on a descriptor
  }
};

// A machine on the host clock whose host is the manual one; the clock stays
// the machine's, and clock points at it.
inline std::unique_ptr<pc::Machine> MachineOnManualHost(pc::MachineConfig cfg, ManualHostClock*& clock,
                                                       uint64_t bootMonotonicNs = 5'000'000'000ULL) {
  auto owned = std::make_unique<ManualHostClock>();
  owned->monotonicNs = bootMonotonicNs;
  clock = owned.get();
  cfg.virtualTime = false;
  return std::make_unique<pc::Machine>(std::move(cfg), std::move(owned));
}

}  // namespace vtest
