// What the BIOS ROM tells about the machine: the model byte at F000:FFFE and
// the configuration table of INT 15h AH=C0h.
#include "platform/machine.h"
#include "platform/machine_inside.h"

namespace pc {

uint8_t MachineModelByte() { return CurrentState().config.modelByte; }

bool SystemConfiguration(std::vector<uint8_t>& table) {
  const auto& t = CurrentState().config.sysConfigTable;
  if (t.empty()) return false;
  table = t;
  return true;
}

}  // namespace pc
