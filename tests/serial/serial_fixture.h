// A machine with the serial driver started on it, and a port record built by
// hand for the ring logic that needs no UART.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/machine.h"
#include "platform/pc.h"
#include "serial/port_record.h"
#include "serial/port_waits.h"
#include "serial/uart_driver.h"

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
    serial::InitSerialDriver();
  }
  pc::Machine& m() { return *machine_; }
  std::unique_ptr<pc::Machine> machine_;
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
