// The UART driver: the operations it puts into the driver table, its
// interrupt service, the register map of the 8250 family and the routines
// that find, classify, save and restore a UART.
#pragma once

#include <cstdint>

#include "serial/port_record.h"

namespace serial {

// ------------------------------------------------------------ register map
// Offsets from the UART's base address.
constexpr uint16_t kRegData = 0;     // receive buffer / transmit holding / divisor low
constexpr uint16_t kRegIer = 1;      // interrupt enable / divisor high
constexpr uint16_t kRegIir = 2;      // interrupt identification (read) / FIFO control (write)
constexpr uint16_t kRegLcr = 3;      // line control
constexpr uint16_t kRegMcr = 4;      // modem control
constexpr uint16_t kRegLsr = 5;      // line status
constexpr uint16_t kRegMsr = 6;      // modem status
constexpr uint16_t kRegScratch = 7;  // scratch

constexpr uint8_t kIerRxData = 0x01;    // received data available
constexpr uint8_t kIerTxEmpty = 0x02;   // transmit holding empty
constexpr uint8_t kIerLineStatus = 0x04;
constexpr uint8_t kIerModemStatus = 0x08;
constexpr uint8_t kIerNoTx = 0x0D;      // everything but transmit-empty
constexpr uint8_t kIerAll = 0x0F;

constexpr uint8_t kIirNonePending = 0x01;
constexpr uint8_t kIirCauseMask = 0x06;
constexpr uint8_t kIirModemStatus = 0x00;
constexpr uint8_t kIirTxEmpty = 0x02;
constexpr uint8_t kIirRxData = 0x04;    // the FIFO character time-out lands here too
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirFifoMask = 0xC0;

constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrTrigger4 = 0x41;
constexpr uint8_t kFcrTrigger8 = 0x81;
constexpr uint8_t kFcrTrigger14 = 0xC1;

constexpr uint8_t kLcrDlab = 0x80;      // divisor latch access
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrTwoStop = 0x04;

constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut2 = 0x08;      // gates the UART's interrupt line

constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrOverrun = 0x02;
constexpr uint8_t kLsrParity = 0x04;
constexpr uint8_t kLsrFraming = 0x08;
constexpr uint8_t kLsrErrors = kLsrOverrun | kLsrParity | kLsrFraming;
constexpr uint8_t kLsrThre = 0x20;      // transmit holding empty
constexpr uint8_t kLsrTemt = 0x40;      // transmitter empty

constexpr uint8_t kMsrDeltaBits = 0x0B;  // change of CTS, DSR, DCD
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrDcd = 0x80;

// The two 8259s.
constexpr uint16_t kPic1Command = 0x20;
constexpr uint16_t kPic1Mask = 0x21;
constexpr uint16_t kPic2Command = 0xA0;
constexpr uint16_t kPic2Mask = 0xA1;
constexpr uint8_t kPicEoi = 0x20;
constexpr uint8_t kPicCascadeBit = 0x04;  // IRQ 2 on the first controller

constexpr int32_t kUartClock = 115200;  // divisor 1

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
