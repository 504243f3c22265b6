// Waits and timers on top of the driver table: the BIOS tick timer, the wait
// for the output ring to drain, free output space and the modem status.
#pragma once

#include <cstdint>

#include "serial/port_record.h"

namespace serial {

constexpr int32_t TicksPerDay = int32_t(pc::kTicksPerDay);  // the BIOS count from midnight to midnight

struct TickTimer {
  int32_t Start = 0;
  int32_t Expiry = 0;
};

// Sets up the reader of the BIOS tick count.
void InitTickTimer();
uint32_t ReadTicks();

void TimerStart(TickTimer& timer, int32_t ticks);
bool TimerExpired(const TickTimer& timer);
bool DrainWaitStep(PortRecord* port, const TickTimer& timer);
void WaitOutputDrained(PortRecord* port, uint16_t ticks);
uint16_t OutputFree(PortRecord* port);
uint8_t ReadModemStatus(PortRecord* port, uint8_t keepMask);
bool CarrierDetected(PortRecord* port);

}  // namespace serial
