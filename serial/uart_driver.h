// The UART driver: the operations it puts into the driver table, its
// interrupt service, the register map of the 8250 family and the routines
// that find, classify, save and restore a UART.
#pragma once

#include <cstdint>

#include "platform/pic_registers.h"
#include "platform/uart_registers.h"
#include "serial/port_record.h"

namespace serial {

// ------------------------------------------------------------ register map
// The 8250's registers and bits by their one set of names.
using namespace pc::uart8250;

constexpr uint8_t kIerNoTx = kIerAll & ~kIerTxEmpty;  // everything but transmit-empty
// The errors the driver counts and reports (a break is taken as a byte).
constexpr uint8_t kLsrRxErrors = kLsrOverrun | kLsrParity | kLsrFraming;
constexpr uint8_t kMsrDeltaBits = kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd;  // change of CTS, DSR, DCD

// The two 8259s, by their one set of names.
namespace i8259 = pc::i8259;

// ------------------------------------------------------------ port resources
constexpr int kPortNumbers = 8;
extern uint16_t PortBaseTable[kPortNumbers];
extern uint8_t PortIrqTable[kPortNumbers];
extern uint8_t PortVectorTable[kPortNumbers];
// How COM3 and COM4 are placed at open: 0 alternate set, 1 standard set,
// 2 alternate on the machines that use it, else standard; other values
// leave the tables alone.
extern uint8_t Com34AddressMode;

// UART type codes of DetectUartType.
constexpr uint8_t kNoUartType = 0;
constexpr uint8_t kUart8250B = 1;
constexpr uint8_t kUart16450 = 2;  // "8250A/16450"
constexpr uint8_t kUart16550 = 3;
constexpr uint8_t kUart16550A = 4;

void SetPortResources(uint8_t portNumber, uint16_t base, uint8_t irq, uint8_t vector);
bool AltCom34Machine();
void SelectCom34Resources(uint8_t portNumber);
bool UartProbe(uint16_t base);
bool UartIerTest(uint16_t base);
uint8_t DetectUartType(uint16_t base, bool probe);
void SetFifo(uint16_t base, bool enable, uint8_t trigger);
void SaveUart(uint16_t base, UartSaveArea& area);
void RestoreUart(uint16_t base, const UartSaveArea& area);
void SaveUartState(PortRecord* port, UartSaveArea& area);
void RestoreUartState(PortRecord* port, const UartSaveArea& area);
// Puts a saved handler back on a vector; a handler that was never taken
// (nil) leaves the vector alone.
void PutBackVector(uint8_t vector, pc::InterruptHandler handler);
void ResetPortResources();

// ------------------------------------------------------------ open and close
void OpenPortWithLine(PortRecord*& port, uint8_t portNumber, int32_t baud, uint8_t parity,
                      uint8_t dataBits, uint8_t stopBits, uint16_t inSize, uint16_t outSize,
                      uint16_t options);
void OpenPort(PortRecord*& port, uint8_t portNumber, uint16_t inSize, uint16_t outSize);
void ClosePort(PortRecord*& port);
void SetLine(PortRecord* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void GetLine(PortRecord* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
             uint8_t& stopBits, bool fromHardware);
void SetModemControl(PortRecord* port, bool dtr, bool rts);
void GetModemControl(PortRecord* port, bool& dtr, bool& rts);
void SendBreak(PortRecord* port);
void ActivatePort(PortRecord* port, bool installVector);
void DeactivatePort(PortRecord* port, bool restoreVector);
void ClearPortOptions(PortRecord* port, uint16_t mask);
void SetDtr(PortRecord* port, bool on);
void SetRts(PortRecord* port, bool on);

// ------------------------------------------------------------ interrupt service and buffers
// The four interrupt entry points; entry k serves the port in OpenPortTable
// entry k.
void IsrEntry1();
void IsrEntry2();
void IsrEntry3();
void IsrEntry4();
extern const pc::InterruptHandler IsrEntryPoints[kIsrSlots + 1];  // index 1..4
extern bool IsrSlotUsed[kIsrSlots + 1];                           // index 1..4

void UartInterrupt(PortRecord* port);
void TransmitNext(PortRecord* port);
void SendDirect(PortRecord* port, uint8_t byte);

void GetChar(PortRecord* port, uint8_t& ch);
void PeekChar(PortRecord* port, uint8_t& ch, uint16_t index);
void PutChar(PortRecord* port, uint8_t ch);
void StartTransmit(PortRecord* port);
bool CharReady(PortRecord* port);
bool TransmitReady(PortRecord* port);
uint8_t ReadLineStatus(PortRecord* port);
uint8_t ModemStatus(PortRecord* port);
void SetHardwareFlow(PortRecord* port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                     uint16_t flags);
uint8_t HardwareFlowState(PortRecord* port);
void SetSoftwareFlow(PortRecord* port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                     uint8_t flags);
uint8_t SoftwareFlowState(PortRecord* port);
void SetFlowChars(PortRecord* port, uint8_t xon, uint8_t xoff, bool resume);
void GetBufferCounts(PortRecord* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                     uint16_t& outUsed);
void FlushBuffers(PortRecord* port, bool input, bool output);

// Hardware flow option bits (SetHardwareFlow's Flags).
constexpr uint16_t kHwRxDtr = 0x01;
constexpr uint16_t kHwRxRts = 0x02;
constexpr uint16_t kHwTxDsr = 0x04;
constexpr uint16_t kHwTxCts = 0x08;
constexpr uint16_t kHwDtrLowAfterFlush = 0x10;
constexpr uint16_t kHwRtsLowAfterFlush = 0x20;
constexpr uint16_t kHwTxOnDsrLow = 0x40;
constexpr uint16_t kHwTxOnCtsLow = 0x80;
// Software flow option bits (SetSoftwareFlow's Flags).
constexpr uint8_t kSwReceive = 0x01;
constexpr uint8_t kSwTransmit = 0x02;

// The UART driver's start-up: its 29 operations into the table, all four
// interrupt slots free, the port resource tables as the machine has them.
void InstallUartDriver();

}  // namespace serial
