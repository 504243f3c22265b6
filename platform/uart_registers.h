// The 8250 family's registers and bits: the one list of their names, for the
// UART model (uart.cpp) and the serial driver that programs it alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::uart8250 {

// Register offsets from the UART's base address.
constexpr uint16_t kRbr = 0;  // receive buffer (read)
constexpr uint16_t kThr = 0;  // transmit holding (write)
constexpr uint16_t kDll = 0;  // divisor latch, low byte (with LCR DLAB)
constexpr uint16_t kIer = 1;  // interrupt enable
constexpr uint16_t kDlm = 1;  // divisor latch, high byte (with LCR DLAB)
constexpr uint16_t kIir = 2;  // interrupt identification (read)
constexpr uint16_t kFcr = 2;  // FIFO control (write; 16550 and later)
constexpr uint16_t kLcr = 3;  // line control
constexpr uint16_t kMcr = 4;  // modem control
constexpr uint16_t kLsr = 5;  // line status
constexpr uint16_t kMsr = 6;  // modem status
constexpr uint16_t kScr = 7;  // scratch (not on the 8250)

// IER: which causes may interrupt.
constexpr uint8_t kIerRxData = 0x01;       // received data available (and the FIFO time-out)
constexpr uint8_t kIerTxEmpty = 0x02;      // transmit holding register empty
constexpr uint8_t kIerLineStatus = 0x04;   // overrun, parity, framing, break
constexpr uint8_t kIerModemStatus = 0x08;  // a modem input changed
constexpr uint8_t kIerAll = 0x0F;          // the rest read as zero

// IIR: the cause pending, highest priority first, in bits 0-3; the FIFO's
// state in bits 6-7.
constexpr uint8_t kIirNone = 0x01;          // no interrupt pending
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirRxData = 0x04;        // received data reached the trigger
constexpr uint8_t kIirTimeout = 0x0C;       // FIFO character time-out
constexpr uint8_t kIirTxEmpty = 0x02;
constexpr uint8_t kIirModemStatus = 0x00;
constexpr uint8_t kIirCauseMask = 0x06;     // bits 1-2: a time-out reads as received data
constexpr uint8_t kIirFifoMask = 0xC0;
constexpr uint8_t kIirFifoWorking = 0xC0;   // 16550A with its FIFO enabled
constexpr uint8_t kIirFifoBroken = 0x80;    // 16550 with its FIFO enabled

// FCR.
constexpr uint8_t kFcrEnable = 0x01;   // FIFOs on
constexpr uint8_t kFcrClearRx = 0x02;  // empty the receive FIFO
constexpr uint8_t kFcrClearTx = 0x04;  // empty the transmit FIFO
constexpr uint8_t kFcrDmaMode = 0x08;
constexpr uint8_t kFcrTrigger1 = 0x00;  // receive trigger level, bits 6-7
constexpr uint8_t kFcrTrigger4 = 0x40;
constexpr uint8_t kFcrTrigger8 = 0x80;
constexpr uint8_t kFcrTrigger14 = 0xC0;
constexpr uint8_t kFcrTriggerMask = 0xC0;

// LCR.
constexpr uint8_t kLcrWordLength = 0x03;  // 5 + value data bits
constexpr uint8_t kLcrTwoStop = 0x04;     // 2 stop bits (1.5 with 5 data bits)
constexpr uint8_t kLcrParity = 0x08;      // a parity bit
constexpr uint8_t kLcrEven = 0x10;        // even parity (else odd)
constexpr uint8_t kLcrStick = 0x20;       // parity bit fixed (mark for odd, space for even)
constexpr uint8_t kLcrFormat = 0x3F;      // word length, stop bits, parity
constexpr uint8_t kLcrBreak = 0x40;       // hold the line spacing
constexpr uint8_t kLcrDlab = 0x80;        // divisor latch access: offsets 0 and 1 are the divisor

// MCR.
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the interrupt output onto the bus
constexpr uint8_t kMcrLoop = 0x10;  // loopback
constexpr uint8_t kMcrAll = 0x1F;   // the rest read as zero

// LSR.
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrOverrun = 0x02;
constexpr uint8_t kLsrParity = 0x04;     // parity error
constexpr uint8_t kLsrFraming = 0x08;    // framing error
constexpr uint8_t kLsrBreak = 0x10;      // break received
constexpr uint8_t kLsrThre = 0x20;       // transmit holding register (FIFO) empty
constexpr uint8_t kLsrTemt = 0x40;       // holding register and shift register empty
constexpr uint8_t kLsrFifoError = 0x80;  // an errored byte in the receive FIFO
constexpr uint8_t kLsrErrors = kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak;

// MSR: levels in the high nibble, changes since the last read in the low.
constexpr uint8_t kMsrDeltaCts = 0x01;
constexpr uint8_t kMsrDeltaDsr = 0x02;
constexpr uint8_t kMsrTrailingRi = 0x04;  // RI ended
constexpr uint8_t kMsrDeltaDcd = 0x08;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kMsrDeltas = 0x0F;

constexpr uint64_t kCrystalHz = 1843200;             // the PC's UART crystal
constexpr int32_t kBaudAtDivisor1 = kCrystalHz / 16;  // 115200
constexpr size_t kFifoBytes = 16;                    // each FIFO of the 16550A

}  // namespace pc::uart8250
