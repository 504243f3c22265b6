// A UART of the 8250 family on the virtual PC's I/O bus.
//
// Eight registers from its base, a transmitter and a receiver that take one
// character time per byte at the programmed divisor and format, an interrupt
// output gated by OUT2 into the PIC, and a LineEdge (the caller) on the far
// side. Chip types differ as uart.cpp's opening comment lists.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "platform/line.h"
#include "platform/pc.h"

namespace pc {

class Machine;

enum class UartType : uint8_t { U8250, U16450, U16550, U16550A };

// Register shadows, buffers and the two shift registers of one UART. What can
// be derived (data ready, transmitter empty, the interrupt identification,
// the IRQ output's level) is computed from these, never stored twice.
struct UartState {
  struct RxByte {
    uint8_t byte;
    uint8_t errors;  // parity, framing, break bits it arrived with
  };
  uint8_t ier = 0;          // interrupt enable, low four bits
  uint8_t lcr = 0x03;       // line control (8 data bits, no parity, 1 stop)
  uint8_t mcr = 0;          // modem control, low five bits
  uint8_t lsrErrors = 0;    // overrun, parity, framing, break: held until LSR is read
  uint8_t msr = 0;          // modem status: levels in the high nibble, changes in the low
  uint8_t scr = 0;          // scratch
  uint8_t fcr = 0;          // FIFO control as it stands (enable, DMA mode, trigger)
  uint16_t divisor = 12;    // 9600 baud
  uint8_t rbr = 0;          // the last byte the receive buffer gave
  std::deque<RxByte> rx;    // receive buffer, or the receive FIFO
  std::deque<uint8_t> tx;   // transmit holding register, or the transmit FIFO
  bool threPending = false;     // transmit-holding-empty interrupt latched
  bool timeoutPending = false;  // FIFO character time-out latched

  bool tsrBusy = false;     // transmitter shift register holds a byte
  uint8_t tsr = 0;
  uint64_t tsrEndNs = 0;    // when that byte has left the line
  bool tsrSpoiled = false;  // a break overlapped it: the caller never sees it
  uint64_t lastTxEndNs = 0;
  bool txOwed = false;      // the transmit interrupt stayed on since then
  uint64_t txIdleSeenNs = 0;  // the time the machine was looking at when it went idle,
  uint64_t txIdleSleeps = 0;  // and the machine's host sleeps then

  bool rxBusy = false;      // receiver shift register takes a byte from the line
  uint64_t rxArriveNs = 0;
  bool rxWaiting = false;   // a received byte waits in the line for room
  uint64_t rxWaitingNs = 0; // since when: it would have entered then
  uint64_t rxFreeNs = 0;    // when the receiver was last done with a byte
  uint64_t lastRxInNs = 0;  // last byte into the buffer (for the time-out)
  uint64_t lastRxReadNs = 0;  // last byte read by the CPU (for the time-out)

  bool irqOut = false;      // what the UART drives onto its IRQ line now
};

class Uart : public PortDevice, public TimedDevice {
 public:
  Uart(Machine& machine, uint16_t base, int irq, UartType type = UartType::U16550A);
  ~Uart() override;
  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;
  void Advance(uint64_t nowNs) override;
  uint64_t NextEventNs() override;
  void PollFds(std::vector<int>& fds) override;
  void HostQuiet(uint64_t nowNs) override {
    line_->NothingToRead(nowNs);
  }
  void BeforeHostSleep() override {
    if (TransmitterIdle()) line_->TransmitterIdle();
    line_->SendNow();  // what the line holds would only wait out the sleep
  }

  // Attaching samples the line's modem status without recording a change
  // (the cable was always there) and tells it the current DTR, RTS and format.
  // Null attaches nothing (NoLine).
  void Attach(std::unique_ptr<LineEdge> line);
  LineEdge* Line() { return line_.get(); }
  uint16_t Base() const { return base_; }
  int Irq() const { return irq_; }
  void SetType(UartType type);
  UartType Type() const { return type_; }

  // One character (start, data, parity, stop bits) at the current divisor
  // and line control, in nanoseconds.
  uint64_t CharacterTimeNs() const { return characterNs_; }
  bool IrqOut() const { return s_.irqOut; }
  // Nothing left to shift out: holding register or FIFO and shift register empty.
  bool TransmitterIdle() const { return s_.tx.empty() && !s_.tsrBusy; }
  const UartState& State() const { return s_; }

 private:
  uint64_t FormatCharacterTimeNs() const;  // worked out from the registers
  bool FifoWorking() const;
  size_t Capacity() const;
  size_t Trigger() const;
  uint8_t Identify() const;
  uint8_t LineStatus() const;
  uint8_t FifoBits() const;
  uint64_t RxStartNs();
  uint64_t TimeoutNs() const;
  uint64_t NextOwnEventNs();
  bool RunUntil(uint64_t nowNs, bool pumpHost);
  // The state already stands at nowNs: nothing to bring up to date.
  bool StandsAt(uint64_t nowNs) const;
  void Settle(uint64_t nowNs);  // Advance, when it does not
  void ProcessOwnEvent();
  void StartTransmit(uint64_t startNs);
  void TransmitDone();
  void ReceiveArrived();
  void Store(uint8_t byte, uint8_t errors, uint64_t atNs);
  void TakeWaitingByte();
  bool SampleModemLines(bool recordChanges = true);
  void ReportModemControl();
  void ReportFormat();
  void UpdateIrq();

  Machine& machine_;
  DeviceHandle onPorts_, timed_;
  uint16_t base_;
  int irq_;
  UartType type_;
  std::unique_ptr<LineEdge> line_;
  UartState s_;
  uint64_t characterNs_ = 0;  // CharacterTimeNs at the divisor and format as they stand
  uint64_t t_ = 0;      // the time the state stands at
  uint64_t runToNs_ = 0;  // the time the events running now are brought up to
  bool settledAt_ = false;  // host clock: brought to t_, the line pumped at t_,
  bool settledHeld_ = false;  // while the machine held its lines, or not
  int lastRead_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  bool reportedDtr_ = false, reportedRts_ = false, reportedControl_ = false;
  uint32_t reportedBaud_ = 0;
  uint8_t reportedLcr_ = 0xFF;
};

}  // namespace pc
