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
// A tick slept through and given to the program afterwards needs only its
// polls: those of two rounds of a door's key loop (seven polls each, the
// tick count among them), so the program has read the tick and done
// whatever it does at it before the next.
constexpr int kCatchUpPollLimit = 16;
constexpr uint64_t kTicksPerIdleWake = 16;  // see SleepOnHost
constexpr uint64_t kRealMinSleepNs = 1000000;
constexpr uint64_t kFinishOutputStepNs = 1000000;  // host clock: look again at least this often

}  // namespace

void NoteWork() { Current().NoteProgress(); }

void Machine::NotePoll() {
  if (++idleStreak_ >= (catchingUp_ ? kCatchUpPollLimit : kIdlePollLimit)) {
    idleStreak_ = 0;
    WaitForEvent();
  }
}

uint64_t Machine::NextEventNs() {
  uint64_t now = Now();
  // The next tick boundary is always an event: the program reads the count.
  return std::max(std::min(TickAfter(now), NextEventBesideTicksNs()), now);
}

uint64_t Machine::NextEventBesideTicksNs() {
  uint64_t next = UINT64_MAX;
  for (TimedDevice* d : timed_) next = std::min(next, d->NextEventNs());
  if (world_) next = std::min(next, world_->NextDueNs());
  if (terminal) next = std::min(next, terminal->NextEventNs());
  return next;
}

bool Machine::SleepUntil(uint64_t ns) {
  pollFds_.clear();
  if (terminal && terminal->InputFd() >= 0) pollFds_.push_back(terminal->InputFd());
  for (TimedDevice* d : timed_) d->PollFds(pollFds_);
  uint64_t now = Now();
  if (ns <= now) return true;
  bool input = hostClock_->WaitUntil(monoAtBoot_ + (ns - midnightNs), pollFds_);
  ReadHostClock();
  return input;
}

// Nobody sees the screen as it changes and nothing but ticks is due: the host
// may sleep through a few ticks and hand them to the program afterwards.
// Output that a line could not hand on yet (the caller reads slowly) is
// tried again at each wake-up, so it keeps the door waking at every tick.
bool Machine::MaySleepThroughTicks() {
  if (terminal) return false;
  for (TimedDevice* d : timed_)
    if (d->Watched()) return false;
  for (auto& u : uarts)
    if (u && u->Line() && u->Line()->OutputPending()) return false;
  return true;
}

void Machine::WaitForEvent() {
  // An action that ran is itself the event: the program sees what it did
  // (a key typed, a byte sent) before time moves on.
  if (RunScripts()) {
    NoteProgress();
  } else if (config.virtualTime) {
    AdvanceTo(NextEventNs());
  } else if (catchingUp_) {
    CatchUp();
  } else {
    // The clock read now may have brought what the program polls for (a
    // tick, the end of a character): then it runs on without a sleep; but
    // never twice running, so a device that names an event it has already
    // had cannot keep the wait from sleeping.
    uint64_t before = nowNs;
    ReadHostClock();
    bool due = TickAfter(before) <= nowNs || NextEventBesideTicksNs() <= nowNs;
    if (due && !ranOnAtLastWait_) {
      ranOnAtLastWait_ = true;
      AdvanceTo(nowNs);
    } else {
      ranOnAtLastWait_ = false;
      SleepOnHost();
    }
  }
  DeliverInterrupts();
}

// The program sees every tick, but a host wake-up costs more than all the
// polls of a tick (on a host with a thousand idle nodes, mostly in bringing
// each one's memory back into the caches), and waking them 18.2 times a
// second, or even every fourth tick, would cost a good part of a core. With
// no one watching the screen the program cannot tell a wake-up at each tick
// from one at every sixteenth: the host sleeps up to kTicksPerIdleWake
// ticks, and the ticks it slept through are then given to the program one
// by one, each with its own round of polls, before anything the host
// brought meanwhile. What the program does at such a tick (a redraw of the
// bar's clock, the end of an idle caller's time) happens up to fifteen
// ticks (0.82 s) later in real time, and at the same tick as ever in its own.
void Machine::SleepOnHost() {
  if (terminal) terminal->Present(*this);
  for (TimedDevice* d : timed_) d->BeforeHostSleep();
  uint64_t now = Now();
  uint64_t firstTick = TickAfter(now);
  uint64_t tickWake = firstTick;
  if (MaySleepThroughTicks())
    for (uint64_t i = 1; i < kTicksPerIdleWake; ++i) tickWake = TickAfter(tickWake);
  // A host wake-up per character would cost a core's worth at the top
  // speeds; the UART catches up a late millisecond within its slack, and
  // keys and line input still end the sleep at once through their fds.
  uint64_t deadline = std::max(std::min(tickWake, NextEventBesideTicksNs()), now + kRealMinSleepNs);
  ++hostSleeps_;
  bool input = SleepUntil(deadline);
  // A sleep that ran out with nothing to read saves the wake-up its reads:
  // an idle door's tick costs the poll and nothing more.
  uint64_t woke = Now();
  if (!input)
    for (TimedDevice* d : timed_) d->HostQuiet(woke);
  // Ticks slept through on purpose are caught up, and so are those a host
  // that woke a little late brought with it: up to a whole tick past the
  // first boundary at or after the deadline, which may itself lie inside a
  // tick (a device's event). A host that woke far later than asked (a
  // stopped process, a starved one) is not made up for: the program finds
  // the count moved on, as a PC's program finds it after a long interrupt.
  uint64_t deadlineTick = TickAfter(deadline - 1);
  bool sleptThrough = deadline > firstTick && TickAfter(firstTick) <= woke;
  if (sleptThrough && woke < TickAfter(deadlineTick)) {
    CatchingUp(true);
    catchUpToNs_ = woke;
    nowNs = firstTick;
    AdvanceTo(firstTick);
    return;
  }
  if (terminal && (input || terminal->NextEventNs() <= woke)) terminal->PumpKeys(*this);
  AdvanceTo(woke);
}

// One step of catching up: to the next tick or device event in the machine's
// own time, as on the manual clock, until the host time the sleep ended at;
// there the host's input is let in and the machine is on the host clock again.
// (A machine with a terminal never sleeps through ticks, so there are no keys
// of its to pump here.)
void Machine::CatchUp() {
  uint64_t next = NextEventNs();
  if (next < catchUpToNs_) {
    nowNs = next;
    AdvanceTo(next);
    return;
  }
  CatchingUp(false);
  ReadHostClock();
  AdvanceTo(Now());
}

// After the program has ended only the devices run: scripted actions no
// longer come due (nothing would take what they do), so they are no event
// here, and time moves on by the devices' own events up to the limit.
void Machine::FinishOutput(double maxSeconds) {
  // A program that ended at a tick being caught up leaves the rest to the
  // host clock: from here only real time counts.
  CatchingUp(false);
  ReadHostClock();
  uint64_t limit = Now() + uint64_t(maxSeconds * 1e9);
  interruptFlag = false;  // nothing runs any more but the devices
  for (;;) {
    bool busy = false;
    for (auto& u : uarts) {
      if (!u->TransmitterIdle() || (u->Line() && u->Line()->OutputPending())) busy = true;
    }
    ReadHostClock();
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
