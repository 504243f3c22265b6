// The host's monotonic clock, for tests of the real back-ends. Lines read
// their descriptor at most every quarter millisecond of machine time, and
// the real program's machine time is this clock, so a test pumps a line
// with HostNs(). A polling loop in a test runs until its condition holds or
// its Deadline has passed, never for a count of turns, which a fast or a
// loaded machine gets through at a different pace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace vtest {

inline uint64_t HostNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Looks at cond every `every` until it holds (true) or limit has passed
// (false, after one last look).
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const Deadline end(limit);
  while (!cond()) {
    if (end.Passed()) return cond();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace vtest
