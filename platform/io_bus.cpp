// The I/O bus: which device answers each port, and the processor's IN and
// OUT. An unmapped port reads FFh, as a floating bus does. Every access is a
// point where a pending interrupt may be taken.
#include "platform/machine.h"

#include <algorithm>

namespace pc {

DeviceHandle::DeviceHandle(Machine* machine, std::function<void()> takeOff)
    : machine_(machine), takeOff_(std::move(takeOff)) {
  // The machine keeps this object's address, so its destructor can disarm a handle that outlives
  // it; a move must therefore update the entry.
  machine_->handles_.push_back(this);
}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    if (other.machine_) {
      machine_ = other.machine_;
      takeOff_ = std::move(other.takeOff_);
      // The new address takes over the old list slot without running the take-off, so the device
      // stays listed throughout the move.
      std::replace(machine_->handles_.begin(), machine_->handles_.end(), &other, this);
      other.machine_ = nullptr;
      other.takeOff_ = nullptr;
    }
  }
  return *this;
}

void DeviceHandle::Reset() {
  if (!machine_) return;
  std::vector<DeviceHandle*>& handles = machine_->handles_;
  handles.erase(std::find(handles.begin(), handles.end(), this));
  machine_ = nullptr;
  // Both members are cleared before the call, so a Reset made during the take-off returns at once.
  std::function<void()> takeOff = std::move(takeOff_);
  takeOff_ = nullptr;
  takeOff();
}

DeviceHandle Machine::MapPorts(uint16_t first, uint16_t count, PortDevice* device) {
  for (uint16_t i = 0; i < count; ++i) ports_[uint16_t(first + i)].push_back(device);
  portCache_.fill({});
  return DeviceHandle(this, [this, first, count, device] {
    portCache_.fill({});
    for (uint16_t i = 0; i < count; ++i) {
      auto it = ports_.find(uint16_t(first + i));
      if (it == ports_.end()) continue;
      std::vector<PortDevice*>& answers = it->second;
      answers.erase(std::find(answers.begin(), answers.end(), device));
      if (answers.empty()) ports_.erase(it);
    }
  });
}

DeviceHandle Machine::AddTimed(TimedDevice* device) {
  timed_.push_back(device);
  return DeviceHandle(this, [this, device] { timed_.erase(std::find(timed_.begin(), timed_.end(), device)); });
}

// A driver's accesses go to a few ports over and over (a UART's status,
// data and interrupt registers, the interrupt controller's command port):
// they are answered from a small cache in front of the map.
PortDevice* Machine::DeviceAt(uint16_t port) {
  CachedPort& c = portCache_[port % portCache_.size()];
  if (c.known && c.port == port) return c.device;
  auto it = ports_.find(port);
  c = {true, port, it == ports_.end() ? nullptr : it->second.back()};
  return c.device;
}

uint8_t inp(uint16_t port) {
  Machine& m = Current();
  m.DeliverInterrupts();
  // Looked up after the delivery, since a handler run there may have changed the mapping.
  PortDevice* d = m.DeviceAt(port);
  uint8_t v = d ? d->Read(port) : 0xFF;
  m.NotePoll();
  // The value is already latched in v, so a handler run here cannot change what the caller gets.
  m.DeliverInterrupts();
  return v;
}

void outp(uint16_t port, uint8_t value) {
  Machine& m = Current();
  m.DeliverInterrupts();
  if (PortDevice* d = m.DeviceAt(port)) d->Write(port, value);
  // A write restarts the idle count that reads build up through NotePoll, even when no device
  // answers the port.
  m.NoteProgress();
  m.DeliverInterrupts();
}

}  // namespace pc
