// The line's time as the UART meets it: on the host clock, the lateness with
// which the program looks at the UART is absorbed here (see line.h).
#include "platform/line.h"

#include <algorithm>

namespace pc {

namespace {

constexpr uint64_t kTransmitSlackNs = 4000000;  // host lateness a busy line absorbs
// A program driven by interrupts is late by the host's scheduling. On a
// host starting a burst of calls at once, each door's start-up and each
// caller's process take the cores for a few milliseconds apiece, and a door
// in the middle of its output waits for them, measured at up to a tenth of
// a second; what it owed the line is still never ahead of a line that ran
// at its speed all along, and the bytes it catches up on are those it had
// queued before. A program stopped for longer starts anew.
constexpr uint64_t kInterruptSlackNs = 250000000;
// A program that ran on without waiting once it could see the transmitter
// idle is late by the host as well, but what it writes next it may only
// now have made: the time it ran is absorbed only this far, so that a slow
// start-up does not come out as a burst at many times the line's speed.
// Likewise a caller's byte that waited for the receiver is never early,
// whatever the slack.
constexpr uint64_t kRanOnSlackNs = 20000000;
constexpr uint64_t kReceiveSlackNs = kRanOnSlackNs;
// A FIFO that the transmit interrupt feeds is looked at this long after it
// ran empty: a busy line costs the host a wake-up every few milliseconds,
// not one a character or two, and the interrupt it owed is still far within
// kInterruptSlackNs.
constexpr uint64_t kTransmitLookLateNs = 4000000;
// A byte on a host line is noticed at most this long after it came: the
// idle wait ends at once for input, and sleeps no longer than this while
// the line is busy.
constexpr uint64_t kHostNoticeNs = 1000000;

struct Unattached final : LineEdge {
  bool Dcd() override { return false; }
  int NextByte() override { return -1; }
  void TakeByte() override {}
  void Transmit(uint8_t, uint64_t) override {}
};

}  // namespace

std::unique_ptr<LineEdge> NoLine() { return std::make_unique<Unattached>(); }

void LineEdge::StateAt(uint64_t nowNs) {
  if (!lookedAtLate_) seenFromNs_ = nowNs;
}

bool LineEdge::PumpFor(uint64_t nowNs) {
  if (held_) return false;
  if (!lookedAtLate_) {
    Pump(nowNs);
    return true;
  }
  bool hadByte = NextByte() >= 0;
  Pump(nowNs);
  if (NextByte() < 0) {
    seenFromNs_ = nowNs;  // seen empty: what comes next came after this
  } else if (!hadByte) {
    seenFromNs_ = std::max(seenFromNs_, nowNs > kHostNoticeNs ? nowNs - kHostNoticeNs : 0);
  }
  return true;
}

// On the manual clock a line's event happens at its time, among the UART's
// own. On the host clock it is the host's I/O (a batch of output coming
// due), done when the program looks: a batch that fell due while the door
// slept goes with the bytes the program then catches up on, in one write,
// not on its own ahead of them.
uint64_t LineEdge::EventPumpNs(uint64_t dueNs, uint64_t lookNs) const {
  return lookedAtLate_ ? std::max(dueNs, lookNs) : dueNs;
}

uint64_t LineEdge::NextByteStartNs() { return std::max(NextByteReadyNs(), seenFromNs_); }

// A program that polls saw the transmitter go idle a few milliseconds late at
// most; one that had asked for the transmit interrupt all along owed the UART
// this byte (one that has nothing more to send turns the interrupt off, and
// its next byte starts anew). One that turned it off and wrote again
// without waiting did not choose the gap either: the machine looked at the
// UART late (the interrupt ran out the ring while the host woke the door
// late, or kept it from its core), and the program then ran on at once.
uint64_t LineEdge::TransmitStartNs(uint64_t nowNs, uint64_t idleSinceNs, bool owed, uint64_t ranOnFromNs) const {
  if (!lookedAtLate_) return nowNs;
  uint64_t late = nowNs - idleSinceNs;
  if (late < kTransmitSlackNs || (owed && late < kInterruptSlackNs)) return idleSinceNs;
  if (ranOnFromNs != UINT64_MAX && ranOnFromNs - idleSinceNs < kInterruptSlackNs &&
      nowNs - ranOnFromNs < kRanOnSlackNs)
    return idleSinceNs;
  return nowNs;
}

// A CPU that made room only a little late stands for one that was woken in
// time: the byte enters when it would have.
uint64_t LineEdge::WaitingByteEntersNs(uint64_t nowNs, uint64_t waitingSinceNs) const {
  if (lookedAtLate_ && nowNs - waitingSinceNs < kReceiveSlackNs) return waitingSinceNs;
  return nowNs;
}

// On the manual clock the machine looks at every byte's end, as the chip
// alone would be seen. On the host clock nothing the program can see
// happens before a FIFO fed by interrupts runs empty, and what it owed the
// line then is absorbed: its bytes leave one after another on the line's
// time all the same.
uint64_t LineEdge::TransmitterLookNs(uint64_t nextEndNs, uint64_t emptyNs) const {
  if (!lookedAtLate_) return nextEndNs;
  return std::max(nextEndNs, emptyNs + kTransmitLookLateNs);
}

}  // namespace pc
