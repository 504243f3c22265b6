// Placeholder until the 8259 model lands: never requests an interrupt.
#include "platform/pic.h"

#include "platform/machine.h"

namespace pc {

PicPair::PicPair(Machine& machine) : machine_(machine) {
  machine.MapPorts(0x20, 2, this);
  machine.MapPorts(0xA0, 2, this);
  
}
uint8_t PicPair::Read(uint16_t) { return 0; }
void PicPair::Write(uint16_t, uint8_t) {}
bool PicPair::Pending() { return false; }
uint8_t PicPair::Acknowledge() { return 0; }
void PicPair::SetIrqLine(int, bool) {}

}  // namespace pc
