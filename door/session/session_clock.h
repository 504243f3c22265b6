// The session clock over the BIOS tick count, and the caller's time limits.
#pragma once

#include <cstdint>
#include <string>

namespace door {

// The tick count carried over midnight, so elapsed times keep growing.
uint32_t SessionTicks();
int32_t ElapsedSeconds(uint32_t referenceTick);
int32_t TimeLeft();
// The time left at a given BIOS tick count, as TimeLeft would give it then,
// without reading the clock or counting a midnight: for the sysop's console.
int32_t TimeLeftAt(uint32_t tickCount);
// Who is on the door, for the sysop's console outside the program: read
// between the machine's steps, without a platform call. Until the door has
// started its session, only what it knows (often nothing); once started,
// TimeLeftAt tells the time left.
struct CallerSummary {
  uint8_t node = 0;
  std::string callerName;  // code page 437
  bool started = false;
};
CallerSummary CurrentCaller();
int32_t IdleLeft();
int32_t BarRefreshLeft();
void AdjustTime(int16_t seconds);

}  // namespace door
