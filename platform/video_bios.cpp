// Placeholder until the video BIOS lands.
#include "platform/machine.h"

namespace pc {
uint8_t* TextMemory(uint16_t segment) {
  Machine& m = Current();
  return segment == 0xB000 ? m.monoMemory.data() : m.colourMemory.data();
}
uint8_t VideoMode() { return Current().video.mode; }
void VideoBios(VideoRegs&) {}
void Beep() { ++Current().video.beeps; }
}  // namespace pc
