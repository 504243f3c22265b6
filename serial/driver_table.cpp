// The driver table with its NotInstalled stubs, the table of open ports, the
// error report, the exit-time closing of ports and the memory helpers.
#include "serial/port_record.h"
#include "serial/port_waits.h"
#include "serial/uart_driver.h"

namespace serial {

uint16_t CommStatus = 0;
PortDriver PortDriverTable{};
PortRecord* OpenPortTable[kOpenPortEntries + 1] = {};

namespace {

// The exit procedure that was current when CloseAllPorts chained itself in.
pc::ExitProcedure g_nextExitProc = nullptr;

[[maybe_unused]] const bool kTablesLoaded =
    pc::InProgramMemory(CommStatus, PortDriverTable, OpenPortTable, g_nextExitProc);

// Each stub only says that the driver is not there yet.
namespace stub {
void OpenPortWithLine(PortRecord*&, uint8_t, int32_t, uint8_t, uint8_t, uint8_t, uint16_t,
                      uint16_t, uint16_t) { CommStatus = kNotInstalled; }
void OpenPort(PortRecord*&, uint8_t, uint16_t, uint16_t) { CommStatus = kNotInstalled; }
void ClosePort(PortRecord*&) { CommStatus = kNotInstalled; }
void SetLine(PortRecord*, int32_t, uint8_t, uint8_t, uint8_t) { CommStatus = kNotInstalled; }
void GetLine(PortRecord*, int32_t&, uint8_t&, uint8_t&, uint8_t&, bool) {
  CommStatus = kNotInstalled;
}
void SetModemControl(PortRecord*, bool, bool) { CommStatus = kNotInstalled; }
void GetModemControl(PortRecord*, bool&, bool&) { CommStatus = kNotInstalled; }
void GetChar(PortRecord*, uint8_t&) { CommStatus = kNotInstalled; }
void PeekChar(PortRecord*, uint8_t&, uint16_t) { CommStatus = kNotInstalled; }
void PutChar(PortRecord*, uint8_t) { CommStatus = kNotInstalled; }
void StartTransmit(PortRecord*) { CommStatus = kNotInstalled; }
bool CharReady(PortRecord*) { CommStatus = kNotInstalled; return false; }
bool TransmitReady(PortRecord*) { CommStatus = kNotInstalled; return false; }
void SendBreak(PortRecord*) { CommStatus = kNotInstalled; }
void ActivatePort(PortRecord*, bool) { CommStatus = kNotInstalled; }
void DeactivatePort(PortRecord*, bool) { CommStatus = kNotInstalled; }
void SaveUartState(PortRecord*, UartSaveArea&) { CommStatus = kNotInstalled; }
void RestoreUartState(PortRecord*, const UartSaveArea&) { CommStatus = kNotInstalled; }
uint8_t ReadLineStatus(PortRecord*) { CommStatus = kNotInstalled; return 0; }
uint8_t ModemStatus(PortRecord*) { CommStatus = kNotInstalled; return 0; }
void SetHardwareFlow(PortRecord*, bool, uint16_t, uint16_t, uint16_t) {
  CommStatus = kNotInstalled;
}
uint8_t HardwareFlowState(PortRecord*) { CommStatus = kNotInstalled; return 0; }
void SetSoftwareFlow(PortRecord*, bool, uint16_t, uint16_t, uint8_t) {
  CommStatus = kNotInstalled;
}
uint8_t SoftwareFlowState(PortRecord*) { CommStatus = kNotInstalled; return 0; }
void SetFlowChars(PortRecord*, uint8_t, uint8_t, bool) { CommStatus = kNotInstalled; }
void GetBufferCounts(PortRecord*, uint16_t&, uint16_t&, uint16_t&, uint16_t&) {
  CommStatus = kNotInstalled;
}
void FlushBuffers(PortRecord*, bool, bool) { CommStatus = kNotInstalled; }
void SetPortResources(uint8_t, uint16_t, uint8_t, uint8_t) { CommStatus = kNotInstalled; }
}  // namespace stub

}  // namespace

void DefaultErrorHook(void*, uint16_t&) {}
bool NeverAbort() { return false; }

void InitDriverTable() {
  // The error report needs nothing of the UART driver, so it works from the
  // start: a report made before the driver is installed still sets the code.
  PortDriverTable = PortDriver{
      stub::OpenPortWithLine, stub::OpenPort,        stub::ClosePort,
      stub::SetLine,          stub::GetLine,         stub::SetModemControl,
      stub::GetModemControl,  stub::GetChar,         stub::PeekChar,
      stub::PutChar,          stub::StartTransmit,   stub::CharReady,
      stub::TransmitReady,    stub::SendBreak,       stub::ActivatePort,
      stub::DeactivatePort,   stub::SaveUartState,   stub::RestoreUartState,
      ReportError,            stub::ReadLineStatus,  stub::ModemStatus,
      stub::SetHardwareFlow,  stub::HardwareFlowState, stub::SetSoftwareFlow,
      stub::SoftwareFlowState, stub::SetFlowChars,   stub::GetBufferCounts,
      stub::FlushBuffers,     stub::SetPortResources};
  for (PortRecord*& entry : OpenPortTable) entry = nullptr;
  CommStatus = kCommOk;
  // Chain in once per machine: chaining twice would make CloseAllPorts its
  // own successor and the exit chain would never end.
  if (pc::ExitProc() != CloseAllPorts) {
    g_nextExitProc = pc::ExitProc();
    pc::ExitProc() = CloseAllPorts;
  }
}

void InitSerialDriver() {
  InitDriverTable();
  InstallUartDriver();
  InitTickTimer();
}

void ReportError(PortRecord* port, uint16_t code) {
  CommStatus = code;
  if (!port) return;
  if (port->ErrorHook && port->ErrorHook != DefaultErrorHook) {
    uint16_t hookCode = code;  // the hook may change its copy; CommStatus keeps the report
    port->ErrorHook(port->ErrorHookData, hookCode);
  }
  if (port->StripErrorClass) CommStatus = uint16_t(CommStatus % kErrorClass);
}

bool AllocBlock(void*& ptr, uint16_t size) {
  ptr = pc::HeapAlloc(size);
  return ptr != nullptr;
}

void FreeBlock(void*& ptr, uint16_t size) {
  if (!ptr) return;
  pc::HeapFree(ptr, size);
  ptr = nullptr;
}

bool InRange(uint16_t value, uint16_t low, uint16_t high) { return low <= value && value <= high; }

void CloseAllPorts() {
  pc::ExitProc() = g_nextExitProc;
  for (int entry = 1; entry <= kOpenPortEntries; ++entry) {
    if (OpenPortTable[entry] && OpenPortTable[entry]->CloseProc)
      OpenPortTable[entry]->CloseProc(OpenPortTable[entry]);
  }
}

}  // namespace serial
