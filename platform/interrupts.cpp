// The processor's side of interrupts: the interrupt flag, the vector table
// with the BIOS's handlers, and delivery at the boundary of a platform call.
// On the host clock the same boundary is where the host's keys and lines are
// looked at, so a busy program still sees its caller.
#include "platform/machine.h"
#include "platform/machine_inside.h"

#include "platform/pic.h"
#include "platform/pic_registers.h"

namespace pc {

namespace {

// The BIOS answers unused hardware interrupts with an end-of-interrupt so a
// stray request cannot lock the controller; every other vector just returns.
void BiosIret() {}
void BiosIrqMaster() { outp(i8259::kMasterCommand, i8259::kOcw2NonSpecificEoi); }
void BiosIrqSlave() {
  outp(i8259::kSlaveCommand, i8259::kOcw2NonSpecificEoi);
  outp(i8259::kMasterCommand, i8259::kOcw2NonSpecificEoi);
}

}  // namespace

void InstallBiosVectors(Machine& m) {
  for (int v = 0; v < 256; ++v) {
    InterruptHandler h = BiosIret;
    if (v >= 0x08 && v <= 0x0F) h = BiosIrqMaster;
    if (v >= 0x70 && v <= 0x77) h = BiosIrqSlave;
    StateOf(m).vectors[v] = StateOf(m).defaultVectors[v] = h;
  }
}

// On the host clock a busy program (one that never waits) still sees its
// keys and its lines.
void Machine::PumpHost(uint64_t now) {
  lastPumpNs_ = now;
  if (terminal) terminal->PumpKeys(*this);
  for (TimedDevice* d : timed_) d->Advance(now);
  if (terminal) terminal->Present(*this);
}

void Machine::TakeInterrupts() {
  while (interruptFlag && interruptDepth == 0 && pic && pic->Pending()) {
    uint8_t v = pic->Acknowledge();
    InterruptHandler h = vectors[v];
    interruptFlag = false;
    ++interruptDepth;
    NoteProgress();
    try {
      if (h) h();
    } catch (...) {
      --interruptDepth;
      interruptFlag = true;
      throw;
    }
    --interruptDepth;
    interruptFlag = true;  // IRET restores the flags, which had IF set
  }
}

bool DisableInterrupts() {
  Machine& m = Current();
  bool old = StateOf(m).interruptFlag;
  StateOf(m).interruptFlag = false;
  return old;
}

void RestoreInterrupts(bool previous) {
  Machine& m = Current();
  StateOf(m).interruptFlag = previous;
  if (previous) m.DeliverInterrupts();
}

void EnableInterrupts() { RestoreInterrupts(true); }
bool InterruptsEnabled() { return CurrentState().interruptFlag; }
InterruptHandler GetVector(uint8_t n) { return CurrentState().vectors[n]; }
void SetVector(uint8_t n, InterruptHandler h) { CurrentState().vectors[n] = h; }
InterruptHandler DefaultVector(uint8_t n) { return CurrentState().defaultVectors[n]; }

}  // namespace pc
