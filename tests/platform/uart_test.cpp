// The UART model as a driver sees it through inp/outp on a virtual-time
// machine, with a scripted caller on COM1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/pc.h"
#include "platform/pic.h"
#include "platform/uart.h"
#include "tests/support/scripted_line.h"

namespace {

constexpr uint16_t kBase = 0x3F8;
enum Reg { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.MakeCurrent();
    line = &vtest::ScriptedLine::Attach(m, 0);
  }
  pc::Uart& uart() { return *m.uarts[0]; }
  uint8_t In(int reg) { return pc::inp(uint16_t(kBase + reg)); }
  void Out(int reg, uint8_t v) { pc::outp(uint16_t(kBase + reg), v); }
  void SetDivisor(uint16_t divisor, uint8_t lcr) {
    Out(LCR, 0x80);
    Out(DLL, uint8_t(divisor & 0xFF));
    Out(DLM, uint8_t(divisor >> 8));
    Out(LCR, lcr);
  }
  // Polls a register (as a program would) until the bits are set; false
  // after a bounded number of reads.
  bool PollFor(int reg, uint8_t bits, int limit = 1000000) {
    for (int i = 0; i < limit; ++i)
      if ((In(reg) & bits) == bits) return true;
    return false;
  }
  uint64_t CharNs() { return uart().CharacterTimeNs(); }
  void AdvanceNs(uint64_t ns) { m.AdvanceTo(m.Now() + ns); }
  // Reads every waiting byte.
  std::string Drain() {
    std::string got;
    while (In(LSR) & 0x01) got.push_back(char(In(RBR)));
    return got;
  }

  pc::Machine m{pc::MachineConfig{}};
  vtest::ScriptedLine* line = nullptr;
};

TEST_F(UartTest, TransmitsAtTheLineSpeedWhileTheProgramPollsLsr) {
  SetDivisor(48, 0x03);  // 2400 8N1
  EXPECT_EQ(line->lastBaud(), 2400u);
  EXPECT_EQ(line->lastLcr(), 0x03);
  uint64_t c = CharNs();
  EXPECT_EQ(c, 4166667u);
  uint64_t t0 = m.Now();
  for (char ch : std::string("ABCD")) {
    ASSERT_TRUE(PollFor(LSR, 0x20));
    Out(THR, uint8_t(ch));
  }
  ASSERT_TRUE(PollFor(LSR, 0x40));
  EXPECT_EQ(line->Received(), "ABCD");
  ASSERT_EQ(line->ReceivedTimes().size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(line->ReceivedTimes()[i], t0 + (i + 1) * c) << i;
}

}  // namespace
