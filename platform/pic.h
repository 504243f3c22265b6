// The two 8259 interrupt controllers of an AT: master at 20h/21h (IRQ 0-7),
// slave at A0h/A1h (IRQ 8-15) cascaded on the master's IRQ 2.
//
// The pair boots as a PC BIOS leaves it: master vectors 08h-0Fh, slave
// 70h-77h, edge triggered, fully nested priority (IRQ 0 highest, the slave's
// eight in the master's IRQ 2 slot), IRQ 0, 1 and 2 unmasked and everything
// else masked. Our machine never raises IRQ 0 or 1 (the tick count comes from
// the clock and the keyboard is a buffer), so only the devices a program
// unmasks can interrupt it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/pc.h"

namespace pc {

class Machine;

class PicPair final : public PortDevice, public InterruptController {
 public:
  explicit PicPair(Machine& machine);
  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;
  // Asked at every platform call: the common answer (no unmasked request)
  // without a call.
  bool Pending() override { return uint8_t(master.irr & ~master.imr) != 0 && Deliverable(master) >= 0; }
  uint8_t Acknowledge() override;

  // A device's interrupt line (edge triggered: a rising edge requests, and a
  // request whose line falls again before it is acknowledged is withdrawn).
  // IRQ 2 of the bus is wired to the slave's IRQ 9, as on an AT.
  void SetIrqLine(int irq, bool level);
  // The same for a device that shares its IRQ with others (two UARTs on
  // IRQ 4): the line is high while any of its sources drives it high.
  void DriveIrq(int irq, const void* source, bool level);

  // The initialisation sequence: ICW1 on the command port, then the data
  // port takes ICW2, ICW3 (unless single) and ICW4 (if ICW1 asked for it);
  // once Ready, the data port is the mask (OCW1).
  enum class IcwState : uint8_t { Ready, Icw2, Icw3, Icw4 };

  // Register shadows, readable by tests.
  struct Chip {
    uint8_t imr = 0xFF;   // interrupt mask register (1 = masked)
    uint8_t irr = 0;      // interrupt request register
    uint8_t isr = 0;      // in-service register
    uint8_t lines = 0;    // current input levels, for edge detection
    uint8_t vectorBase = 0x08;
    IcwState icw = IcwState::Ready;  // where the initialisation sequence stands
    bool readIsr = false; // OCW3: next read of the command port gives ISR
    bool levelTriggered = false;  // ICW1 LTIM
    bool single = false;          // ICW1 SNGL: no ICW3
    bool needIcw4 = false;        // ICW1 IC4
    bool autoEoi = false;         // ICW4 AEOI: acknowledging does not set ISR
    uint8_t icw3 = 0;             // cascade wiring as programmed
  };
  Chip master, slave;

  // The IRQ a chip would present now: the highest-priority unmasked request
  // above everything in service, or -1.
  static int Deliverable(const Chip& c);

 private:
  void Input(Chip& chip, int bit, bool level);
  void SetLine(int irq, bool level);  // SetIrqLine
  void UpdateCascade();
  Machine& machine_;
  DeviceHandle masterPorts_, slavePorts_;
  std::array<std::vector<const void*>, 16> drivers_;
};

}  // namespace pc
