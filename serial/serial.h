// The serial port driver as the door uses it: the status word, the port
// record handle and the operations the door session and its output call.
// The driver's own headers hold the record, the driver table and the rest.
#pragma once

#include <cstdint>

namespace serial {

struct PortRecord;

extern uint16_t CommStatus;

// What a CommStatus value means, in a few words for the sysop: its
// condition, and whether it came through the port's error report (the
// error class added on top of the condition). "" for 0.
const char* StatusMeaning(uint16_t status);
// True when the value carries the error class of a reported condition.
bool StatusReported(uint16_t status);

// ------------------------------------------------------------ Options bits
// A port's Options word; ClearPortOptions takes a mask of these.
constexpr uint16_t kOptRestoreUart = 0x0010;       // put the UART back as found at close
constexpr uint16_t kOptDropLinesAtClose = 0x0020;  // DTR, RTS and OUT2 off at close
constexpr uint16_t kOptRaiseLines = 0x0040;        // raise DTR and RTS after OpenPortWithLine
constexpr uint16_t kOptSecondPic = 0x1000;         // IRQ on the second controller (driver-kept)
constexpr uint16_t kOpenOptions = 0x0077;          // what OpenPort starts with

// Start-up of the whole serial layer: the driver table with its stubs, the
// table of open ports, CloseAllPorts in the exit chain, the UART driver's
// operations and interrupt entry points, and the tick timer.
void InitSerialDriver();

void SetPortResources(uint8_t portNumber, uint16_t base, uint8_t irq, uint8_t vector);
void OpenPort(PortRecord*& port, uint8_t portNumber, uint16_t inSize, uint16_t outSize);
void ClosePort(PortRecord*& port);
void SetLine(PortRecord* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void ClearPortOptions(PortRecord* port, uint16_t mask);
void SetDtr(PortRecord* port, bool on);
void SetRts(PortRecord* port, bool on);
bool CharReady(PortRecord* port);
void GetChar(PortRecord* port, uint8_t& ch);
void PutChar(PortRecord* port, uint8_t ch);
uint16_t OutputFree(PortRecord* port);
void WaitOutputDrained(PortRecord* port, uint16_t ticks);
// The record's AbortFunc, as a client sets it after open: the waits ask it
// whether to give up (nullptr: never).
void SetAbortFunc(PortRecord* port, bool (*abort)());
bool CarrierDetected(PortRecord* port);

}  // namespace serial
