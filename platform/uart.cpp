// Placeholder until the UART model lands: a UART that is not there.
#include "platform/uart.h"

#include "platform/machine.h"

namespace pc {

Uart::Uart(Machine& machine, uint16_t base, int irq, UartType type)
    : machine_(machine), base_(base), irq_(irq), type_(type) {
  machine.MapPorts(base, 8, this);
  machine.AddTimed(this);
}
Uart::~Uart() = default;
uint8_t Uart::Read(uint16_t) { return 0xFF; }
void Uart::Write(uint16_t, uint8_t) {}
void Uart::Advance(uint64_t) {}
uint64_t Uart::NextEventNs() { return UINT64_MAX; }
void Uart::PollFds(std::vector<int>&) {}
void Uart::Attach(std::unique_ptr<LineEdge> line) { line_ = std::move(line); }

}  // namespace pc
