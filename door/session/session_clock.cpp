// The session clock: whole seconds from BIOS ticks, and the caller's limits.
#include "door/session/session_clock.h"

#include <cstdint>

#include "door/session/door_state.h"
#include "door/session/status_bar.h"
#include "platform/pc.h"

namespace door {

namespace {
constexpr int64_t kTicksPerTenSeconds = 182;  // 18.2 ticks a second
constexpr int32_t kIdleSeconds = 300;         // without a key, the door ends
constexpr int32_t kBarRefreshSeconds = 1;     // the status bar's clock

// The time left is a 32-bit count of seconds. At its ends it stays put
// rather than wrapping round: a caller with the most time the BBS can give
// keeps it when the sysop adds five minutes, and one with the least is not
// handed the most once a few seconds have passed.
int32_t Bounded(int64_t seconds) {
  if (seconds > INT32_MAX) return INT32_MAX;
  if (seconds < INT32_MIN) return INT32_MIN;
  return int32_t(seconds);
}

// The BIOS count starts again at 0 at midnight. Each time it is seen to go
// back, one more day of ticks is added, so a session that runs over midnight
// keeps a clock that grows. A count below the last one seen is a midnight
// not counted yet; working it out here changes nothing, so that the console
// can ask without moving the door's clock.
uint32_t SessionTicksAt(uint32_t tickCount) {
  uint32_t midnights = door.midnightsPassed + (tickCount < door.lastTickSeen ? 1 : 0);
  return tickCount + midnights * pc::kTicksPerDay;
}

// Reads the BIOS count and counts the midnight it shows has passed.
uint32_t ReadTickCountNotingMidnight() {
  uint32_t now = pc::ReadTickCount();
  if (now < door.lastTickSeen) ++door.midnightsPassed;
  door.lastTickSeen = now;
  return now;
}

// Ticks divided by 18.2, done in whole numbers so that no rounding of a
// binary fraction can lose a second; C++ division truncates toward zero.
int32_t SecondsBetween(uint32_t fromTick, uint32_t toTick) {
  int32_t ticks = int32_t(toTick - fromTick);
  return int32_t(int64_t(ticks) * 10 / kTicksPerTenSeconds);
}
}  // namespace

uint32_t SessionTicks() { return SessionTicksAt(ReadTickCountNotingMidnight()); }

int32_t ElapsedSeconds(uint32_t referenceTick) { return SecondsBetween(referenceTick, SessionTicks()); }

int32_t TimeLeftAt(uint32_t tickCount) {
  return Bounded(int64_t(door.drop.secondsLeft) - SecondsBetween(door.sessionStartTick, SessionTicksAt(tickCount)));
}

CallerSummary CurrentCaller() {
  return {door.nodeNumber, door.drop.callerName, door.sessionStartTick != 0 || door.nodeNumber != 0};
}

int32_t TimeLeft() { return TimeLeftAt(ReadTickCountNotingMidnight()); }

int32_t IdleLeft() { return kIdleSeconds - ElapsedSeconds(door.lastActivityTick); }

int32_t BarRefreshLeft() { return kBarRefreshSeconds - ElapsedSeconds(door.lastBarRefreshTick); }

void AdjustTime(int16_t seconds) {
  door.drop.secondsLeft = Bounded(int64_t(door.drop.secondsLeft) + seconds);
  if (door.drop.statusBarOn) DrawStatusBar(BarMode::kTimeAndMemory);
}

}  // namespace door
