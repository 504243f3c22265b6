// The serial layer's shared pieces: the status codes, the record of an open
// port, the table of port operations through which clients reach the driver,
// the table of open ports and the small memory helpers.
#pragma once

#include <cstdint>

#include "platform/pc.h"
#include "serial/serial.h"

namespace serial {

// ------------------------------------------------------------ CommStatus codes
// A condition the driver reports through ReportError carries kErrorClass on
// top of its plain code (12921 for 2921); callers that only care about the
// condition compare the code modulo kErrorClass.
constexpr uint16_t kErrorClass = 10000;

constexpr uint16_t kCommOk = 0;
constexpr uint16_t kNoMemory = 8;            // record or buffer could not be allocated
constexpr uint16_t kNoFreePort = 2900;       // no open-port entry or interrupt slot left
constexpr uint16_t kRxOverrun = 2901;        // receive overrun
constexpr uint16_t kRxParity = 2902;         // receive parity error
constexpr uint16_t kRxFraming = 2903;        // receive framing error
constexpr uint16_t kBufferOverflow = 2921;   // input ring overflowed, or output ring full
constexpr uint16_t kInputEmpty = 2922;       // nothing to take from the input ring
constexpr uint16_t kWaitTimedOut = 2923;     // a wait's time-out expired
constexpr uint16_t kWaitAborted = 2926;      // a wait was given up through AbortFunc
constexpr uint16_t kBadBufferSize = 8901;    // buffer size outside 10..65521
constexpr uint16_t kNotInstalled = 8905;     // the driver has not filled the table yet
constexpr uint16_t kNoUart = 8906;           // nothing answers at the port's address
constexpr uint16_t kBadFlowThreshold = 18901;
constexpr uint16_t kBadBaud = 18903;
constexpr uint16_t kNoFlowOption = 18904;

constexpr uint16_t kMinBufferSize = 10;
constexpr uint16_t kMaxBufferSize = 65521;

constexpr int kOpenPortEntries = 36;
constexpr int kIsrSlots = 4;

// The state in which the driver found a UART, put back at close.
struct UartSaveArea {
  uint8_t Ier = 0;
  uint8_t Mcr = 0;
  uint8_t Lcr = 0;
  uint8_t DivisorLow = 0;
  uint8_t DivisorHigh = 0;
  uint8_t FifoState = 0;  // interrupt identification, taken for a 16550A only
  pc::InterruptHandler OldVector = nullptr;  // nil: no vector was taken
};

using CloseProcedure = void (*)(PortRecord*& port);
using ErrorHookProcedure = void (*)(void* data, uint16_t& code);
using AbortFunction = bool (*)();

// The hook and abort test a port starts with.
void DefaultErrorHook(void* data, uint16_t& code);
bool NeverAbort();

// One open port. Ring positions point into the port's two heap buffers.
// Why the transmitter last stopped (PortRecord::TxHeld).
constexpr uint8_t kTxNotHeld = 0;
constexpr uint8_t kTxHeldByModemLines = 1;  // hardware flow: the watched modem inputs say stop
constexpr uint8_t kTxHeldByXoff = 2;        // software flow on: an XOFF may hold it

struct PortRecord {
  uint16_t Base = 0;
  uint16_t Options = 0;
  uint16_t InSize = 0;
  uint16_t InCount = 0;
  uint16_t OutSize = 0;
  uint16_t OutCount = 0;
  uint16_t Overflows = 0;
  uint16_t SwStopAt = 0;
  uint16_t SwResumeAt = 0;
  uint16_t HwStopAt = 0;
  uint16_t HwResumeAt = 0;
  int32_t Baud = 0;
  uint8_t* InBuf = nullptr;
  uint8_t* InHead = nullptr;
  uint8_t* InTail = nullptr;
  uint8_t* InEnd = nullptr;
  uint8_t* OutBuf = nullptr;
  uint8_t* OutHead = nullptr;
  uint8_t* OutTail = nullptr;
  uint8_t* OutEnd = nullptr;
  uint8_t PortNumber = 0;
  uint8_t Vector = 0;
  uint8_t Irq = 0;
  uint8_t TableIndex = 0;
  uint8_t IsrSlot = 0;
  uint8_t MsrShadow = 0;
  uint8_t McrShadow = 0;
  uint8_t LsrShadow = 0;
  uint8_t LcrShadow = 0;
  uint8_t SwFlowFlags = 0;
  bool XoffReceived = false;
  bool XoffSent = false;
  uint8_t XonChar = 0x11;
  uint8_t XoffChar = 0x13;
  bool TxIdle = true;
  bool Buffered = true;
  bool TxIntOn = false;
  bool NoScratch = false;
  uint8_t Parity = 0;
  uint8_t DataBits = 0;
  uint8_t StopBits = 0;
  uint8_t TxHeld = 0;  // kTxNotHeld, kTxHeldByModemLines or kTxHeldByXoff
  uint8_t HwTxLevels = 0;
  uint8_t HwTxMask = 0;
  uint8_t HwRxLevels = 0;
  uint8_t HwRxLines = 0;
  bool HwRxHeld = false;
  bool StripErrorClass = false;
  CloseProcedure CloseProc = nullptr;
  ErrorHookProcedure ErrorHook = DefaultErrorHook;
  void* ErrorHookData = nullptr;
  AbortFunction AbortFunc = NeverAbort;
  UartSaveArea SaveArea;
};

// ------------------------------------------------------------ the driver table
// Slot order is fixed: clients that reach the driver through the table index
// it by slot.
struct PortDriver {
  void (*OpenPortWithLine)(PortRecord*& port, uint8_t portNumber, int32_t baud, uint8_t parity,
                           uint8_t dataBits, uint8_t stopBits, uint16_t inSize, uint16_t outSize,
                           uint16_t options);                                             // 0
  void (*OpenPort)(PortRecord*& port, uint8_t portNumber, uint16_t inSize, uint16_t outSize);  // 1
  void (*ClosePort)(PortRecord*& port);                                                   // 2
  void (*SetLine)(PortRecord* port, int32_t baud, uint8_t parity, uint8_t dataBits,
                  uint8_t stopBits);                                                      // 3
  void (*GetLine)(PortRecord* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                  uint8_t& stopBits, bool fromHardware);                                  // 4
  void (*SetModemControl)(PortRecord* port, bool dtr, bool rts);                          // 5
  void (*GetModemControl)(PortRecord* port, bool& dtr, bool& rts);                        // 6
  void (*GetChar)(PortRecord* port, uint8_t& ch);                                         // 7
  void (*PeekChar)(PortRecord* port, uint8_t& ch, uint16_t index);                        // 8
  void (*PutChar)(PortRecord* port, uint8_t ch);                                          // 9
  void (*StartTransmit)(PortRecord* port);                                                // 10
  bool (*CharReady)(PortRecord* port);                                                    // 11
  bool (*TransmitReady)(PortRecord* port);                                                // 12
  void (*SendBreak)(PortRecord* port);                                                    // 13
  void (*ActivatePort)(PortRecord* port, bool installVector);                             // 14
  void (*DeactivatePort)(PortRecord* port, bool restoreVector);                           // 15
  void (*SaveUartState)(PortRecord* port, UartSaveArea& area);                            // 16
  void (*RestoreUartState)(PortRecord* port, const UartSaveArea& area);                   // 17
  void (*ReportError)(PortRecord* port, uint16_t code);                                   // 18
  uint8_t (*ReadLineStatus)(PortRecord* port);                                            // 19
  uint8_t (*ModemStatus)(PortRecord* port);                                               // 20
  void (*SetHardwareFlow)(PortRecord* port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                          uint16_t flags);                                                // 21
  uint8_t (*HardwareFlowState)(PortRecord* port);                                         // 22
  void (*SetSoftwareFlow)(PortRecord* port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                          uint8_t flags);                                                 // 23
  uint8_t (*SoftwareFlowState)(PortRecord* port);                                         // 24
  void (*SetFlowChars)(PortRecord* port, uint8_t xon, uint8_t xoff, bool resume);         // 25
  void (*GetBufferCounts)(PortRecord* port, uint16_t& inFree, uint16_t& outFree,
                          uint16_t& inUsed, uint16_t& outUsed);                           // 26
  void (*FlushBuffers)(PortRecord* port, bool input, bool output);                        // 27
  void (*SetPortResources)(uint8_t portNumber, uint16_t base, uint8_t irq, uint8_t vector);  // 28
};
constexpr int kDriverSlots = 29;
static_assert(sizeof(PortDriver) == kDriverSlots * sizeof(void (*)()), "one entry per slot");

extern PortDriver PortDriverTable;

// Entries 1..36; entry 0 is never used so that TableIndex is the index.
extern PortRecord* OpenPortTable[kOpenPortEntries + 1];

// The table side's start-up: every slot on its NotInstalled stub, no port
// open, CloseAllPorts chained into the exit procedures.
void InitDriverTable();

void ReportError(PortRecord* port, uint16_t code);
bool AllocBlock(void*& ptr, uint16_t size);
void FreeBlock(void*& ptr, uint16_t size);
bool InRange(uint16_t value, uint16_t low, uint16_t high);
void CloseAllPorts();

}  // namespace serial
