// The heap of a DOS program: a fixed size, blocks handed out and freed with
// their size, as Turbo-style runtimes do; a free of the wrong size is the
// program's fault and stops the test.
#include "platform/machine.h"
#include "platform/machine_inside.h"

#include <cstdlib>
#include <stdexcept>

namespace pc {

void* HeapAlloc(uint16_t size) {
  MachineState& m = CurrentState();
  if (size == 0 || m.heapUsed + size > m.config.heapBytes) return nullptr;
  void* p = std::malloc(size);
  if (!p) return nullptr;
  m.heapUsed += size;
  m.heapBlocks[p] = size;
  return p;
}

void HeapFree(void* block, uint16_t size) {
  if (!block) return;
  MachineState& m = CurrentState();
  auto it = m.heapBlocks.find(block);
  if (it == m.heapBlocks.end()) throw std::logic_error("HeapFree of a block the heap never gave");
  if (it->second != size) throw std::logic_error("HeapFree with another size than allocated");
  m.heapUsed -= size;
  m.heapBlocks.erase(it);
  std::free(block);
}

uint32_t MemAvail() {
  MachineState& m = CurrentState();
  return m.config.heapBytes - m.heapUsed;
}

}  // namespace pc
