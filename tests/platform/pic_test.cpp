// The 8259 pair through its ports and the device lines, with the
// processor's part (Pending, Acknowledge) taken by hand unless a test lets
// the machine deliver.
#include <gtest/gtest.h>

#include <vector>

#include "platform/machine.h"
#include "platform/pc.h"
#include "platform/pic.h"
#include "tests/support/machine_probe.h"

namespace {

class PicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.MakeCurrent();
    vtest::StateOf(m).interruptFlag = false;  // the tests play the processor
  }
  pc::PicPair& pic() { return *vtest::StateOf(m).pic; }
  void Unmask(int irq) {
    uint16_t port = irq < 8 ? 0x21 : 0xA1;
    pc::outp(port, uint8_t(pc::inp(port) & ~(1 << (irq & 7))));
  }
  void Eoi(uint16_t commandPort = 0x20) { pc::outp(commandPort, 0x20); }
  uint8_t Isr(uint16_t commandPort = 0x20) {
    pc::outp(commandPort, 0x0B);
    uint8_t v = pc::inp(commandPort);
    pc::outp(commandPort, 0x0A);
    return v;
  }
  uint8_t Irr(uint16_t commandPort = 0x20) { return pc::inp(commandPort); }

  pc::Machine m{pc::MachineConfig{}};
  vtest::RecordingProbe probe{m};
};

TEST_F(PicTest, BootsAsTheBiosLeavesIt) {
  EXPECT_EQ(pc::inp(0x21), 0xF8);  // timer, keyboard, cascade open
  EXPECT_EQ(pc::inp(0xA1), 0xFF);
  pic().SetIrqLine(4, true);
  EXPECT_EQ(Irr(), 0x10);
  EXPECT_FALSE(pic().Pending());  // masked
  Unmask(4);
  ASSERT_TRUE(pic().Pending());
  EXPECT_EQ(pic().Acknowledge(), 0x0C);
  EXPECT_EQ(Irr(), 0x00);
  EXPECT_EQ(Isr(), 0x10);
  Eoi();
  EXPECT_EQ(Isr(), 0x00);
  EXPECT_EQ(probe.masterNonSpecificEois, 1);
  EXPECT_EQ(pic().Acknowledge(), 0x0F);  // nothing pending: the spurious IRQ 7 vector
}

TEST_F(PicTest, EdgeTriggeredRequests) {
  Unmask(3);
  pic().SetIrqLine(3, true);
  EXPECT_EQ(pic().Acknowledge(), 0x0B);
  Eoi();
  pic().SetIrqLine(3, true);  // held high: no second request
  EXPECT_FALSE(pic().Pending());
  pic().SetIrqLine(3, false);
  pic().SetIrqLine(3, true);  // a new rising edge
  EXPECT_TRUE(pic().Pending());
  pic().SetIrqLine(3, false);  // falls before it was taken: withdrawn
  EXPECT_FALSE(pic().Pending());
}

TEST_F(PicTest, PriorityAndInServiceBlocking) {
  pc::outp(0x21, 0xE0);  // IRQ 0-4 open
  struct Step {
    int raise;       // IRQ to raise first, -1 none
    int eoi;         // 0 none, 0x20 non-specific, 0x60+n specific
    int expect;      // vector acknowledged next, -1 when nothing is pending
  };
  pic().SetIrqLine(4, true);
  const Step steps[] = {
      {3, 0, 0x0B},      // 3 beats 4
      {-1, 0, -1},       // 4 waits while 3 is in service
      {1, 0, 0x09},      // 1 is above 3: it nests
      {-1, 0x20, -1},    // EOI ends 1 (the highest in service); 3 still blocks 4
      {-1, 0x63, 0x0C},  // specific EOI of 3 lets 4 in
  };
  for (const Step& s : steps) {
    if (s.raise >= 0) pic().SetIrqLine(s.raise, true);
    if (s.eoi) pc::outp(0x20, uint8_t(s.eoi));
    if (s.expect < 0) {
      EXPECT_FALSE(pic().Pending()) << s.raise << " " << s.eoi;
    } else {
      ASSERT_TRUE(pic().Pending()) << s.raise << " " << s.eoi;
      EXPECT_EQ(pic().Acknowledge(), s.expect);
    }
  }
  EXPECT_EQ(Isr(), 0x10);
  pc::outp(0x20, 0x64);
  EXPECT_EQ(Isr(), 0x00);
  EXPECT_EQ(probe.masterNonSpecificEois, 1);  // non-specific ones only
  EXPECT_EQ(probe.masterEois, 3);
}

TEST_F(PicTest, SlaveCascadesOnIrq2) {
  Unmask(10);
  Unmask(11);
  pic().SetIrqLine(10, true);
  EXPECT_EQ(Irr(0xA0), 0x04);
  EXPECT_EQ(Irr(), 0x04);  // the slave's output is the master's IRQ 2
  EXPECT_EQ(pic().Acknowledge(), 0x72);
  EXPECT_EQ(Isr(), 0x04);
  EXPECT_EQ(Isr(0xA0), 0x04);
  pic().SetIrqLine(11, true);
  EXPECT_FALSE(pic().Pending());
  Eoi(0xA0);                     // the slave would present 11...
  EXPECT_FALSE(pic().Pending()); // ...but the master still serves IRQ 2
  Eoi();
  ASSERT_TRUE(pic().Pending());
  EXPECT_EQ(pic().Acknowledge(), 0x73);
  Eoi(0xA0);
  Eoi();
  pc::outp(0x21, pc::inp(0x21) | 0x04);  // masking the cascade hides the slave
  pic().SetIrqLine(11, false);
  pic().SetIrqLine(11, true);
  EXPECT_FALSE(pic().Pending());
  Unmask(2);
  EXPECT_TRUE(pic().Pending());
  EXPECT_EQ(pic().Acknowledge(), 0x73);
}

TEST_F(PicTest, BusIrq2LandsOnIrq9) {
  Unmask(9);
  pic().SetIrqLine(2, true);
  EXPECT_EQ(pic().Acknowledge(), 0x71);
}

TEST_F(PicTest, InitialisationWords) {
  // Master at 50h, cascade on 2, 8086 mode.
  for (uint8_t v : {0x11, 0x50, 0x04, 0x01}) pc::outp(v == 0x11 ? 0x20 : 0x21, v);
  EXPECT_EQ(pc::inp(0x21), 0x00);  // ICW1 cleared the mask
  pic().SetIrqLine(5, true);
  EXPECT_EQ(pic().Acknowledge(), 0x55);
  EXPECT_EQ(Isr(), 0x20);
  // Automatic EOI: acknowledging leaves nothing in service.
  for (uint8_t v : {0x11, 0x08, 0x04, 0x03}) pc::outp(v == 0x11 ? 0x20 : 0x21, v);
  pic().SetIrqLine(5, false);
  pic().SetIrqLine(5, true);
  EXPECT_EQ(pic().Acknowledge(), 0x0D);
  EXPECT_EQ(Isr(), 0x00);
  // Level triggered: a line held high keeps requesting after each EOI.
  for (uint8_t v : {0x19, 0x08, 0x04, 0x01}) pc::outp(v == 0x19 ? 0x20 : 0x21, v);
  pic().SetIrqLine(6, true);
  EXPECT_EQ(pic().Acknowledge(), 0x0E);
  EXPECT_FALSE(pic().Pending());
  Eoi();
  ASSERT_TRUE(pic().Pending());
  EXPECT_EQ(pic().Acknowledge(), 0x0E);
}

std::vector<bool>* g_flagInHandler = nullptr;
void CountingHandler() {
  g_flagInHandler->push_back(pc::InterruptsEnabled());
  pc::outp(0x20, 0x20);
}

TEST_F(PicTest, TheMachineDeliversAtPlatformCallsWithInterruptsOn) {
  std::vector<bool> runs;
  g_flagInHandler = &runs;
  pc::SetVector(0x0B, CountingHandler);
  Unmask(3);
  pic().SetIrqLine(3, true);
  pc::ReadTickCount();
  EXPECT_TRUE(runs.empty());  // interrupts off: waits
  pc::RestoreInterrupts(true);
  EXPECT_EQ(runs, std::vector<bool>{false});  // ran once, with IF clear
  EXPECT_TRUE(pc::InterruptsEnabled());
  EXPECT_EQ(Isr(), 0x00);
  // An IRQ left on its BIOS handler still gets its EOI.
  Unmask(4);
  pic().SetIrqLine(4, true);
  pc::ReadTickCount();
  EXPECT_EQ(probe.masterNonSpecificEois, 2);
  EXPECT_EQ(Isr(), 0x00);
}

}  // namespace
