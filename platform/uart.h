// A UART of the 8250 family on the virtual PC's I/O bus.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/line.h"
#include "platform/pc.h"

namespace pc {

class Machine;

enum class UartType : uint8_t { U8250, U16450, U16550, U16550A };

class Uart : public PortDevice, public TimedDevice {
 public:
  Uart(Machine& machine, uint16_t base, int irq, UartType type = UartType::U16550A);
  ~Uart() override;
  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;
  void Advance(uint64_t nowNs) override;
  uint64_t NextEventNs() override;
  void PollFds(std::vector<int>& fds) override;

  void Attach(std::unique_ptr<LineEdge> line);
  LineEdge* Line() { return line_.get(); }
  uint16_t Base() const { return base_; }
  int Irq() const { return irq_; }
  void SetType(UartType type) { type_ = type; }

 private:
  Machine& machine_;
  uint16_t base_;
  int irq_;
  UartType type_;
  std::unique_ptr<LineEdge> line_;
};

}  // namespace pc
