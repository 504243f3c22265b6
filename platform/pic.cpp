// The 8259 pair: initialisation words, masks, end-of-interrupt commands,
// register read-back, edge (or level) triggered requests, fully nested
// priority and the cascade of the slave on the master's IRQ 2.
//
// Not modelled: priority rotation and set-priority commands (taken as plain
// EOIs or ignored), special mask mode, the poll command, buffered mode, and
// the spurious IRQ 7 a real chip gives when a request vanishes mid-cycle (here
// the request is simply withdrawn; an acknowledge with nothing pending still
// returns the chip's IRQ 7 vector).
#include "platform/pic.h"

#include <algorithm>

#include "platform/machine.h"
#include "platform/machine_inside.h"
#include "platform/pic_registers.h"

namespace pc {

namespace {

using namespace i8259;

constexpr int kBusIrq2 = 9;     // where a card's IRQ 2 lands on an AT

void Accept(PicPair::Chip& c, int irq) {
  uint8_t bit = uint8_t(1 << irq);
  if (!c.levelTriggered) c.irr = uint8_t(c.irr & ~bit);
  if (!c.autoEoi) c.isr = uint8_t(c.isr | bit);
}

// Returns whether the command was an end of interrupt.
bool EndOfInterrupt(PicPair::Chip& c, uint8_t command) {
  switch (command & kOcw2Command) {
    case kOcw2NonSpecificEoi:
    case kOcw2RotateNonSpecific:
      for (int i = 0; i < 8; ++i) {
        if (c.isr & (1 << i)) {
          c.isr = uint8_t(c.isr & ~(1 << i));
          break;
        }
      }
      return true;
    case kOcw2SpecificEoi:
    case kOcw2RotateSpecific:
      c.isr = uint8_t(c.isr & ~(1 << (command & 7)));
      return true;
    default:  // rotation and priority settings: fixed priority here
      return false;
  }
}

}  // namespace

int PicPair::Deliverable(const Chip& c) {
  uint8_t requests = uint8_t(c.irr & ~c.imr);
  if (requests == 0) return -1;
  for (int i = 0; i < 8; ++i) {
    if (c.isr & (1 << i)) return -1;  // in service: blocks itself and all below
    if (requests & (1 << i)) return i;
  }
  return -1;
}

PicPair::PicPair(Machine& machine) : machine_(machine) {
  masterPorts_ = machine.MapPorts(kMasterCommand, 2, this);
  slavePorts_ = machine.MapPorts(kSlaveCommand, 2, this);
  master.vectorBase = 0x08;
  master.imr = 0xF8;  // timer, keyboard and cascade on
  master.icw3 = 0x04;
  master.needIcw4 = true;
  slave.vectorBase = 0x70;
  slave.imr = 0xFF;
  slave.icw3 = 0x02;
  slave.needIcw4 = true;
}

inline void PicPair::Input(Chip& c, int bit, bool level) {
  uint8_t m = uint8_t(1 << bit);
  bool was = c.lines & m;
  if (level) {
    c.lines = uint8_t(c.lines | m);
    if (!was || c.levelTriggered) c.irr = uint8_t(c.irr | m);
  } else {
    c.lines = uint8_t(c.lines & ~m);
    c.irr = uint8_t(c.irr & ~m);
  }
}

// The slave's INT output is the master's IRQ 2 input.
inline void PicPair::UpdateCascade() { Input(master, kCascadeIrq, Deliverable(slave) >= 0); }

inline void PicPair::SetLine(int irq, bool level) {
  if (irq == kCascadeIrq) irq = kBusIrq2;
  if (irq < 0 || irq > 15) return;
  if (irq < 8) {
    Input(master, irq, level);
  } else {
    Input(slave, irq - 8, level);
  }
  UpdateCascade();
}

void PicPair::SetIrqLine(int irq, bool level) { SetLine(irq, level); }

// A UART's output changes twice a byte it sends: the sources on a line are
// few (the UARTs sharing it), so a plain walk finds this one.
void PicPair::DriveIrq(int irq, const void* source, bool level) {
  if (irq < 0 || irq > 15) return;
  std::vector<const void*>& d = drivers_[size_t(irq)];
  size_t i = 0;
  while (i < d.size() && d[i] != source) ++i;
  if (level && i == d.size()) d.push_back(source);
  if (!level && i < d.size()) d.erase(d.begin() + long(i));
  SetLine(irq, !d.empty());
}

uint8_t PicPair::Acknowledge() {
  int irq = Deliverable(master);
  if (irq < 0) return uint8_t(master.vectorBase | 7);
  Accept(master, irq);
  if (irq != kCascadeIrq) return uint8_t(master.vectorBase + irq);
  uint8_t vector;
  int sirq = Deliverable(slave);
  if (sirq < 0) {
    vector = uint8_t(slave.vectorBase | 7);
  } else {
    Accept(slave, sirq);
    vector = uint8_t(slave.vectorBase + sirq);
  }
  UpdateCascade();
  return vector;
}

uint8_t PicPair::Read(uint16_t port) {
  Chip& c = (port & 0x80) ? slave : master;
  if (port & 1) return c.imr;
  return c.readIsr ? c.isr : c.irr;
}

void PicPair::Write(uint16_t port, uint8_t value) {
  Chip& c = (port & 0x80) ? slave : master;
  if (!(port & 1)) {
    if (value & kIcw1) {
      // A new initialisation: masks cleared, nothing requested or in service,
      // and a line that is already high must fall and rise to request.
      c.icw = IcwState::Icw2;
      c.levelTriggered = value & kIcw1Level;
      c.single = value & kIcw1Single;
      c.needIcw4 = value & kIcw1NeedIcw4;
      if (!c.needIcw4) c.autoEoi = false;
      c.imr = 0;
      c.irr = 0;
      c.isr = 0;
      c.readIsr = false;
    } else if (value & kOcw3) {
      if (value & kOcw3ReadRegister) c.readIsr = value & kOcw3ReadIsr;
    } else {
      if (EndOfInterrupt(c, value) && StateOf(machine_).probe) StateOf(machine_).probe->EndOfInterrupt(&c == &slave, value);
    }
  } else {
    switch (c.icw) {
      case IcwState::Icw2:  // vector base
        c.vectorBase = uint8_t(value & 0xF8);
        c.icw = c.single ? (c.needIcw4 ? IcwState::Icw4 : IcwState::Ready) : IcwState::Icw3;
        break;
      case IcwState::Icw3:  // cascade wiring
        c.icw3 = value;
        c.icw = c.needIcw4 ? IcwState::Icw4 : IcwState::Ready;
        break;
      case IcwState::Icw4:  // mode
        c.autoEoi = value & kIcw4AutoEoi;
        c.icw = IcwState::Ready;
        break;
      case IcwState::Ready:  // OCW1: mask
        c.imr = value;
        break;
    }
  }
  UpdateCascade();
  machine_.NoteProgress();
}

}  // namespace pc
