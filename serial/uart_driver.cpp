// Opening and closing a UART port: the record and its buffers, the interrupt
// controller and vector, the line format and speed, the modem-control lines
// and the break.
#include <new>

#include "serial/uart_driver.h"

namespace serial {

namespace {

// Turns a port number into a live, interrupt-driven UART and takes it down again. An open checks
// the sizes, allocates the record and its two rings, probes the chip, saves its state and claims a
// table entry and interrupt slot before interrupts are let through; a close undoes this. The
// remaining operations set or read the line format, speed and modem lines of an open record.
// McrShadow keeps the modem-control bits so that one line can change without losing the others.
// Results are left in the global CommStatus, so a caller has to read it before the next operation
// resets it.
uint16_t Reg(const PortRecord* p, uint16_t offset) { return uint16_t(p->Base + offset); }

// Already shifted to their place in the line control register, so SetLine can OR an entry in
// directly. GetLine decodes the same bits back to an index.
constexpr uint8_t kParityBits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};  // None Odd Even Mark Space

// The mask port and bit of a port's IRQ line.
struct IrqLine {
  uint16_t maskPort;
  uint8_t bit;
  bool second;
};
// IRQs 0 to 7 sit on the first controller, the rest on the second, counted from 0 again. IRQ 4
// gives bit 0x10 on the master; IRQ 10 gives bit 0x04 on the slave.
IrqLine LineOf(uint8_t irq) {
  if (irq < 8) return {i8259::kMasterData, uint8_t(1u << irq), false};
  return {i8259::kSlaveData, uint8_t(1u << (irq - 8)), true};
}

// Each of these reads clears one interrupt cause in the chip: line errors, modem changes, a
// received byte and transmit-empty. The values are thrown away on purpose.
void DiscardPending(PortRecord* p) {
  pc::inp(Reg(p, kLsr));
  pc::inp(Reg(p, kMsr));
  pc::inp(Reg(p, kRbr));
  pc::inp(Reg(p, kIir));
}

// Gives back whatever an open took; the pointers end nil.
void FreePortBlocks(PortRecord*& rec) {
  if (!rec) return;
  // Pointers and sizes are copied out first, because the record that holds them is destroyed and
  // freed below and FreeBlock needs the size of each block.
  void* in = rec->InBuf;
  void* out = rec->OutBuf;
  uint16_t inSize = rec->InSize, outSize = rec->OutSize;
  FreeBlock(out, outSize);
  FreeBlock(in, inSize);
  rec->~PortRecord();
  void* block = rec;
  FreeBlock(block, uint16_t(sizeof(PortRecord)));
  rec = nullptr;
}

}  // namespace

void OpenPort(PortRecord*& port, uint8_t portNumber, uint16_t inSize, uint16_t outSize) {
  CommStatus = kCommOk;
  // The caller's pointer stays null on every failure path; it is set only at the very end, once
  // the port is running.
  port = nullptr;
  if (!InRange(inSize, kMinBufferSize, kMaxBufferSize) ||
      !InRange(outSize, kMinBufferSize, kMaxBufferSize)) {
    CommStatus = kBadBufferSize;
    return;
  }
  // There are eight port numbers; any other has no UART behind it.
  if (portNumber >= kPortNumbers) {
    CommStatus = kNoUart;
    return;
  }

  void* block = nullptr;
  void* in = nullptr;
  void* out = nullptr;
  if (!AllocBlock(block, uint16_t(sizeof(PortRecord))) || !AllocBlock(in, inSize) ||
      !AllocBlock(out, outSize)) {
    // The allocations stop at the first failure, so the pointers after it are still null here.
    FreeBlock(out, outSize);
    FreeBlock(in, inSize);
    FreeBlock(block, uint16_t(sizeof(PortRecord)));
    CommStatus = kNoMemory;
    return;
  }
  PortRecord* rec = new (block) PortRecord();
  rec->InBuf = static_cast<uint8_t*>(in);
  rec->InSize = inSize;
  rec->OutBuf = static_cast<uint8_t*>(out);
  rec->OutSize = outSize;

  // This has to come before the table reads below, since it may change where COM3 and COM4 are
  // placed.
  SelectCom34Resources(portNumber);
  rec->Base = PortBaseTable[portNumber];
  rec->Vector = PortVectorTable[portNumber];
  rec->PortNumber = portNumber;

  if (!UartProbe(rec->Base) || !UartIerTest(rec->Base)) {
    FreePortBlocks(rec);
    CommStatus = kNoUart;
    return;
  }
  // The state is saved before anything here reprograms the chip, so that ClosePort can put back
  // what was found.
  SaveUart(rec->Base, rec->SaveArea);

  // Index 0 is unused in both tables and stands for nothing free. An interrupt entry point finds
  // its port by its own number, so slot and entry must agree; they do because both searches take
  // the lowest free index and both are given back together.
  int entry = 0, slot = 0;
  for (int e = 1; e <= kOpenPortEntries && !entry; ++e)
    if (!OpenPortTable[e]) entry = e;
  for (int s = 1; s <= kIsrSlots && !slot; ++s)
    if (!IsrSlotUsed[s]) slot = s;
  if (!entry || !slot) {
    FreePortBlocks(rec);
    CommStatus = kNoFreePort;
    return;
  }
  IsrSlotUsed[slot] = true;
  rec->IsrSlot = uint8_t(slot);
  rec->TableIndex = uint8_t(entry);
  OpenPortTable[entry] = rec;

  rec->Options = kOpenOptions;
  rec->XonChar = 0x11;
  rec->XoffChar = 0x13;
  rec->Buffered = true;
  // Idle with the transmit interrupt off is the state in which the first PutChar starts sending by
  // itself.
  rec->TxIdle = true;
  rec->TxIntOn = false;
  rec->InCount = rec->OutCount = rec->Overflows = 0;
  rec->SwFlowFlags = 0;
  rec->XoffReceived = rec->XoffSent = false;
  rec->HwTxMask = rec->HwRxLines = 0;
  rec->HwRxHeld = false;
  rec->TxHeld = kTxNotHeld;
  rec->StripErrorClass = false;
  rec->CloseProc = ClosePort;
  rec->ErrorHook = DefaultErrorHook;
  rec->ErrorHookData = nullptr;
  rec->AbortFunc = NeverAbort;
  // Head and tail start at the same place. The same happens when a ring is full, so the counts,
  // not the pointers, tell empty from full.
  rec->InHead = rec->InTail = rec->InBuf;
  rec->InEnd = rec->InBuf + inSize;
  rec->OutHead = rec->OutTail = rec->OutBuf;
  rec->OutEnd = rec->OutBuf + outSize;

  rec->NoScratch = DetectUartType(rec->Base, false) == kUart8250B;
  GetLine(rec, rec->Baud, rec->Parity, rec->DataBits, rec->StopBits, true);
  rec->LcrShadow = 0;
  bool dtr = false, rts = false;
  // Called for its side effect: it loads McrShadow from the chip, which DeactivatePort then writes
  // back without OUT2. The two flags are not used.
  GetModemControl(rec, dtr, rts);
  rec->Irq = PortIrqTable[portNumber];
  // Quiets the UART and masks its IRQ first; Irq must be set by now because the mask bit comes
  // from it. The handler goes in only after the record is filled and listed, as an interrupt may
  // arrive at once.
  DeactivatePort(rec, false);
  ActivatePort(rec, true);
  port = rec;
}

void OpenPortWithLine(PortRecord*& port, uint8_t portNumber, int32_t baud, uint8_t parity,
                      uint8_t dataBits, uint8_t stopBits, uint16_t inSize, uint16_t outSize,
                      uint16_t options) {
  OpenPort(port, portNumber, inSize, outSize);
  if (CommStatus != kCommOk) return;
  SetLine(port, baud, parity, dataBits, stopBits);
  if (CommStatus != kCommOk) {
    // The teardown must not hide why the line settings were refused, so the status is kept across
    // it.
    uint16_t status = CommStatus;
    DeactivatePort(port, true);
    OpenPortTable[port->TableIndex] = nullptr;
    IsrSlotUsed[port->IsrSlot] = false;
    FreePortBlocks(port);
    CommStatus = status;
    return;
  }
  // The caller's options replace the defaults, but the second-controller bit that ActivatePort
  // worked out must survive, or the handler would not acknowledge that controller. Options 0x0040
  // on such a port become 0x1040.
  port->Options = uint16_t(options | (port->Options & kOptSecondPic));
  bool raise = (port->Options & kOptRaiseLines) != 0;
  SetModemControl(port, raise, raise);
  CommStatus = kCommOk;
}

void ClosePort(PortRecord*& port) {
  CommStatus = kCommOk;
  if (!port) return;
  // Read now because the record is gone by the time the table entry is cleared.
  uint8_t entry = port->TableIndex;
  DeactivatePort(port, false);
  if (port->Options & kOptRestoreUart) {
    RestoreUart(port->Base, port->SaveArea);
  } else {
    PutBackVector(port->Vector, port->SaveArea.OldVector);
    port->McrShadow = uint8_t(port->McrShadow & ~kMcrOut2);
    pc::outp(Reg(port, kMcr), port->McrShadow);
  }
  // Comes after the restore, so with both options set the lines end low whatever the saved state
  // held.
  if (port->Options & kOptDropLinesAtClose) pc::outp(Reg(port, kMcr), 0);
  DiscardPending(port);
  IsrSlotUsed[port->IsrSlot] = false;
  // port may be the table entry itself (CloseAllPorts); FreePortBlocks sets it nil.
  FreePortBlocks(port);
  OpenPortTable[entry] = nullptr;
}

void ActivatePort(PortRecord* p, bool installVector) {
  bool flag = pc::DisableInterrupts();
  // Enables go off and then on without transmit-empty, which TransmitNext turns on when there is a
  // byte to send. The reads after it clear causes left from before.
  pc::outp(Reg(p, kIer), 0);
  pc::outp(Reg(p, kIer), kIerNoTx);
  p->LsrShadow = pc::inp(Reg(p, kLsr));
  p->MsrShadow = pc::inp(Reg(p, kMsr));
  pc::inp(Reg(p, kRbr));
  pc::inp(Reg(p, kIir));
  p->Irq = PortIrqTable[p->PortNumber];
  IrqLine line = LineOf(p->Irq);
  if (line.second) p->Options = uint16_t(p->Options | kOptSecondPic);
  else p->Options = uint16_t(p->Options & ~kOptSecondPic);
  if (installVector) pc::SetVector(p->Vector, IsrEntryPoints[p->IsrSlot]);
  // A clear bit in the controller's mask lets the IRQ through. A line on the second controller
  // also needs the cascade input of the first one open.
  pc::outp(line.maskPort, uint8_t(pc::inp(line.maskPort) & ~line.bit));
  if (line.second) pc::outp(i8259::kMasterData, uint8_t(pc::inp(i8259::kMasterData) & ~i8259::kCascadeBit));
  // On a PC, OUT2 gates the UART's interrupt line to the bus, so it goes on last, when the vector
  // and masks are ready.
  p->McrShadow = uint8_t(pc::inp(Reg(p, kMcr)) | kMcrOut2);
  pc::outp(Reg(p, kMcr), p->McrShadow);
  p->TxIdle = true;
  p->TxIntOn = false;
  pc::RestoreInterrupts(flag);
}

void DeactivatePort(PortRecord* p, bool restoreVector) {
  bool flag = pc::DisableInterrupts();
  p->McrShadow = uint8_t(p->McrShadow & ~kMcrOut2);
  pc::outp(Reg(p, kMcr), p->McrShadow);
  pc::outp(Reg(p, kIer), 0);
  DiscardPending(p);
  IrqLine line = LineOf(p->Irq);
  // The cascade line carries the second controller; it stays open.
  if (!(line.maskPort == i8259::kMasterData && p->Irq == 2))
    pc::outp(line.maskPort, uint8_t(pc::inp(line.maskPort) | line.bit));
  if (restoreVector && p->SaveArea.OldVector) pc::SetVector(p->Vector, p->SaveArea.OldVector);
  pc::RestoreInterrupts(flag);
}

void SetLine(PortRecord* p, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  CommStatus = kCommOk;
  // A speed of 0 keeps the present one and changes the format alone. A speed out of range is
  // reported before any register is touched.
  if (baud != 0) {
    if (baud < 110 || baud > kBaudAtDivisor1) {
      ReportError(p, kBadBaud);
      return;
    }
    // The division drops the remainder, so the true speed can differ a little from the one asked
    // for; Baud keeps the one asked for.
    uint16_t divisor = uint16_t(kBaudAtDivisor1 / baud);
    // While the divisor latch is switched in, the data and interrupt-enable addresses reach the
    // divisor instead, so the handler must not run until the latch is off again.
    bool flag = pc::DisableInterrupts();
    pc::outp(Reg(p, kLcr), kLcrDlab);
    pc::outp(Reg(p, kDll), uint8_t(divisor & 0xFF));
    pc::outp(Reg(p, kDlm), uint8_t(divisor >> 8));
    pc::outp(Reg(p, kLcr), p->LcrShadow);
    pc::RestoreInterrupts(flag);
    p->Baud = baud;
  }
  // Codes outside the tables fall back to the commonest format: no parity,
  // eight data bits, one stop bit.
  if (parity > 4) parity = 0;
  if (dataBits < 5 || dataBits > 8) dataBits = 8;
  if (stopBits != 2) stopBits = 1;
  // Seven data bits with even parity and one stop bit give 0x18 | 2 | 0 = 0x1A; eight without
  // parity give 0x03.
  p->LcrShadow = uint8_t(kParityBits[parity] | (dataBits - 5) | (stopBits == 2 ? kLcrTwoStop : 0));
  pc::outp(Reg(p, kLcr), p->LcrShadow);
  p->Parity = parity;
  p->DataBits = dataBits;
  p->StopBits = stopBits;
  if (baud != 0) {
    p->LsrShadow = pc::inp(Reg(p, kLsr));
    p->MsrShadow = pc::inp(Reg(p, kMsr));
    pc::inp(Reg(p, kRbr));
    pc::inp(Reg(p, kIir));
  }
}

// Without fromHardware the answer comes from the record. With it, the chip is decoded and the
// record is brought into line as well.
void GetLine(PortRecord* p, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
             bool fromHardware) {
  CommStatus = kCommOk;
  if (!fromHardware) {
    baud = p->Baud;
    parity = p->Parity;
    dataBits = p->DataBits;
    stopBits = p->StopBits;
    return;
  }
  bool flag = pc::DisableInterrupts();
  // Switching the divisor latch in while a byte shifts out would garble it.
  for (int reads = 0; reads < 30000; ++reads)
    if (pc::inp(Reg(p, kLsr)) & kLsrTemt) break;
  uint8_t lcr = pc::inp(Reg(p, kLcr));
  pc::outp(Reg(p, kLcr), kLcrDlab);
  uint8_t low = pc::inp(Reg(p, kDll));
  uint8_t high = pc::inp(Reg(p, kDlm));
  pc::outp(Reg(p, kLcr), lcr);
  pc::RestoreInterrupts(flag);
  uint16_t divisor = uint16_t(low | (high << 8));
  // A divisor of 0 would divide by zero, so it is read as the top speed.
  int32_t b = divisor ? kBaudAtDivisor1 / divisor : kBaudAtDivisor1;
  uint8_t d = uint8_t((lcr & 3) + 5);
  uint8_t s = (lcr & kLcrTwoStop) ? 2 : 1;
  uint8_t par = 0;
  // The lowest of these three bits enables parity, so the even values all mean none. A register of
  // 0x1A gives 3 here, which is even parity.
  switch ((lcr >> 3) & 7) {
    case 1: par = 1; break;
    case 3: par = 2; break;
    case 5: par = 3; break;
    case 7: par = 4; break;
    default: par = 0; break;
  }
  p->Baud = b;
  p->Parity = par;
  p->DataBits = d;
  p->StopBits = s;
  baud = b;
  parity = par;
  dataBits = d;
  stopBits = s;
}

void SetModemControl(PortRecord* p, bool dtr, bool rts) {
  CommStatus = kCommOk;
  // OUT2 is put in every time; without it a change of DTR or RTS would cut off the port's
  // interrupts.
  p->McrShadow = uint8_t(kMcrOut2 | (dtr ? kMcrDtr : 0) | (rts ? kMcrRts : 0));
  pc::outp(Reg(p, kMcr), p->McrShadow);
}

void GetModemControl(PortRecord* p, bool& dtr, bool& rts) {
  CommStatus = kCommOk;
  uint8_t mcr = pc::inp(Reg(p, kMcr));
  dtr = (mcr & kMcrDtr) != 0;
  rts = (mcr & kMcrRts) != 0;
  p->McrShadow = mcr;
}

// The length of the break is timed by the UART itself: a zero byte is sent, the break bit is set
// once that byte has left the holding register, and it is cleared when the shifter is empty. The
// waits have no limit and run with interrupts disabled.
void SendBreak(PortRecord* p) {
  CommStatus = kCommOk;
  uint8_t lcr = pc::inp(Reg(p, kLcr));
  bool flag = pc::DisableInterrupts();
  while (!(pc::inp(Reg(p, kLsr)) & kLsrThre)) {
  }
  pc::outp(Reg(p, kThr), 0x00);
  while (!(pc::inp(Reg(p, kLsr)) & kLsrThre)) {
  }
  pc::outp(Reg(p, kLcr), uint8_t(lcr | kLcrBreak));
  while (!(pc::inp(Reg(p, kLsr)) & kLsrTemt)) {
  }
  pc::outp(Reg(p, kLcr), lcr);
  pc::RestoreInterrupts(flag);
}

void ClearPortOptions(PortRecord* p, uint16_t mask) {
  // The second-controller bit is taken out of the mask, as it describes the hardware and is no
  // caller's choice. Mask 0x1010 on options 0x1077 leaves 0x1067.
  p->Options = uint16_t(p->Options & ~(mask & ~kOptSecondPic));
}

void SetDtr(PortRecord* p, bool on) {
  // The other line is passed on as the shadow has it, because the operation sets both at once.
  PortDriverTable.SetModemControl(p, on, (p->McrShadow & kMcrRts) != 0);
}

void SetRts(PortRecord* p, bool on) {
  PortDriverTable.SetModemControl(p, (p->McrShadow & kMcrDtr) != 0, on);
}

}  // namespace serial
