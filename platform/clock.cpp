// The machine's clock: nanoseconds since a midnight, from the test's manual
// clock or from the host's, and the BIOS tick count derived from it (18.2 a
// second, 0 at midnight, 1573040 a day).
#include "platform/machine.h"

#include <stdexcept>

namespace pc {

namespace {

constexpr uint64_t kNsPerDay = 86400ULL * 1000000000ULL;

}  // namespace

void Machine::ReadHostClock() {
  // While ticks slept through are caught up, time is the machine's own.
  if (config.virtualTime || catchingUp_) return;
  looksSinceRead_ = 0;
  nowNs = midnightNs + (hostClock_->MonotonicNs() - monoAtBoot_);
}

uint32_t Machine::Ticks() {
  uint64_t now = Now();
  // A program polls the count far more often than the machine's time moves.
  if (now == ticksAtNs_) return ticks_;
  uint64_t ns = now % kNsPerDay;
  // __int128 keeps the product exact.
  ticksAtNs_ = now;
  ticks_ = uint32_t((unsigned __int128)ns * kTicksPerDay / kNsPerDay);
  return ticks_;
}

uint64_t Machine::NsOfTick(uint64_t tick) const {
  unsigned __int128 p = (unsigned __int128)tick * kNsPerDay;
  return uint64_t((p + kTicksPerDay - 1) / kTicksPerDay);
}

uint64_t Machine::NextTickNs() { return TickAfter(Now()); }

uint64_t Machine::TickAfter(uint64_t now) const {
  uint64_t day = now / kNsPerDay * kNsPerDay;
  uint64_t tickInDay = uint64_t((unsigned __int128)(now - day) * kTicksPerDay / kNsPerDay);
  return day + NsOfTick(tickInDay + 1);
}

void Machine::AdvanceTo(uint64_t ns) {
  if (config.virtualTime) {
    if (ns > nowNs) nowNs = ns;
    double ran = double(nowNs - NsOfTick(config.startTick)) / 1e9;
    if (ran > config.maxVirtualSeconds)
      throw std::runtime_error("the program ran past the test's time limit");
  }
  for (TimedDevice* d : timed_) d->Advance(nowNs);
  RunScripts();
  NoteProgress();
}


uint32_t ReadTickCount() {
  Machine& m = Current();
  m.DeliverInterrupts();
  uint32_t t = m.Ticks();
  m.NotePoll();
  return t;
}

uint64_t NowNs() { return Current().Now(); }

}  // namespace pc
