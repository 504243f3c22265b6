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
};

inline MachineState& StateOf(Machine& m) { return Inside::Of(m); }
inline const MachineState& StateOf(const Machine& m) { return Inside::Of(m); }
// The state of the machine the free functions of pc.h act on.
inline MachineState& CurrentState() { return Inside::Of(Current()); }

}  // namespace pc
