// The local screen's reading of ANSI sequences: any bytes, split anywhere.
#include <cstdint>

#include "door/output/ansi_emulator.h"
#include "fuzz/door_bench.h"
#include "platform/pc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::Bench(false);
  door::door.ansiParams.clear();
  try {
    for (size_t i = 0; i < size; ++i) door::AnsiFeed(data[i]);
  } catch (const pc::ProgramEnd&) {
    vfuzz::Bench(true);
  }
  // The cursor stays on the screen.
  if (pc::WhereX() < 1 || pc::WhereX() > 80 || pc::WhereY() < 1 || pc::WhereY() > 25) __builtin_trap();
  return 0;
}
