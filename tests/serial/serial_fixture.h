// A machine with the serial driver started on it, and a port record built by
// hand for the ring logic that needs no UART.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/machine.h"
#include "platform/pic.h"
#include "platform/uart.h"
#include "platform/pc.h"
#include "serial/port_record.h"
#include "serial/port_waits.h"
#include "serial/uart_driver.h"
#include "tests/support/machine_probe.h"

namespace serialtest {

inline pc::MachineConfig DefaultConfig() {
  pc::MachineConfig c;
  c.startTick = 1000;
  return c;
}

class SerialTest : public ::testing::Test {
 protected:
  explicit SerialTest(pc::MachineConfig config = DefaultConfig())
      : machine_(std::make_unique<pc::Machine>(config)) {
    machine_->MakeCurrent();
    probe_.WatchOn(*machine_);
    serial::InitSerialDriver();
  }
  pc::Machine& m() { return *machine_; }
  std::unique_ptr<pc::Machine> machine_;
  vtest::RecordingProbe probe_;
};

// A record with rings of the given sizes and no UART behind it (flow control
// off), enough for the operations that only touch the rings and shadows.
struct LooseRecord {
  explicit LooseRecord(uint16_t inSize = 16, uint16_t outSize = 16)
      : in(inSize), out(outSize) {
    rec.InSize = inSize;
    rec.OutSize = outSize;
    rec.InBuf = rec.InHead = rec.InTail = in.data();
    rec.InEnd = in.data() + inSize;
    rec.OutBuf = rec.OutHead = rec.OutTail = out.data();
    rec.OutEnd = out.data() + outSize;
  }
  // What the receive interrupt would have stored.
  void Receive(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
      *rec.InHead = b;
      ++rec.InCount;
      if (++rec.InHead == rec.InEnd) rec.InHead = rec.InBuf;
    }
  }
  serial::PortRecord rec;
  std::vector<uint8_t> in, out;
};

}  // namespace serialtest

namespace serialtest {

// Sits between the bus and a device and notes every write, so a test can see
// what the driver wrote to a register that reads back as something else
// (the FIFO control register reads as interrupt identification).
struct PortSpy : pc::PortDevice {
  PortSpy(pc::Machine& m, uint16_t base) : base(base), inner(pc::DeviceAt(m, base)), mapped(m.MapPorts(base, 8, this)) {}
  uint8_t Read(uint16_t port) override { return inner->Read(port); }
  void Write(uint16_t port, uint8_t value) override {
    writes.push_back({uint16_t(port - base), value});
    inner->Write(port, value);
  }
  std::vector<uint8_t> WritesTo(uint16_t offset) const {
    std::vector<uint8_t> out;
    for (const auto& [o, v] : writes)
      if (o == offset) out.push_back(v);
    return out;
  }
  uint16_t base;
  pc::PortDevice* inner;
  pc::DeviceHandle mapped;  // the spy answers until it goes
  std::vector<std::pair<uint16_t, uint8_t>> writes;
};

// The divisor latch as the UART holds it.
inline uint16_t DivisorAt(uint16_t base) {
  uint8_t lcr = pc::inp(uint16_t(base + 3));
  pc::outp(uint16_t(base + 3), uint8_t(lcr | 0x80));
  uint16_t d = uint16_t(pc::inp(base) | (pc::inp(uint16_t(base + 1)) << 8));
  pc::outp(uint16_t(base + 3), lcr);
  return d;
}

inline void SetDivisor(uint16_t base, uint16_t divisor) {
  uint8_t lcr = pc::inp(uint16_t(base + 3));
  pc::outp(uint16_t(base + 3), uint8_t(lcr | 0x80));
  pc::outp(base, uint8_t(divisor & 0xFF));
  pc::outp(uint16_t(base + 1), uint8_t(divisor >> 8));
  pc::outp(uint16_t(base + 3), lcr);
}

}  // namespace serialtest
