// The data path of an open port: the interrupt handler moving bytes between
// the UART and the two rings, the task-level operations on the rings, and
// hardware (DTR/RTS against CTS/DSR) and software (XON/XOFF) flow control.
//
// Interrupts reach the program only at platform calls (port I/O, flag
// restore, tick reads), so a count update with no platform call inside it is
// one indivisible step with respect to the handler; updates that need a port
// access in the middle run with interrupts disabled.
#include "serial/uart_driver.h"

namespace serial {

namespace {

// Moves bytes between the UART and the record's two rings, from both the interrupt handler and the
// program's own calls. Received bytes go through ReceiveByte into the input ring, where GetChar
// takes them and also reports errors gathered since the last call. PutChar fills the output ring
// and starts the first byte; after that each transmit-empty interrupt fetches the next one through
// TransmitNext until the ring is empty or flow control holds it. The two sides share the counts,
// the register shadows and the hold flags, so the order of updates and the interrupt locks matter.
uint16_t Reg(const PortRecord* p, uint16_t offset) { return uint16_t(p->Base + offset); }

// The end pointer is one past the last byte, so reaching it means going back to the start.
void Advance(uint8_t*& pos, uint8_t* start, uint8_t* end) {
  if (++pos == end) pos = start;
}

// One received byte; false when it was lost to a full input ring.
bool ReceiveByte(PortRecord* p) {
  uint8_t b = pc::inp(Reg(p, kRbr));
  // With transmit flow control on, XON and XOFF are taken as commands and never reach the ring.
  // They count as received, so true is returned and the FIFO drain goes on.
  if (p->SwFlowFlags & kSwTransmit) {
    if (b == p->XoffChar) {
      p->XoffReceived = true;
      return true;
    }
    if (b == p->XonChar) {
      p->XoffReceived = false;
      // Sending stopped at the XOFF and no transmit interrupt may be due, so the next byte has to
      // be started here.
      if (p->OutCount != 0) TransmitNext(p);
      return true;
    }
  }
  // The count does not yet include this byte: with a stop mark of 100, the XOFF goes out when byte
  // 101 arrives. XoffSent keeps it from being repeated for each byte after that.
  if ((p->SwFlowFlags & kSwReceive) && p->InCount >= p->SwStopAt && !p->XoffSent) {
    p->XoffSent = true;
    SendDirect(p, p->XoffChar);
  }
  if (p->HwRxLines != 0 && p->InCount >= p->HwStopAt && !p->HwRxHeld) {
    // Flipping the bits works for either polarity, and GetChar flips the same bits to release the
    // sender. HwRxHeld keeps the two flips in pairs.
    p->McrShadow = uint8_t(p->McrShadow ^ p->HwRxLines);
    p->HwRxHeld = true;
    pc::outp(Reg(p, kMcr), p->McrShadow);
  }
  if (p->InCount < p->InSize) {
    *p->InHead = b;
    ++p->InCount;
    Advance(p->InHead, p->InBuf, p->InEnd);
    return true;
  }
  // The byte is dropped; GetChar later reports the whole count as one overflow.
  ++p->Overflows;
  return false;
}

void ServePort(int entry) {
  if (PortRecord* p = OpenPortTable[entry]) UartInterrupt(p);
}

}  // namespace

bool IsrSlotUsed[kIsrSlots + 1] = {};

namespace {
[[maybe_unused]] const bool kSlotsLoaded = pc::InProgramMemory(IsrSlotUsed);
}  // namespace

void IsrEntry1() { ServePort(1); }
void IsrEntry2() { ServePort(2); }
void IsrEntry3() { ServePort(3); }
void IsrEntry4() { ServePort(4); }
const pc::InterruptHandler IsrEntryPoints[kIsrSlots + 1] = {nullptr, IsrEntry1, IsrEntry2,
                                                            IsrEntry3, IsrEntry4};

// Serves causes until the UART reports none, since several can be pending behind one interrupt,
// and acknowledges the controllers only after that.
void UartInterrupt(PortRecord* p) {
  uint8_t iir = pc::inp(Reg(p, kIir));
  while (!(iir & kIirNone)) {
    switch (iir & kIirCauseMask) {
      case kIirLineStatus:
        // Reading the register clears its error bits, so they are added to the shadow and stay
        // there for GetChar to report.
        p->LsrShadow = uint8_t(p->LsrShadow | pc::inp(Reg(p, kLsr)));
        break;
      case kIirRxData:
        // The FIFO bits are set only when the FIFO is on; without it there is one byte per cause
        // and nothing to drain.
        if (ReceiveByte(p) && (iir & kIirFifoMask)) {
          // Drain the FIFO in this one entry.
          uint8_t lsr = pc::inp(Reg(p, kLsr));
          p->LsrShadow = uint8_t(p->LsrShadow | lsr);
          while (lsr & kLsrDataReady) {
            if (!ReceiveByte(p)) break;
            lsr = pc::inp(Reg(p, kLsr));
            p->LsrShadow = uint8_t(p->LsrShadow | lsr);
          }
        }
        break;
      case kIirTxEmpty:
        p->TxIdle = true;
        p->LsrShadow = uint8_t(p->LsrShadow | pc::inp(Reg(p, kLsr)));
        if (p->OutCount != 0 && p->TxHeld == kTxNotHeld) {
          TransmitNext(p);
        } else {
          // Nothing may be sent now, so the transmit interrupt is turned off. TransmitNext turns
          // it on again with the next byte.
          pc::outp(Reg(p, kIer), kIerNoTx);
          p->TxIntOn = false;
        }
        break;
      default:  // modem status
        // The line levels are replaced by the new ones, but change bits seen earlier are kept
        // until someone clears them in the shadow.
        p->MsrShadow = uint8_t(pc::inp(Reg(p, kMsr)) | (p->MsrShadow & kMsrDeltaBits));
        // The change may be the CTS or DSR level that output was waiting for; TransmitNext checks
        // this itself.
        if (p->OutCount != 0) TransmitNext(p);
        break;
    }
    iir = pc::inp(Reg(p, kIir));
  }
  // An IRQ of the second controller passes through both, so both need the end-of-interrupt
  // command.
  if (p->Options & kOptSecondPic) pc::outp(i8259::kSlaveCommand, i8259::kOcw2NonSpecificEoi);
  pc::outp(i8259::kMasterCommand, i8259::kOcw2NonSpecificEoi);
  if (!p->NoScratch) {
    // The controller is edge-triggered: dropping and restoring the enables
    // makes a cause that is still pending raise the line again.
    uint8_t ier = pc::inp(Reg(p, kIer));
    pc::outp(Reg(p, kIer), 0);
    pc::outp(Reg(p, kIer), ier);
  }
}

// Sends the oldest byte of the output ring unless flow control holds it, and records the reason in
// TxHeld. The caller must make sure that the ring is not empty, as the count is lowered without a
// check.
void TransmitNext(PortRecord* p) {
  // The XOR marks lines that differ from the level needed for sending, and the mask drops those
  // not watched. If CTS is watched and must be high, a low CTS leaves its bit set and output is
  // held.
  if ((p->MsrShadow ^ p->HwTxLevels) & p->HwTxMask) {
    p->TxHeld = kTxHeldByModemLines;
    return;
  }
  if (p->SwFlowFlags & kSwTransmit) {
    // Set ahead of the test and put back to not held further down once the byte is sent.
    p->TxHeld = kTxHeldByXoff;
    if (p->XoffReceived) return;
  }
  pc::outp(Reg(p, kIer), kIerAll);
  // Must be set before SendDirect, which marks the transmitter busy only if an interrupt will come
  // to mark it idle again.
  p->TxIntOn = true;
  SendDirect(p, *p->OutTail);
  p->TxHeld = kTxNotHeld;
  --p->OutCount;
  Advance(p->OutTail, p->OutBuf, p->OutEnd);
}

// Writes a byte past the output ring, which lets XON and XOFF overtake queued data. It waits
// without limit for the holding register to empty.
void SendDirect(PortRecord* p, uint8_t byte) {
  if (p->TxIntOn) p->TxIdle = false;
  bool flag = pc::DisableInterrupts();
  while (!(pc::inp(Reg(p, kLsr)) & kLsrThre)) {
  }
  pc::outp(Reg(p, kThr), byte);
  pc::RestoreInterrupts(flag);
}

void StartTransmit(PortRecord* p) {
  bool flag = pc::DisableInterrupts();
  // An empty ring has nothing to send: starting on it would send a stale byte.
  if (p->TxIdle && p->OutCount != 0) TransmitNext(p);
  pc::RestoreInterrupts(flag);
}

void PutChar(PortRecord* p, uint8_t ch) {
  CommStatus = kCommOk;
  if (p->Buffered) {
    if (p->OutCount < p->OutSize) {
      // The handler also changes the count, and StartTransmit accesses ports, so storing, counting
      // and starting are kept together under one lock.
      bool flag = pc::DisableInterrupts();
      *p->OutHead = ch;
      ++p->OutCount;
      Advance(p->OutHead, p->OutBuf, p->OutEnd);
      StartTransmit(p);
      pc::RestoreInterrupts(flag);
    } else {
      ReportError(p, kErrorClass + kBufferOverflow);
    }
    return;
  }
  // An unbuffered port does not wait: if the holding register is still full, the byte is refused
  // with the same error as a full ring.
  if (pc::inp(Reg(p, kLsr)) & kLsrThre) pc::outp(Reg(p, kThr), ch);
  else ReportError(p, kErrorClass + kBufferOverflow);
}

void GetChar(PortRecord* p, uint8_t& ch) {
  CommStatus = kCommOk;
  if (p->InCount == 0) {
    ch = 255;
    ReportError(p, kErrorClass + kInputEmpty);
    // The plain condition replaces whatever the report left, so callers can compare with
    // kInputEmpty directly.
    CommStatus = kInputEmpty;
    return;
  }
  ch = *p->InTail;
  Advance(p->InTail, p->InBuf, p->InEnd);
  --p->InCount;
  pc::NoteWork();  // a byte taken is no idle poll: the machine must not sleep on the rest
  uint16_t status = 0;
  uint8_t lsr = p->LsrShadow;
  // One condition is reported per call, the overrun first, yet all three error bits are cleared:
  // overrun and framing together give only the overrun. The byte is still delivered in ch.
  if (lsr & kLsrOverrun) status = kRxOverrun;
  else if (lsr & kLsrParity) status = kRxParity;
  else if (lsr & kLsrFraming) status = kRxFraming;
  if (status) p->LsrShadow = uint8_t(p->LsrShadow & ~kLsrRxErrors);
  // Lost bytes are reported only when there is no line error; otherwise the count waits for a
  // later call.
  if (!status && p->Overflows > 0) {
    status = kBufferOverflow;
    p->Overflows = 0;
  }
  if (status) ReportError(p, uint16_t(status + kErrorClass));
  // The byte just taken is already off the count, so with a resume mark of 50 the sender is
  // released when 49 are left. The gap between the stop and resume marks keeps the lines from
  // switching at every byte.
  if (p->HwRxLines != 0 && p->HwRxHeld && p->InCount < p->HwResumeAt) {
    bool flag = pc::DisableInterrupts();
    p->McrShadow = uint8_t(p->McrShadow ^ p->HwRxLines);
    pc::outp(Reg(p, kMcr), p->McrShadow);
    p->HwRxHeld = false;
    pc::RestoreInterrupts(flag);
  }
  if (p->SwFlowFlags != 0 && p->XoffSent && p->InCount < p->SwResumeAt) {
    p->XoffSent = false;
    SendDirect(p, p->XonChar);
  }
}

void PeekChar(PortRecord* p, uint8_t& ch, uint16_t index) {
  CommStatus = kCommOk;
  // Index counts from 1; 0 names no byte and is answered like a missing one.
  if (index == 0 || p->InCount < index) {
    ch = 255;
    ReportError(p, kErrorClass + kInputEmpty);
    CommStatus = kInputEmpty;
    return;
  }
  // Index 1 is the byte at the tail. With a ring of 1000, the tail at 998 and index 5, the offset
  // is 1002 and wraps to 2. One subtraction is enough because index is no larger than the count.
  uint32_t offset = uint32_t(p->InTail - p->InBuf) + index - 1;
  if (offset >= p->InSize) offset -= p->InSize;
  ch = p->InBuf[offset];
}

bool CharReady(PortRecord* p) { return p->InCount > 0; }

// Tests the same conditions under which PutChar accepts a byte.
bool TransmitReady(PortRecord* p) {
  if (p->Buffered) return p->OutCount < p->OutSize;
  return (pc::inp(Reg(p, kLsr)) & kLsrThre) != 0;
}

uint8_t ReadLineStatus(PortRecord* p) {
  p->LsrShadow = pc::inp(Reg(p, kLsr));
  return p->LsrShadow;
}

// Answers from the shadow without a port read; its change bits are not cleared here.
uint8_t ModemStatus(PortRecord* p) { return p->MsrShadow; }

void SetHardwareFlow(PortRecord* p, bool enable, uint16_t stopAt, uint16_t resumeAt,
                     uint16_t flags) {
  CommStatus = kCommOk;
  if (!enable) {
    p->HwRxLines = 0;
    p->HwTxMask = 0;
    return;
  }
  if (flags == 0) {
    ReportError(p, kNoFlowOption);
    return;
  }
  // The resume mark is limited by the stop mark, and the stop mark by the ring size, so a hold can
  // be both reached and released.
  if (!InRange(stopAt, kMinBufferSize, p->InSize) || !InRange(resumeAt, kMinBufferSize, stopAt)) {
    ReportError(p, kBadFlowThreshold);
    return;
  }
  uint8_t txLevels = 0, txMask = 0;
  if (flags & kHwTxDsr) {
    txMask = kMsrDsr;
    txLevels |= kMsrDsr;
    // With the inverted option the line stays in the mask but its needed level becomes 0, so
    // output runs while DSR is low.
    if (flags & kHwTxOnDsrLow) txLevels &= uint8_t(~kMsrDsr);
  }
  if (flags & kHwTxCts) {
    txMask |= kMsrCts;
    txLevels |= kMsrCts;
    if (flags & kHwTxOnCtsLow) txLevels &= uint8_t(~kMsrCts);
  }
  // These are the levels at which FlushBuffers leaves the lines after ending a hold.
  uint8_t rxLevels = 0, rxLines = 0;
  if (flags & kHwRxDtr) {
    rxLines = kMcrDtr;
    rxLevels |= kMcrDtr;
    if (flags & kHwDtrLowAfterFlush) rxLevels &= uint8_t(~kMcrDtr);
  }
  if (flags & kHwRxRts) {
    rxLines |= kMcrRts;
    rxLevels |= kMcrRts;
    if (flags & kHwRtsLowAfterFlush) rxLevels &= uint8_t(~kMcrRts);
  }
  p->HwTxLevels = txLevels;
  p->HwTxMask = txMask;
  p->HwRxLevels = rxLevels;
  p->HwRxLines = rxLines;
  p->HwStopAt = stopAt;
  p->HwResumeAt = resumeAt;
}

// 0 is off, 1 on with nothing held, 2 output held, 3 input held and 4 both. Both is tested before
// the single holds, which would otherwise hide it.
uint8_t HardwareFlowState(PortRecord* p) {
  if (p->HwRxLines == 0 && p->HwTxMask == 0) return 0;
  if (p->HwRxHeld && p->TxHeld == kTxHeldByModemLines) return 4;
  if (p->TxHeld == kTxHeldByModemLines) return 2;
  if (p->HwRxHeld) return 3;
  return 1;
}

void SetSoftwareFlow(PortRecord* p, bool enable, uint16_t stopAt, uint16_t resumeAt,
                     uint8_t flags) {
  CommStatus = kCommOk;
  if (!enable) {
    p->SwFlowFlags = 0;
    return;
  }
  // The marks are used for the receive side only, so transmit-only flow control accepts any
  // values.
  if ((flags & kSwReceive) &&
      (!InRange(stopAt, kMinBufferSize, p->InSize) || !InRange(resumeAt, kMinBufferSize, stopAt))) {
    ReportError(p, kBadFlowThreshold);
    return;
  }
  p->SwFlowFlags = flags;
  p->SwStopAt = stopAt;
  p->SwResumeAt = resumeAt;
  // Flow control starts with neither side held.
  p->XoffReceived = false;
  p->XoffSent = false;
}

uint8_t SoftwareFlowState(PortRecord* p) {
  if (p->SwFlowFlags == 0) return 0;
  if (p->XoffSent && p->XoffReceived) return 4;
  if (p->XoffSent) return 3;
  if (p->XoffReceived) return 2;
  return 1;
}

void SetFlowChars(PortRecord* p, uint8_t xon, uint8_t xoff, bool resume) {
  if (resume && p->XoffReceived) {
    p->XoffReceived = false;
    if (p->OutCount > 0) StartTransmit(p);
  }
  // Equal characters are ignored without an error, because ReceiveByte tests for XOFF first and
  // would never see the XON.
  if (xon != xoff) {
    p->XonChar = xon;
    p->XoffChar = xoff;
  }
}

void GetBufferCounts(PortRecord* p, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                     uint16_t& outUsed) {
  inFree = uint16_t(p->InSize - p->InCount);
  outFree = uint16_t(p->OutSize - p->OutCount);
  inUsed = p->InCount;
  outUsed = p->OutCount;
}

void FlushBuffers(PortRecord* p, bool input, bool output) {
  if (input) {
    bool flag = pc::DisableInterrupts();
    // Moving the tail up to the head drops the content without touching the bytes; the handler
    // must not store one between this and the count.
    p->InTail = p->InHead;
    p->InCount = 0;
    pc::RestoreInterrupts(flag);
    // An emptied ring no longer needs the hold. Each line under flow control gets its configured
    // level while the other is kept as the shadow has it.
    if (p->HwRxHeld) {
      p->HwRxHeld = false;
      if (p->HwRxLines & kMcrDtr)
        SetModemControl(p, (p->HwRxLevels & kMcrDtr) != 0, (p->McrShadow & kMcrRts) != 0);
      if (p->HwRxLines & kMcrRts)
        SetModemControl(p, (p->McrShadow & kMcrDtr) != 0, (p->HwRxLevels & kMcrRts) != 0);
    }
    if (p->SwFlowFlags != 0 && p->XoffSent) {
      p->XoffSent = false;
      PutChar(p, p->XonChar);
    }
  }
  if (output) {
    bool flag = pc::DisableInterrupts();
    p->OutTail = p->OutHead;
    p->OutCount = 0;
    pc::RestoreInterrupts(flag);
  }
}

void InstallUartDriver() {
  // The operations are matched to the table's members by position, so their order here must follow
  // the declaration of PortDriver.
  PortDriverTable = PortDriver{
      OpenPortWithLine, OpenPort,         ClosePort,         SetLine,
      GetLine,          SetModemControl,  GetModemControl,   GetChar,
      PeekChar,         PutChar,          StartTransmit,     CharReady,
      TransmitReady,    SendBreak,        ActivatePort,      DeactivatePort,
      SaveUartState,    RestoreUartState, ReportError,       ReadLineStatus,
      ModemStatus,      SetHardwareFlow,  HardwareFlowState, SetSoftwareFlow,
      SoftwareFlowState, SetFlowChars,    GetBufferCounts,   FlushBuffers,
      SetPortResources};
  for (bool& used : IsrSlotUsed) used = false;
  ResetPortResources();
}

}  // namespace serial
