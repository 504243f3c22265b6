// The two 8259 interrupt controllers of an AT: master at 20h/21h (IRQ 0-7),
// slave at A0h/A1h (IRQ 8-15) cascaded on the master's IRQ 2.
#pragma once

#include <cstdint>

#include "platform/pc.h"

namespace pc {

class Machine;

class PicPair : public PortDevice, public InterruptController {
 public:
  explicit PicPair(Machine& machine);
  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;
  bool Pending() override;
  uint8_t Acknowledge() override;

  // A device's interrupt line (edge triggered: a rising edge requests).
  void SetIrqLine(int irq, bool level);

  // Register shadows, readable by tests.
  struct Chip {
    uint8_t imr = 0xFF;   // interrupt mask register (1 = masked)
    uint8_t irr = 0;      // interrupt request register
    uint8_t isr = 0;      // in-service register
    uint8_t lines = 0;    // current input levels, for edge detection
    uint8_t vectorBase = 0x08;
    uint8_t icwStep = 0;  // initialisation sequence position (0 = done)
    bool readIsr = false; // OCW3: next read of the command port gives ISR
  };
  Chip master, slave;
  int eoiCount = 0;  // non-specific EOIs seen on the master, for tests

 private:
  Machine& machine_;
};

}  // namespace pc
