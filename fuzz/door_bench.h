// A virtual PC set up as the door finds it after start-up, for the targets
// that feed the door's output: made once per process (a machine and a
// temporary tree per input would cost more than the input), with the door's
// state put back before each input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "door/session/door_state.h"
#include "platform/pc.h"
#include "tests/support/bbs_fixture.h"

namespace vfuzz {

inline testbbs::DoorBench& Bench(bool fresh) {
  static std::unique_ptr<testbbs::DoorBench> bench;
  static int uses = 0;
  // Now and then a new machine, so that a state no input can reach from a
  // fresh start does not pile up; capture stays off (its file would grow).
  if (!bench || fresh || ++uses % 512 == 0) {
    bench.reset();
    bench = std::make_unique<testbbs::DoorBench>(pc::MachineConfig{}, false);
  }
  return *bench;
}

}  // namespace vfuzz
