// The tick timer over the BIOS tick count, the wait for the output ring to
// drain, the free output space and the modem status with its change bits.
#include "serial/port_waits.h"

#include "serial/uart_driver.h"

namespace serial {

namespace {

using TickReader = uint32_t (*)();
TickReader g_readTicks = nullptr;
[[maybe_unused]] const bool kTimerLoaded = pc::InProgramMemory(g_readTicks);

}  // namespace

void InitTickTimer() { g_readTicks = pc::ReadTickCount; }

uint32_t ReadTicks() { return g_readTicks ? g_readTicks() : pc::ReadTickCount(); }

void TimerStart(TickTimer& timer, int32_t ticks) {
  if (ticks > TicksPerDay) ticks = TicksPerDay;
  timer.Start = int32_t(ReadTicks());
  timer.Expiry = timer.Start + ticks;
}

bool TimerExpired(const TickTimer& timer) {
  int32_t now = int32_t(ReadTicks());
  if (now > timer.Expiry) return true;
  if (now >= timer.Start) return false;
  // The count went back to 0 at midnight since the timer started.
  return now + TicksPerDay > timer.Expiry;
}

bool DrainWaitStep(PortRecord* port, const TickTimer& timer) {
  if (TimerExpired(timer)) {
    CommStatus = kWaitTimedOut;
    return true;
  }
  if (port->AbortFunc && port->AbortFunc()) {
    CommStatus = kWaitAborted;
    return true;
  }
  return false;
}

void WaitOutputDrained(PortRecord* port, uint16_t ticks) {
  CommStatus = kCommOk;
  TickTimer timer;
  TimerStart(timer, ticks);
  while (CommStatus == kCommOk && port->OutCount != 0 && !DrainWaitStep(port, timer)) {
  }
  uint16_t condition = uint16_t(CommStatus % kErrorClass);
  if (condition == kWaitTimedOut || condition == kWaitAborted)
    PortDriverTable.ReportError(port, uint16_t(condition + kErrorClass));
}

void SetAbortFunc(PortRecord* port, bool (*abort)()) {
  if (port) port->AbortFunc = abort ? abort : NeverAbort;
}

uint16_t OutputFree(PortRecord* port) {
  uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
  PortDriverTable.GetBufferCounts(port, inFree, outFree, inUsed, outUsed);
  return outFree;
}

uint8_t ReadModemStatus(PortRecord* port, uint8_t keepMask) {
  bool flag = pc::DisableInterrupts();
  port->MsrShadow = PortDriverTable.ModemStatus(port);
  pc::RestoreInterrupts(flag);
  uint8_t status = port->MsrShadow;
  flag = pc::DisableInterrupts();
  port->MsrShadow = uint8_t(port->MsrShadow & keepMask);
  pc::RestoreInterrupts(flag);
  return status;
}

bool CarrierDetected(PortRecord* port) { return (ReadModemStatus(port, 0xFF) & kMsrDcd) != 0; }

}  // namespace serial
