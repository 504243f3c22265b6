// The heap of a DOS program: a fixed size, blocks handed out and freed with
// their size, as Turbo-style runtimes do; a free of the wrong size is the
// program's fault and stops the test.
#include "platform/machine.h"

#include <cstdlib>
#include <stdexcept>

namespace pc {

void* HeapAlloc(uint16_t size) {
  Machine& m = Current();
  if (size == 0 || m.heapUsed + size > m.config.heapBytes) return nullptr;
  void* p = std::malloc(size);
  if (!p) return nullptr;
  m.heapUsed += size;
  m.heapBlocks[p] = size;
  return p;
}

void HeapFree(void* block, uint16_t size) {
  if (!block) return;
  Machine& m = Current();
  auto it = m.heapBlocks.find(block);
  if (it == m.heapBlocks.end()) throw std::logic_error("HeapFree of a block the heap never gave");
  if (it->second != size) throw std::logic_error("HeapFree with another size than allocated");
  m.heapUsed -= size;
  m.heapBlocks.erase(it);
  std::free(block);
}

uint32_t MemAvail() {
  Machine& m = Current();
  return m.config.heapBytes - m.heapUsed;
}

}  // namespace pc
