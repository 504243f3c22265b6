// The scheduler's turn a thread asked for (sched_attr's runtime, which the
// kernel reads back for the ordinary policies), for the tests of the
// threads that pace a caller's line.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

namespace vtest {

struct SchedAttr {
  uint32_t size, policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime, deadline, period;
  uint32_t utilMin, utilMax;
};

// Of thread tid (0: the calling one); -1 when the kernel refused to say.
inline int64_t TurnOfThread(pid_t tid = 0) {
  SchedAttr attr{};
  return ::syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0) == 0 ? int64_t(attr.runtime) : -1;
}

// Asks the kernel to set thread tid's turn to ns, keeping the rest: 0 or
// the error.
inline int SetTurnOfThread(pid_t tid, uint64_t ns) {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0) != 0) return errno;
  attr.size = sizeof attr;
  attr.runtime = ns;
  return ::syscall(SYS_sched_setattr, tid, &attr, 0) == 0 ? 0 : errno;
}

}  // namespace vtest
