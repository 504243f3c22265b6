// What sits on the far side of a UART: the caller's line.
//
// The UART model pulls received bytes from the edge one character time apart
// and pushes transmitted bytes to it when they have left the shift register.
// A real edge (socket, terminal, serial device) never drops a byte because the
// host was slow: while the UART's receiver has no room the byte simply waits
// in the edge (Holds() is true). A scripted edge in a test may instead insist
// on its timing and so cause overruns, as a real modem flood would.
#pragma once

#include <cstdint>
#include <vector>

namespace pc {

// A layer over another line (Utf8Line, line_utf8.h) forwards every one of
// these to the line beneath: a function added here is added there too.
struct LineEdge {
  virtual ~LineEdge() = default;

  // Modem status inputs as the UART's MSR sees them.
  virtual bool Dcd() = 0;
  virtual bool Cts() { return Dcd(); }
  virtual bool Dsr() { return Dcd(); }
  virtual bool Ri() { return false; }

  // Modem control outputs and the line format, for edges that can use them.
  virtual void SetModemControl(bool dtr, bool rts) { (void)dtr; (void)rts; }
  virtual void SetLineFormat(uint32_t baud, uint8_t lcr) { (void)baud; (void)lcr; }
  virtual void SendBreak() {}

  // Receive side. NextByte returns the next byte the caller sent, or -1.
  // TakeByte consumes it. NextByteReadyNs is the earliest machine time at
  // which that byte may enter the receiver (0: as soon as there is room).
  virtual int NextByte() = 0;
  virtual void TakeByte() = 0;
  virtual uint64_t NextByteReadyNs() { return 0; }
  // Line errors the next byte arrives with, as line-status bits (0x04 parity,
  // 0x08 framing, 0x10 break); a real edge delivers clean bytes.
  virtual uint8_t NextByteErrors() { return 0; }
  // True when a byte can wait for the receiver to have room (no overrun).
  virtual bool Holds() const { return true; }

  // Transmit side: one byte left the UART at machine time atNs.
  virtual void Transmit(uint8_t byte, uint64_t atNs) = 0;

  // Host I/O without blocking (read what arrived, write what is pending).
  virtual void Pump(uint64_t nowNs) { (void)nowNs; }
  // A descriptor whose readiness should end an idle wait, or -1.
  virtual int PollFd() { return -1; }
  // The idle wait saw nothing to read on PollFd() at nowNs.
  virtual void NothingToRead(uint64_t nowNs) { (void)nowNs; }
  // A scripted event (carrier change, timed byte), or UINT64_MAX.
  virtual uint64_t NextEventNs() { return UINT64_MAX; }
  // Bytes the UART sent that have not yet reached the caller.
  virtual bool OutputPending() { return false; }
  // The UART has sent all it was given: a batch held back for more bytes
  // will not grow before the program writes again.
  virtual void TransmitterIdle() {}
};

}  // namespace pc
