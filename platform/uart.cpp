// The 8250-family UART.
//
// Chip types and their quirks:
//   8250 (8250B)   no scratch register: offset 7 reads FFh, writes vanish.
//                  No FIFO: FIFO control writes are ignored, IIR bits 6-7 read 00.
//   16450 (8250A)  scratch register works. No FIFO, as the 8250.
//   16550          takes FIFO control writes and reports an enabled FIFO in IIR
//                  bits 6-7 as 10, but its FIFO is unusable: receive and transmit
//                  still hold one byte each, as on the 16450.
//   16550A         working 16-byte receive and transmit FIFOs when enabled (IIR
//                  bits 6-7 read 11), receive trigger at 1, 4, 8 or 14 bytes,
//                  and the character time-out (IIR 0Ch) once the FIFO has held
//                  bytes below the trigger for 4 character times with neither a
//                  new byte nor a CPU read.
// All types:
//   - An overrun keeps what is already buffered on a working FIFO (the new
//     byte is lost); without a FIFO the new byte replaces the unread one.
//   - The transmit-holding-empty interrupt latches when THR (the transmit FIFO)
//     becomes empty, or when IER bit 1 is switched on while it is empty; it is
//     cleared by reading IIR while it is the cause shown, by writing THR, or by
//     switching IER bit 1 off.
//   - The IRQ output is (OUT2 and an interrupt pending).
//   - Loopback is minimal: modem inputs follow DTR, RTS, OUT1, OUT2; each
//     transmitted byte enters the receiver instead of the line; the line's
//     bytes wait; DTR and RTS read as off to the line.
//   - Line errors (parity, framing, break) are taken into LSR as the byte
//     enters the receive buffer; LSR bit 7 shows an errored byte in a working
//     FIFO. A line that dropped bytes before one (its queue was full) has
//     that byte enter with an overrun.
//
// Timing: the state is brought up to the machine's time event by event
// (transmit completions, receive arrivals, time-outs, line events) before
// every register access and at the machine's idle points. When a byte
// starts on the line, in either direction, is the line's to say (line.h):
// on the host clock it absorbs the lateness with which the program looks at
// the UART.
#include "platform/uart.h"

#include <algorithm>

#include "platform/machine.h"
#include "platform/machine_inside.h"
#include "platform/pic.h"
#include "platform/uart_registers.h"

namespace pc {

namespace {

using namespace uart8250;

constexpr uint8_t kFcrKept = kFcrEnable | kFcrDmaMode | kFcrTriggerMask;  // what FCR holds on to
constexpr uint64_t kNever = UINT64_MAX;

}  // namespace

Uart::Uart(Machine& machine, uint16_t base, int irq, UartType type)
    : machine_(machine), base_(base), irq_(irq), type_(type) {
  onPorts_ = machine.MapPorts(base, 8, this);
  timed_ = machine.AddTimed(this);
  t_ = StateOf(machine).nowNs;
  characterNs_ = FormatCharacterTimeNs();
  s_.rxFreeNs = s_.lastTxEndNs = t_;
  line_ = NoLine();
}

Uart::~Uart() = default;

void Uart::SetType(UartType type) {
  type_ = type;
  if (type_ == UartType::U8250 || type_ == UartType::U16450) s_.fcr = 0;
  UpdateIrq();
}

// ------------------------------------------------------------------ derived state

uint64_t Uart::FormatCharacterTimeNs() const {
  uint64_t dataBits = 5 + (s_.lcr & kLcrWordLength);
  uint64_t halfBits = 2 * (1 + dataBits + ((s_.lcr & kLcrParity) ? 1 : 0));
  if (s_.lcr & kLcrTwoStop) {
    halfBits += dataBits == 5 ? 3 : 4;
  } else {
    halfBits += 2;
  }
  uint64_t divisor = s_.divisor ? s_.divisor : 65536;
  uint64_t den = 2 * kCrystalHz;
  return (halfBits * divisor * 16 * 1000000000ULL + den / 2) / den;
}

inline bool Uart::FifoWorking() const { return type_ == UartType::U16550A && (s_.fcr & kFcrEnable); }

inline size_t Uart::Capacity() const { return FifoWorking() ? kFifoBytes : 1; }

size_t Uart::Trigger() const {
  static const size_t kLevels[4] = {1, 4, 8, 14};
  return kLevels[s_.fcr >> 6];
}

uint8_t Uart::FifoBits() const {
  if (!(s_.fcr & kFcrEnable)) return 0;
  if (type_ == UartType::U16550A) return kIirFifoWorking;
  if (type_ == UartType::U16550) return kIirFifoBroken;
  return 0;
}

// The interrupt cause shown in IIR, highest priority first.
inline uint8_t Uart::Identify() const {
  if ((s_.ier & kIerLineStatus) && (s_.lsrErrors & kLsrErrors)) return kIirLineStatus;
  if (s_.ier & kIerRxData) {
    if (FifoWorking()) {
      if (s_.rx.size() >= Trigger()) return kIirRxData;
      if (s_.timeoutPending) return kIirTimeout;
    } else if (!s_.rx.empty()) {
      return kIirRxData;
    }
  }
  if ((s_.ier & kIerTxEmpty) && s_.threPending) return kIirTxEmpty;
  if ((s_.ier & kIerModemStatus) && (s_.msr & kMsrDeltas)) return kIirModemStatus;
  return kIirNone;
}

uint8_t Uart::LineStatus() const {
  uint8_t v = s_.lsrErrors;
  if (!s_.rx.empty()) v |= kLsrDataReady;
  if (s_.tx.empty()) v |= kLsrThre;
  if (s_.tx.empty() && !s_.tsrBusy) v |= kLsrTemt;
  if (FifoWorking()) {
    for (const auto& b : s_.rx) {
      if (b.errors) {
        v |= kLsrFifoError;
        break;
      }
    }
  }
  return v;
}

// The one place the interrupt output changes.
inline void Uart::UpdateIrq() {
  bool out = (s_.mcr & kMcrOut2) && Identify() != kIirNone;
  if (out == s_.irqOut) return;
  s_.irqOut = out;
  if (StateOf(machine_).pic) StateOf(machine_).pic->DriveIrq(irq_, this, out);
}

// ------------------------------------------------------------------ the line

bool Uart::SampleModemLines(bool recordChanges) {
  bool cts = false, dsr = false, ri = false, dcd = false;
  if (s_.mcr & kMcrLoop) {
    cts = s_.mcr & kMcrRts;
    dsr = s_.mcr & kMcrDtr;
    ri = s_.mcr & kMcrOut1;
    dcd = s_.mcr & kMcrOut2;
  } else {
    cts = line_->Cts();
    dsr = line_->Dsr();
    ri = line_->Ri();
    dcd = line_->Dcd();
  }
  uint8_t levels = uint8_t((cts ? kMsrCts : 0) | (dsr ? kMsrDsr : 0) | (ri ? kMsrRi : 0) |
                           (dcd ? kMsrDcd : 0));
  uint8_t old = s_.msr & 0xF0;
  if (levels == old) return false;
  uint8_t deltas = 0;
  if (recordChanges) {
    uint8_t changed = levels ^ old;
    if (changed & kMsrCts) deltas |= kMsrDeltaCts;
    if (changed & kMsrDsr) deltas |= kMsrDeltaDsr;
    if ((old & kMsrRi) && !(levels & kMsrRi)) deltas |= kMsrTrailingRi;
    if (changed & kMsrDcd) deltas |= kMsrDeltaDcd;
  }
  s_.msr = uint8_t(levels | (s_.msr & kMsrDeltas) | deltas);
  return true;
}

void Uart::ReportModemControl() {
  bool loop = s_.mcr & kMcrLoop;
  bool dtr = !loop && (s_.mcr & kMcrDtr);
  bool rts = !loop && (s_.mcr & kMcrRts);
  if (reportedControl_ && dtr == reportedDtr_ && rts == reportedRts_) return;
  reportedControl_ = true;
  reportedDtr_ = dtr;
  reportedRts_ = rts;
  line_->SetModemControl(dtr, rts);
}

// The line hears of a format only once the divisor latch is closed again, so
// it never sees the half-written divisor of a speed change.
void Uart::ReportFormat() {
  if (s_.lcr & kLcrDlab) return;
  uint32_t baud = uint32_t(kBaudAtDivisor1 / (s_.divisor ? s_.divisor : 65536));
  uint8_t format = s_.lcr & kLcrFormat;
  if (baud == reportedBaud_ && format == reportedLcr_) return;
  reportedBaud_ = baud;
  reportedLcr_ = format;
  line_->SetLineFormat(baud, format);
}

void Uart::Attach(std::unique_ptr<LineEdge> line) {
  Advance(machine_.Now());
  settledAt_ = false;  // the new line is pumped at the next access
  line_ = line ? std::move(line) : NoLine();
  s_.rxBusy = s_.rxWaiting = false;
  s_.rxFreeNs = t_;
  line_->AttachedAt(t_);
  reportedControl_ = false;
  reportedBaud_ = 0;
  reportedLcr_ = 0xFF;
  SampleModemLines(false);
  ReportModemControl();
  ReportFormat();
  UpdateIrq();
}

void Uart::PollFds(std::vector<int>& fds) {
  if (line_->PollFd() >= 0) fds.push_back(line_->PollFd());
}

// ------------------------------------------------------------------ transmitter

// Moves the next byte of THR / the transmit FIFO into the idle shift register.
void Uart::StartTransmit(uint64_t startNs) {
  if (s_.tsrBusy || s_.tx.empty()) return;
  s_.tsr = s_.tx.front();
  s_.tx.pop_front();
  s_.tsrBusy = true;
  s_.tsrSpoiled = s_.lcr & kLcrBreak;
  s_.tsrEndNs = std::max(startNs, s_.lastTxEndNs) + CharacterTimeNs();
  if (s_.tx.empty() && (s_.ier & kIerTxEmpty)) s_.threPending = true;
}

void Uart::TransmitDone() {
  uint64_t end = s_.tsrEndNs;
  uint8_t byte = s_.tsr;
  bool spoiled = s_.tsrSpoiled;
  s_.tsrBusy = false;
  s_.lastTxEndNs = end;
  s_.txOwed = s_.ier & kIerTxEmpty;
  s_.txIdleSeenNs = std::max(runToNs_, end);
  s_.txIdleSleeps = machine_.HostSleeps();
  if (s_.mcr & kMcrLoop) {
    Store(byte, spoiled ? uint8_t(kLsrBreak | kLsrFraming) : 0, end);
  } else if (!spoiled) {
    line_->Transmit(byte, end);
  }
  StartTransmit(end);
}

// ------------------------------------------------------------------ receiver

// When the receiver can begin on the line's next byte, or kNever.
inline uint64_t Uart::RxStartNs() {
  if (s_.rxBusy || s_.rxWaiting || (s_.mcr & kMcrLoop)) return kNever;
  if (line_->NextByte() < 0) return kNever;
  return std::max(s_.rxFreeNs, line_->NextByteStartNs());
}

inline uint64_t Uart::TimeoutNs() const {
  if (!FifoWorking() || s_.rx.empty() || s_.timeoutPending) return kNever;
  return std::max(s_.lastRxInNs, s_.lastRxReadNs) + 4 * CharacterTimeNs();
}

void Uart::Store(uint8_t byte, uint8_t errors, uint64_t atNs) {
  // An overrun the line tells of came before this byte (bytes it had no
  // room for were lost): the chip's overrun to the program, not an error
  // of this byte's own.
  if (errors & kLsrOverrun) s_.lsrErrors |= kLsrOverrun;
  errors &= kLsrParity | kLsrFraming | kLsrBreak;
  if (s_.rx.size() < Capacity()) {
    s_.rx.push_back({byte, errors});
  } else {
    s_.lsrErrors |= kLsrOverrun;
    if (!FifoWorking()) s_.rx.back() = {byte, errors};
  }
  s_.lsrErrors |= errors & (kLsrParity | kLsrFraming | kLsrBreak);
  s_.lastRxInNs = atNs;
  s_.timeoutPending = false;
}

void Uart::ReceiveArrived() {
  uint64_t at = s_.rxArriveNs;
  s_.rxBusy = false;
  s_.rxFreeNs = at;
  if (s_.mcr & kMcrLoop) return;
  int byte = line_->NextByte();
  if (byte < 0) return;  // the caller went away mid-byte
  if (s_.rx.size() >= Capacity() && line_->Holds()) {
    s_.rxWaiting = true;  // a real connection keeps it until there is room
    s_.rxWaitingNs = at;
    return;
  }
  uint8_t errors = line_->NextByteErrors();
  line_->TakeByte();
  Store(uint8_t(byte), errors, at);
}

// Room appeared in the receive buffer: a byte that waited in the line enters.
void Uart::TakeWaitingByte() {
  if (!s_.rxWaiting || s_.rx.size() >= Capacity()) return;
  s_.rxWaiting = false;
  uint64_t at = line_->WaitingByteEntersNs(t_, s_.rxWaitingNs);
  s_.rxFreeNs = at;
  int byte = line_->NextByte();
  if (byte < 0) return;
  uint8_t errors = line_->NextByteErrors();
  line_->TakeByte();
  Store(uint8_t(byte), errors, at);
}

// ------------------------------------------------------------------ time

inline uint64_t Uart::NextOwnEventNs() {
  uint64_t next = TimeoutNs();
  if (s_.tsrBusy) next = std::min(next, s_.tsrEndNs);
  next = std::min(next, s_.rxBusy ? s_.rxArriveNs : RxStartNs());
  return next;
}

void Uart::ProcessOwnEvent() {
  uint64_t tx = s_.tsrBusy ? s_.tsrEndNs : kNever;
  uint64_t rx = s_.rxBusy ? s_.rxArriveNs : kNever;
  uint64_t start = s_.rxBusy ? kNever : RxStartNs();
  uint64_t timeout = TimeoutNs();
  uint64_t first = std::min({tx, rx, start, timeout});
  if (first == tx) {
    TransmitDone();
  } else if (first == rx) {
    ReceiveArrived();
  } else if (first == start) {
    s_.rxBusy = true;
    s_.rxArriveNs = start + CharacterTimeNs();
  } else {
    s_.timeoutPending = true;
  }
}

// Runs every event due by nowNs in time order: the UART's own and the
// line's scripted ones; then lets a host line move its bytes.
bool Uart::RunUntil(uint64_t now, bool pumpHost) {
  bool changed = false;
  bool pumped = !pumpHost;
  runToNs_ = std::max(now, t_);
  for (int guard = 0; guard < 1000000; ++guard) {
    uint64_t lineAt = line_->ScheduledEventNs();
    uint64_t ownAt = NextOwnEventNs();
    uint64_t at = std::min(lineAt, ownAt);
    if (at > now) {
      if (pumped) break;
      pumped = true;
      if (!line_->PumpFor(std::max(t_, now))) break;
      t_ = std::max(t_, now);
      changed |= SampleModemLines();
      UpdateIrq();
      continue;
    }
    t_ = std::max(t_, at);
    if (lineAt <= ownAt) {
      line_->Pump(line_->EventPumpNs(t_, now));
      changed |= SampleModemLines();
    } else {
      ProcessOwnEvent();
      changed = true;
    }
    UpdateIrq();
  }
  return changed;
}

// On the host clock the machine's time moves only when it reads the host's
// (Machine::Now): between two reads the driver's many register accesses find
// the state standing at the time already, every event due by then run
// (each access that changes the state runs what it made due), and the line
// pumped. They have nothing to bring up to date.
inline bool Uart::StandsAt(uint64_t nowNs) const {
  return settledAt_ && nowNs == t_ && settledHeld_ == machine_.HostHeld();
}

void Uart::Advance(uint64_t nowNs) {
  if (!StandsAt(nowNs)) Settle(nowNs);
}

void Uart::Settle(uint64_t nowNs) {
  line_->StateAt(t_);
  bool changed = RunUntil(std::max(nowNs, t_), true);
  t_ = std::max(nowNs, t_);
  line_->StateAt(t_);
  UpdateIrq();
  settledAt_ = !StateOf(machine_).config.virtualTime;
  settledHeld_ = machine_.HostHeld();
  if (changed) machine_.NoteProgress();
}

uint64_t Uart::NextEventNs() {
  uint64_t next = line_->ScheduledEventNs();
  next = std::min(next, TimeoutNs());
  if (s_.tsrBusy && !s_.tx.empty() && (s_.ier & kIerTxEmpty)) {
    uint64_t emptyNs = s_.tsrEndNs + (s_.tx.size() - 1) * CharacterTimeNs();
    next = std::min(next, line_->TransmitterLookNs(s_.tsrEndNs, emptyNs));
  } else if (s_.tsrBusy) {
    next = std::min(next, s_.tsrEndNs);
  }
  if (s_.rxBusy) {
    next = std::min(next, s_.rxArriveNs);
  } else {
    uint64_t start = RxStartNs();
    if (start != kNever) next = std::min(next, start + CharacterTimeNs());
  }
  return next;
}

// ------------------------------------------------------------------ registers

uint8_t Uart::Read(uint16_t port) {
  uint64_t now = machine_.Now();
  if (!StandsAt(now)) Settle(now);
  int offset = (port - base_) & 7;
  bool changed = false;
  bool madeRoom = false;  // in the receive buffer
  uint8_t v = 0;
  if ((s_.lcr & kLcrDlab) && offset <= kDlm) {
    v = offset == kDll ? uint8_t(s_.divisor & 0xFF) : uint8_t(s_.divisor >> 8);
  } else {
    switch (offset) {
      case kRbr:
        if (!s_.rx.empty()) {
          s_.rbr = s_.rx.front().byte;
          s_.rx.pop_front();
          s_.lastRxReadNs = t_;
          s_.timeoutPending = false;
          TakeWaitingByte();
          changed = madeRoom = true;
        }
        v = s_.rbr;
        break;
      case kIer:
        v = s_.ier;
        break;
      case kIir: {
        uint8_t id = Identify();
        if (id == kIirTxEmpty) {
          s_.threPending = false;
          changed = true;
        }
        v = uint8_t(id | FifoBits());
        break;
      }
      case kLcr:
        v = s_.lcr;
        break;
      case kMcr:
        v = s_.mcr;
        break;
      case kLsr:
        v = LineStatus();
        if (s_.lsrErrors) {
          s_.lsrErrors = 0;
          changed = true;
        }
        break;
      case kMsr:
        v = s_.msr;
        if (s_.msr & kMsrDeltas) {
          s_.msr &= uint8_t(~kMsrDeltas);
          changed = true;
        }
        break;
      case kScr:
        v = type_ == UartType::U8250 ? 0xFF : s_.scr;
        break;
    }
  }
  // A read that changed nothing leaves the interrupt output as it stood;
  // one that only cleared a latched cause (IIR, LSR, MSR) moves no event.
  if (changed) {
    if (madeRoom) RunUntil(t_, false);  // a byte waiting in the line may start now
    UpdateIrq();
  }
  // A read that finds what it found before is a poll; anything else is news.
  if (changed || v != lastRead_[offset]) machine_.NoteProgress();
  lastRead_[offset] = v;
  return v;
}

void Uart::Write(uint16_t port, uint8_t value) {
  uint64_t now = machine_.Now();
  if (!StandsAt(now)) Settle(now);
  int offset = (port - base_) & 7;
  if ((s_.lcr & kLcrDlab) && offset <= kDlm) {
    if (offset == kDll) {
      s_.divisor = uint16_t((s_.divisor & 0xFF00) | value);
    } else {
      s_.divisor = uint16_t((s_.divisor & 0x00FF) | (value << 8));
    }
    characterNs_ = FormatCharacterTimeNs();
  } else {
    switch (offset) {
      case kThr: {
        if (s_.tx.size() < (FifoWorking() ? kFifoBytes : 1)) {
          s_.tx.push_back(value);
        } else if (!FifoWorking()) {
          s_.tx.back() = value;  // overwrites the byte not yet sent
        }
        s_.threPending = false;
        StartTransmit(s_.tsrBusy ? t_
                                 : line_->TransmitStartNs(t_, s_.lastTxEndNs, s_.txOwed,
                                                          s_.txIdleSleeps == machine_.HostSleeps()
                                                              ? s_.txIdleSeenNs
                                                              : UINT64_MAX));
        break;
      }
      case kIer: {
        uint8_t old = s_.ier;
        s_.ier = value & kIerAll;
        if ((s_.ier & kIerTxEmpty) && !(old & kIerTxEmpty) && s_.tx.empty()) s_.threPending = true;
        if (!(s_.ier & kIerTxEmpty)) s_.threPending = s_.txOwed = false;
        break;
      }
      case kFcr: {
        if (type_ != UartType::U16550 && type_ != UartType::U16550A) break;
        bool wasOn = s_.fcr & kFcrEnable;
        bool on = value & kFcrEnable;
        bool txHad = !s_.tx.empty();
        if (on != wasOn || (on && (value & kFcrClearRx))) {
          s_.rx.clear();
          s_.timeoutPending = false;
        }
        if (on != wasOn || (on && (value & kFcrClearTx))) s_.tx.clear();
        s_.fcr = on ? uint8_t(value & kFcrKept) : 0;
        if (txHad && s_.tx.empty() && (s_.ier & kIerTxEmpty)) s_.threPending = true;
        TakeWaitingByte();
        break;
      }
      case kLcr: {
        uint8_t old = s_.lcr;
        s_.lcr = value;
        characterNs_ = FormatCharacterTimeNs();
        if ((value & kLcrBreak) && !(old & kLcrBreak)) {
          if (s_.tsrBusy) s_.tsrSpoiled = true;
          if (!(s_.mcr & kMcrLoop)) line_->SendBreak();
        }
        ReportFormat();
        break;
      }
      case kMcr:
        s_.mcr = value & kMcrAll;
        ReportModemControl();
        SampleModemLines();
        break;
      case kScr:
        if (type_ != UartType::U8250) s_.scr = value;
        break;
      default:  // LSR and MSR writes are factory test: ignored
        break;
    }
  }
  // The enables (written twice or three times a byte by an interrupt-driven
  // driver) and the scratch register move no event; anything else may have
  // made one due at once (a byte started in the past may already be done).
  bool movesNoEvent = !(s_.lcr & kLcrDlab) && (offset == kIer || offset == kScr);
  if (!movesNoEvent) RunUntil(t_, false);
  UpdateIrq();
  machine_.NoteProgress();
}

}  // namespace pc
