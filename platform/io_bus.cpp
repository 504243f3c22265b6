// The I/O bus: which device answers each port, and the processor's IN and
// OUT. An unmapped port reads FFh, as a floating bus does. Every access is a
// point where a pending interrupt may be taken.
#include "platform/machine.h"

namespace pc {

void Machine::MapPorts(uint16_t first, uint16_t count, PortDevice* device) {
  for (uint16_t i = 0; i < count; ++i) ports_[uint16_t(first + i)] = device;
}

void Machine::AddTimed(TimedDevice* device) { timed_.push_back(device); }

PortDevice* Machine::DeviceAt(uint16_t port) {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second;
}

uint8_t inp(uint16_t port) {
  Machine& m = Current();
  m.DeliverInterrupts();
  PortDevice* d = m.DeviceAt(port);
  uint8_t v = d ? d->Read(port) : 0xFF;
  m.NotePoll();
  m.DeliverInterrupts();
  return v;
}

void outp(uint16_t port, uint8_t value) {
  Machine& m = Current();
  m.DeliverInterrupts();
  if (PortDevice* d = m.DeviceAt(port)) d->Write(port, value);
  m.NoteProgress();
  m.DeliverInterrupts();
}

}  // namespace pc
