// The machine's state for the machine's own pieces (the files of platform/
// that model its devices, BIOS and DOS) and for the tests' probe. Nothing
// else includes this: the program reaches the machine through pc.h, and the
// host's edges through Machine's public face.
#pragma once

#include "platform/machine.h"

namespace pc {

struct Inside {
  static MachineState& Of(Machine& m) { return m; }
  static const MachineState& Of(const Machine& m) { return m; }
  static void AdvanceTo(Machine& m, uint64_t ns) { m.AdvanceTo(ns); }
  static PortDevice* DeviceAt(Machine& m, uint16_t port) { return m.DeviceAt(port); }
};

inline MachineState& StateOf(Machine& m) { return Inside::Of(m); }
inline const MachineState& StateOf(const Machine& m) { return Inside::Of(m); }
// The state of the machine the free functions of pc.h act on.
inline MachineState& CurrentState() { return Inside::Of(Current()); }
// The machine's own time step, for its devices (a read of the colour
// adapter's status port takes time) and for the tests' clock.
inline void AdvanceTo(Machine& m, uint64_t ns) { Inside::AdvanceTo(m, ns); }
// The device answering a port, for a test that wraps or replaces one.
inline PortDevice* DeviceAt(Machine& m, uint16_t port) { return Inside::DeviceAt(m, port); }

}  // namespace pc
