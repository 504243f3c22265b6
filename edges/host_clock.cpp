// The host clock: CLOCK_MONOTONIC for the machine's running time, the local
// time of day at boot for its tick count, and ppoll for the idle wait.
#include "edges/host_clock.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <vector>

namespace pc::host {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;

timespec Span(uint64_t ns) { return {time_t(ns / kNsPerSecond), long(ns % kNsPerSecond)}; }

class SystemClock final : public ClockEdge {
 public:
  uint64_t MonotonicNs() override { return HostMonotonicNs(); }

  uint64_t NsSinceLocalMidnight() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    uint64_t s = uint64_t(local.tm_hour) * 3600 + uint64_t(local.tm_min) * 60 + uint64_t(local.tm_sec);
    return s * kNsPerSecond + uint64_t(ts.tv_nsec);
  }

  bool WaitUntil(uint64_t deadlineNs, const std::vector<int>& fds) override {
    uint64_t now = MonotonicNs();
    if (deadlineNs <= now) return true;
    // The set is rebuilt only when the descriptors change, not at every wait.
    if (fds.size() != pfds_.size() || !SameFds(fds)) {
      pfds_.clear();
      for (int fd : fds) pfds_.push_back({fd, POLLIN, 0});
    }
    timespec wait = Span(deadlineNs - now);
    int ready = ppoll(pfds_.data(), pfds_.size(), &wait, nullptr);
    if (ready >= 0) return ready > 0;
    if (errno == EINTR) return true;
    // The poll itself failed (no memory for the set, a bad descriptor): still
    // sleep out the time, so the idle loop never turns into a busy one; a
    // signal still ends the sleep, as it ends the poll.
    wait = Span(deadlineNs);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wait, nullptr);
    return true;
  }

 private:
  bool SameFds(const std::vector<int>& fds) const {
    for (size_t i = 0; i < fds.size(); ++i)
      if (pfds_[i].fd != fds[i]) return false;
    return true;
  }
  std::vector<pollfd> pfds_;
};

}  // namespace

uint64_t HostMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * kNsPerSecond + uint64_t(ts.tv_nsec);
}

std::unique_ptr<ClockEdge> HostClock() { return std::make_unique<SystemClock>(); }

}  // namespace pc::host
