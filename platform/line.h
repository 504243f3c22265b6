// What sits on the far side of a UART: the caller's line.
//
// The UART model pulls received bytes from the edge one character time apart
// and pushes transmitted bytes to it when they have left the shift register.
// A real edge (socket, terminal, serial device) never drops a byte because the
// host was slow: while the UART's receiver has no room the byte simply waits
// in the edge (Holds() is true). Only a flood beyond the megabytes the edge
// queues is dropped there, the next byte coming with an overrun. A scripted
// edge in a test may instead insist on its timing and so cause overruns, as a
// real modem flood would.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace pc {

// A layer over another line (LineLayer, edges/line_layer.h) forwards every
// one of these to the line beneath: a function added here is added there too.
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
  // Line errors the next byte arrives with, as line-status bits (0x02
  // overrun: bytes before it were lost, 0x04 parity, 0x08 framing, 0x10
  // break); a real edge delivers clean bytes.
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
  // What was given so far goes out now, not with the bytes that follow: a
  // layer that sends a piece in one write (VtLine, a control sequence)
  // calls it before the piece.
  virtual void SendNow() {}

  // ---- The line's time as the UART meets it (line.cpp). Not virtual: a
  // layer over another line keeps its own, as the UART talks to the layer.
  //
  // On the manual clock the machine looks at the UART at the time of each
  // event, and these answer as the chip alone would: things happen when the
  // UART sees them. On the host clock the program looks at the UART late
  // (the door sleeps a millisecond at a time, a dozen characters at 115200,
  // and the host's scheduling adds to that), and the line absorbs that
  // lateness, so a busy line keeps its full speed and never runs ahead of it:
  //   - a byte written soon after the transmitter went idle starts where the
  //     last one ended;
  //   - bytes the line brought since it was last seen empty are received one
  //     character time apart from then on (but from no earlier than a host
  //     wake-up before they were seen), and a byte that found the receiver
  //     full enters it, once the CPU makes room, at the time it would have
  //     entered had the CPU been woken at once; so at each wake-up the
  //     driver takes, each with its interrupt, the bytes that would have
  //     arrived by then, in order;
  //   - while the machine gives the program ticks it slept through, the line
  //     is left alone: what it holds now came after them.

  // Set by the machine as it attaches the line, and as it starts and ends
  // giving the program the ticks it slept through.
  void LookedAtLate(bool late) { lookedAtLate_ = late; }
  void Held(bool held) { held_ = held; }
  // The UART's state stands at nowNs: it has just been attached to the line
  // (AttachedAt), or has been brought to nowNs (StateAt).
  void AttachedAt(uint64_t nowNs) { seenFromNs_ = nowNs; }
  void StateAt(uint64_t nowNs);
  // Host I/O for the UART at nowNs; false (and nothing done) while held.
  bool PumpFor(uint64_t nowNs);
  // The line's next scripted event as the machine should wait for it.
  uint64_t ScheduledEventNs() { return held_ ? UINT64_MAX : NextEventNs(); }
  // The time the line is pumped for an event of its own due at dueNs, which
  // the UART meets as it is looked at at lookNs.
  uint64_t EventPumpNs(uint64_t dueNs, uint64_t lookNs) const;
  // The earliest time the next byte may begin in the receiver.
  uint64_t NextByteStartNs();
  // When a byte written at nowNs into the idle transmitter starts: it last
  // finished at idleSinceNs; owed, the transmit interrupt stayed on since;
  // ranOnFromNs, when the machine first looked at the idle transmitter, if
  // the program has not waited on the host since (else UINT64_MAX).
  uint64_t TransmitStartNs(uint64_t nowNs, uint64_t idleSinceNs, bool owed, uint64_t ranOnFromNs) const;
  // When a byte that waited in the line since waitingSinceNs enters the
  // receiver, which the CPU made room in at nowNs.
  uint64_t WaitingByteEntersNs(uint64_t nowNs, uint64_t waitingSinceNs) const;
  // When the idle wait must look at a transmitter whose next byte ends at
  // nextEndNs and whose FIFO, fed by the transmit interrupt, runs empty at
  // emptyNs.
  uint64_t TransmitterLookNs(uint64_t nextEndNs, uint64_t emptyNs) const;

 private:
  bool lookedAtLate_ = false;
  bool held_ = false;
  // No byte newly seen on the line starts before this: on the manual clock
  // the time the UART's state last stood at; on the host clock the last
  // time the line was pumped and found empty (what it holds now came after).
  uint64_t seenFromNs_ = 0;
};

// The far side of a UART with nothing attached: no carrier, no bytes, and
// what the UART sends goes nowhere.
std::unique_ptr<LineEdge> NoLine();

}  // namespace pc
