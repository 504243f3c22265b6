// The idle wait. A DOS door polls in a tight loop; when its polls change
// nothing the machine waits for the next thing that can happen (the next
// tick, a device's next event, a scripted action, a key or a byte on a line):
// on the manual clock time jumps there, on the host clock the host sleeps.
#include "platform/machine.h"

#include <algorithm>

#include "platform/line.h"
#include "platform/uart.h"

namespace pc {

namespace {

constexpr int kIdlePollLimit = 48;  // polls that change nothing before a wait
constexpr uint64_t kRealMinSleepNs = 1000000;
constexpr uint64_t kFinishOutputStepNs = 1000000;  // host clock: look again at least this often

}  // namespace

void NoteWork() { Current().NoteProgress(); }

void Machine::NotePoll() {
  if (++idleStreak_ >= kIdlePollLimit) {
    idleStreak_ = 0;
    WaitForEvent();
  }
}

uint64_t Machine::NextEventNs() {
  uint64_t now = Now();
  // The next tick boundary is always an event: the program reads the count.
  uint64_t next = NextTickNs();
  for (TimedDevice* d : timed_) next = std::min(next, d->NextEventNs());
  for (const Timed& t : atActions_) next = std::min(next, t.atNs);
  if (terminal) next = std::min(next, terminal->NextEventNs());
  return std::max(next, now);
}

bool Machine::SleepUntil(uint64_t ns) {
  pollFds_.clear();
  if (terminal && terminal->InputFd() >= 0) pollFds_.push_back(terminal->InputFd());
  for (TimedDevice* d : timed_) d->PollFds(pollFds_);
  uint64_t now = Now();
  if (ns <= now) return true;
  return hostClock_->WaitUntil(monoAtBoot_ + (ns - midnightNs), pollFds_);
}

void Machine::WaitForEvent() {
  // An action that ran is itself the event: the program sees what it did
  // (a key typed, a byte sent) before time moves on.
  if (RunScripts()) {
    NoteProgress();
  } else if (config.virtualTime) {
    AdvanceTo(NextEventNs());
  } else {
    if (terminal) terminal->Present(*this);
    // A host wake-up per character would cost a core's worth at the top
    // speeds; the UART catches up a late millisecond within its slack, and
    // keys and line input still end the sleep at once through their fds.
    bool input = SleepUntil(std::max(NextEventNs(), Now() + kRealMinSleepNs));
    // A sleep that ran out with nothing to read saves the wake-up its reads:
    // an idle door's tick costs the poll and nothing more.
    uint64_t now = Now();
    if (!input)
      for (TimedDevice* d : timed_) d->HostQuiet(now);
    if (terminal && (input || terminal->NextEventNs() <= now)) terminal->PumpKeys(*this);
    AdvanceTo(now);
  }
  DeliverInterrupts();
}

// After the program has ended only the devices run: scripted actions no
// longer come due (nothing would take what they do), so they are no event
// here, and time moves on by the devices' own events up to the limit.
void Machine::FinishOutput(double maxSeconds) {
  uint64_t limit = Now() + uint64_t(maxSeconds * 1e9);
  interruptFlag = false;  // nothing runs any more but the devices
  for (;;) {
    bool busy = false;
    for (auto& u : uarts) {
      if (!u->TransmitterIdle() || (u->Line() && u->Line()->OutputPending())) busy = true;
    }
    uint64_t now = Now();
    if (!busy || now >= limit) break;
    uint64_t next = limit;
    for (TimedDevice* d : timed_) next = std::min(next, d->NextEventNs());
    // A device that names an event it has already had is not believed: the
    // wait goes on to the next tick, so it ends by its limit whatever a
    // device says.
    if (next <= now) next = std::min(limit, NextTickNs());
    if (config.virtualTime) {
      nowNs = next;
    } else {
      SleepUntil(std::min(next, now + kFinishOutputStepNs));
    }
    for (TimedDevice* d : timed_) d->Advance(Now());
  }
}

}  // namespace pc
