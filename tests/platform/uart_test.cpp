// The UART model as a driver sees it through inp/outp on a virtual-time
// machine, with a scripted caller on COM1.
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "edges/host_clock.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "platform/pic.h"
#include "platform/uart.h"
#include "tests/support/scripted_line.h"
#include "tests/support/machine_probe.h"
#include "tests/support/world_script.h"

namespace {

constexpr uint16_t kBase = 0x3F8;
enum Reg { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.MakeCurrent();
    line = &vtest::ScriptedLine::Attach(m, 0);
  }
  pc::Uart& uart() { return *vtest::StateOf(m).uarts[0]; }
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
  template <class F>
  bool PollUntil(F done, int limit = 1000000) {
    for (int i = 0; i < limit; ++i)
      if (done()) return true;
    return false;
  }
  uint64_t CharNs() { return uart().CharacterTimeNs(); }
  void AdvanceNs(uint64_t ns) { vtest::AdvanceTo(m, m.Now() + ns); }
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

TEST_F(UartTest, CharacterTimeFollowsDivisorAndFormat) {
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    uint64_t ns;
  };
  const Case cases[] = {
      {48, 0x03, 4166667},     // 2400 8N1: 10 bits
      {12, 0x03, 1041667},     // 9600 8N1
      {1, 0x03, 86806},        // 115200 8N1
      {48, 0x02, 3750000},     // 7N1: 9 bits
      {3, 0x1F, 312500},       // 38400 8E2: 12 bits
      {48, 0x04, 3125000},     // 5 data bits with "2" stop bits: 1.5, so 7.5 bits
      {0, 0x03, 5688888889},   // divisor 0 counts as 65536
  };
  for (const Case& c : cases) {
    SetDivisor(c.divisor, c.lcr);
    EXPECT_EQ(CharNs(), c.ns) << c.divisor << " " << int(c.lcr);
  }
}

TEST_F(UartTest, DivisorLatchSharesOffsetsZeroAndOne) {
  Out(IER, 0x05);
  Out(LCR, 0x80);
  Out(DLL, 0x34);
  Out(DLM, 0x12);
  EXPECT_EQ(line->lastBaud(), 9600u);  // the line hears nothing while the latch is open
  EXPECT_EQ(In(DLL), 0x34);
  EXPECT_EQ(In(DLM), 0x12);
  Out(LCR, 0x1B);
  EXPECT_EQ(In(IER), 0x05);
  EXPECT_EQ(In(LCR), 0x1B);
  EXPECT_EQ(line->lastBaud(), 115200u / 0x1234);
  EXPECT_EQ(line->lastLcr(), 0x1B);
  Out(IER, 0xFF);
  EXPECT_EQ(In(IER), 0x0F);  // reserved bits read as zero
}

// Every cause at once, then cleared one by one in priority order.
TEST_F(UartTest, InterruptIdentificationByPriorityAndItsClearingReads) {
  uart().SetType(pc::UartType::U16450);
  line->Flood("xy");  // the second byte overruns the first
  AdvanceNs(3 * CharNs());
  line->SetCarrier(false);
  Out(IER, 0x0F);  // switching on the transmit interrupt with THR empty latches it
  struct Step {
    uint8_t iir;     // what IIR shows
    int clearReg;    // the read that clears it
    int clearValue;  // what that read gives (-1: don't care)
  };
  const Step steps[] = {
      {0x06, LSR, 0x63},  // overrun + data ready + THRE + TEMT
      {0x04, RBR, 'y'},
      {0x02, IIR, 0x02},  // transmit empty: cleared by the IIR read that shows it
      {0x00, MSR, 0x38},  // DCD dropped: change bit and CTS, DSR still up
      {0x01, IIR, 0x01},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(In(IIR), s.iir);
    if (s.clearReg != IIR) {
      uint8_t v = In(s.clearReg);
      if (s.clearValue >= 0) {
        EXPECT_EQ(v, s.clearValue) << "register " << s.clearReg;
      }
    }
  }
}

TEST_F(UartTest, TransmitEmptyInterruptRules) {
  SetDivisor(48, 0x03);
  Out(IER, 0x02);
  EXPECT_EQ(In(IIR), 0x02);  // switched on with THR empty
  EXPECT_EQ(In(IIR), 0x01);  // reading it as the cause cleared it
  Out(IER, 0x02);
  EXPECT_EQ(In(IIR), 0x01);  // already on: no new interrupt
  Out(IER, 0x00);
  Out(IER, 0x02);
  EXPECT_EQ(In(IIR), 0x02);  // off and on again: a new one
  Out(THR, 'a');             // goes straight to the shift register...
  EXPECT_EQ(In(IIR), 0x02);  // ...so THR is empty again at once
  Out(THR, 'b');             // waits in THR: writing cleared the interrupt
  EXPECT_EQ(In(IIR), 0x01);
  EXPECT_EQ(In(LSR) & 0x60, 0x00);
  AdvanceNs(CharNs());  // 'a' left, 'b' moved on: THR empty again
  EXPECT_EQ(In(LSR) & 0x60, 0x20);
  EXPECT_EQ(In(IIR), 0x02);
  Out(IER, 0x00);
  AdvanceNs(CharNs());  // THR empties with the interrupt off: nothing latched
  EXPECT_EQ(In(LSR) & 0x60, 0x60);
  Out(IER, 0x01);
  EXPECT_EQ(In(IIR), 0x01);
  EXPECT_EQ(line->Received(), "ab");
}

TEST_F(UartTest, LineStatusErrorsClearWhenRead) {
  struct Case {
    const char* name;
    void (*cause)(vtest::ScriptedLine&);
    uint8_t bits;
  };
  const Case cases[] = {
      {"overrun", [](vtest::ScriptedLine& l) { l.Flood("12"); }, 0x02},
      {"bytes the line dropped before this one", [](vtest::ScriptedLine& l) { l.SendWithErrors('o', 0x02); }, 0x02},
      {"parity", [](vtest::ScriptedLine& l) { l.SendWithErrors('p', 0x04); }, 0x04},
      {"framing", [](vtest::ScriptedLine& l) { l.SendWithErrors('f', 0x08); }, 0x08},
      {"break", [](vtest::ScriptedLine& l) { l.SendBreakSignal(); }, 0x18},
  };
  uart().SetType(pc::UartType::U16450);
  Out(IER, 0x04);
  for (const Case& c : cases) {
    c.cause(*line);
    AdvanceNs(3 * CharNs());
    EXPECT_EQ(In(IIR), 0x06) << c.name;
    EXPECT_EQ(In(LSR) & 0x1E, c.bits) << c.name;
    EXPECT_EQ(In(LSR) & 0x1E, 0) << c.name;
    EXPECT_EQ(In(IIR), 0x01) << c.name;
    Drain();
  }
}

TEST_F(UartTest, ModemStatusChangesHeldUntilRead) {
  struct Case {
    const char* name;
    void (*change)(vtest::ScriptedLine&);
    uint8_t first, second;
  };
  const Case cases[] = {
      {"carrier drops", [](vtest::ScriptedLine& l) { l.SetCarrier(false); }, 0x38, 0x30},
      {"carrier back", [](vtest::ScriptedLine& l) { l.SetCarrier(true); }, 0xB8, 0xB0},
      {"CTS drops", [](vtest::ScriptedLine& l) { l.SetCts(false); }, 0xA1, 0xA0},
      {"CTS back", [](vtest::ScriptedLine& l) { l.SetCts(true); }, 0xB1, 0xB0},
      {"DSR drops", [](vtest::ScriptedLine& l) { l.SetDsr(false); }, 0x92, 0x90},
      {"DSR back", [](vtest::ScriptedLine& l) { l.SetDsr(true); }, 0xB2, 0xB0},
      {"ring starts", [](vtest::ScriptedLine& l) { l.SetRi(true); }, 0xF0, 0xF0},
      {"ring ends", [](vtest::ScriptedLine& l) { l.SetRi(false); }, 0xB4, 0xB0},
  };
  EXPECT_EQ(In(MSR), 0xB0);  // attached at boot: levels, no changes
  Out(IER, 0x08);
  for (const Case& c : cases) {
    c.change(*line);
    EXPECT_EQ(In(IIR), (c.first & 0x0F) ? 0x00 : 0x01) << c.name;
    EXPECT_EQ(In(MSR), c.first) << c.name;
    EXPECT_EQ(In(MSR), c.second) << c.name;
    EXPECT_EQ(In(IIR), 0x01) << c.name;
  }
}

TEST_F(UartTest, ScheduledCarrierDropIsSeenByAPollingProgram) {
  uint64_t t0 = m.Now();
  line->DropCarrierAt(2.0);
  ASSERT_TRUE(PollFor(MSR, 0x08));
  EXPECT_EQ(m.Now() - t0, 2000000000u);
  EXPECT_FALSE(In(MSR) & 0x80);
}

TEST_F(UartTest, Out2GatesTheInterruptLine) {
  Out(IER, 0x02);  // transmit empty pending
  EXPECT_FALSE(uart().IrqOut());
  EXPECT_FALSE(vtest::StateOf(m).pic->master.irr & 0x10);
  Out(MCR, 0x08);
  EXPECT_TRUE(uart().IrqOut());
  EXPECT_TRUE(vtest::StateOf(m).pic->master.irr & 0x10);
  Out(MCR, 0x00);
  EXPECT_FALSE(uart().IrqOut());
  EXPECT_FALSE(vtest::StateOf(m).pic->master.irr & 0x10);  // withdrawn before it was taken
  Out(MCR, 0x08);
  EXPECT_EQ(In(IIR), 0x02);  // the read clears the cause, the line falls
  EXPECT_FALSE(uart().IrqOut());
}

TEST_F(UartTest, TwoUartsShareAnIrqLine) {
  const uint16_t com3 = 0x3E8;  // also IRQ 4
  pc::outp(com3 + MCR, 0x08);
  pc::outp(com3 + IER, 0x02);
  Out(MCR, 0x08);
  Out(IER, 0x02);
  EXPECT_TRUE(vtest::StateOf(m).pic->master.lines & 0x10);
  EXPECT_EQ(In(IIR), 0x02);  // COM1 lets go; COM3 still drives the line
  EXPECT_TRUE(vtest::StateOf(m).pic->master.lines & 0x10);
  EXPECT_EQ(pc::inp(com3 + IIR), 0x02);
  EXPECT_FALSE(vtest::StateOf(m).pic->master.lines & 0x10);
}

TEST_F(UartTest, ModemControlAndBreakReachTheLine) {
  SetDivisor(48, 0x03);
  Out(MCR, 0x0B);
  EXPECT_TRUE(line->dtr());
  EXPECT_TRUE(line->rts());
  Out(MCR, 0x09);
  EXPECT_TRUE(line->dtr());
  EXPECT_FALSE(line->rts());
  // A break as a driver sends one: a zero byte shifted out under the break.
  uint8_t lcr = In(LCR);
  ASSERT_TRUE(PollFor(LSR, 0x20));
  Out(THR, 0x00);
  ASSERT_TRUE(PollFor(LSR, 0x20));
  Out(LCR, lcr | 0x40);
  Out(LCR, lcr | 0x40);  // held: still one break
  ASSERT_TRUE(PollFor(LSR, 0x40));
  Out(LCR, lcr);
  EXPECT_EQ(line->breaks(), 1);
  EXPECT_EQ(line->Received(), "");
  Out(THR, 'x');
  ASSERT_TRUE(PollFor(LSR, 0x40));
  EXPECT_EQ(line->Received(), "x");
}

TEST_F(UartTest, LoopbackTurnsOutputsIntoInputs) {
  Out(MCR, 0x0B);
  ASSERT_TRUE(line->dtr());
  Out(MCR, 0x1F);
  EXPECT_FALSE(line->dtr());  // the line sees the outputs off
  EXPECT_EQ(In(MSR) & 0xF0, 0xF0);
  Out(MCR, 0x11);  // DTR only: DSR only
  EXPECT_EQ(In(MSR), 0x2D);  // CTS and DCD changed, RI ended; DSR stays
  Out(THR, 'Q');
  ASSERT_TRUE(PollFor(LSR, 0x01));
  EXPECT_EQ(In(RBR), 'Q');
  EXPECT_EQ(line->Received(), "");
}

TEST_F(UartTest, ScratchRegisterAndFifoBitsPerType) {
  struct Case {
    pc::UartType type;
    bool scratch;
    uint8_t fifoBits;  // IIR bits 6-7 after FCR C1h
  };
  const Case cases[] = {
      {pc::UartType::U8250, false, 0x00},
      {pc::UartType::U16450, true, 0x00},
      {pc::UartType::U16550, true, 0x80},
      {pc::UartType::U16550A, true, 0xC0},
  };
  for (const Case& c : cases) {
    uart().SetType(c.type);
    Out(SCR, 0x5A);
    EXPECT_EQ(In(SCR) == 0x5A, c.scratch) << int(c.type);
    Out(FCR, 0xC1);
    EXPECT_EQ(In(IIR) & 0xC0, c.fifoBits) << int(c.type);
    Out(FCR, 0x00);
    EXPECT_EQ(In(IIR), 0x01) << int(c.type);
  }
}

// The classification a driver makes: probe, scratch test, FIFO test.
int DetectUartType(uint16_t base, bool probe) {
  if (probe) {
    bool reserved = (pc::inp(base + IER) & 0xF0) == 0 && (pc::inp(base + IIR) & 0x30) == 0 &&
                    (pc::inp(base + MCR) & 0xE0) == 0;
    uint8_t ier = pc::inp(base + IER);
    pc::outp(base + IER, 0);
    uint8_t back = pc::inp(base + IER);
    pc::outp(base + IER, ier);
    if (!reserved || back != 0) return 0;
  }
  uint8_t scratch = pc::inp(base + SCR);
  pc::outp(base + SCR, 0xF0);
  if (pc::inp(base + SCR) != 0xF0) return 1;
  pc::outp(base + SCR, scratch);
  uint8_t old = pc::inp(base + IIR);
  pc::outp(base + FCR, 0xC1);
  uint8_t now = pc::inp(base + IIR);
  if ((old & 0xC0) != 0xC0) {
    pc::outp(base + FCR, 0x01);
    pc::outp(base + FCR, 0x00);
  }
  switch (now & 0xC0) {
    case 0x00: return 2;
    case 0x80: return 3;
    case 0xC0: return 4;
    default: return 0;
  }
}

TEST_F(UartTest, DetectionClassifiesEveryType) {
  struct Case {
    pc::UartType type;
    int code;
  };
  const Case cases[] = {{pc::UartType::U8250, 1},
                        {pc::UartType::U16450, 2},
                        {pc::UartType::U16550, 3},
                        {pc::UartType::U16550A, 4}};
  for (const Case& c : cases) {
    uart().SetType(c.type);
    EXPECT_EQ(DetectUartType(kBase, true), c.code) << int(c.type);
    EXPECT_EQ(In(IIR) & 0xC0, 0) << "a FIFO that was off is off again";
  }
  EXPECT_EQ(DetectUartType(0x300, true), 0);  // nothing at that address
  // A 16550A whose FIFO was on keeps it, now with the 14-byte trigger.
  Out(FCR, 0x81);
  EXPECT_EQ(DetectUartType(kBase, false), 4);
  EXPECT_EQ(In(IIR) & 0xC0, 0xC0);
  EXPECT_EQ(uart().State().fcr & 0xC0, 0xC0);
}

TEST_F(UartTest, FifoTriggerLevels) {
  Out(IER, 0x01);
  const std::pair<uint8_t, int> cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}};
  for (auto [fcr, trigger] : cases) {
    Out(FCR, uint8_t(fcr | 0x06));
    line->Send(std::string(size_t(trigger), 'x'));
    AdvanceNs(uint64_t(trigger - 1) * CharNs());
    EXPECT_EQ(In(IIR), 0xC1) << trigger << ": one short of the trigger";
    AdvanceNs(CharNs());
    EXPECT_EQ(In(IIR), 0xC4) << trigger;
    EXPECT_EQ(Drain(), std::string(size_t(trigger), 'x'));
    EXPECT_EQ(In(IIR), 0xC1);
  }
}

TEST_F(UartTest, FifoCharacterTimeOut) {
  Out(FCR, 0x81);  // trigger at 8
  Out(IER, 0x01);
  line->Send("ab");
  AdvanceNs(2 * CharNs());
  uint64_t arrived = m.Now();
  EXPECT_EQ(In(LSR) & 0x01, 0x01);
  ASSERT_TRUE(PollUntil([&] { return In(IIR) == 0xCC; }));  // the idle program waits for it
  EXPECT_EQ(m.Now() - arrived, 4 * CharNs());
  EXPECT_EQ(In(RBR), 'a');  // a read clears it and starts the wait again
  EXPECT_EQ(In(IIR), 0xC1);
  AdvanceNs(4 * CharNs() - 1);
  EXPECT_EQ(In(IIR), 0xC1);
  AdvanceNs(1);
  EXPECT_EQ(In(IIR), 0xCC);
  EXPECT_EQ(In(RBR), 'b');
  AdvanceNs(10 * CharNs());
  EXPECT_EQ(In(IIR), 0xC1);  // empty: no time-out
}

TEST_F(UartTest, FloodOverrunsWhileTypedBytesWait) {
  struct Case {
    pc::UartType type;
    uint8_t fcr;
    bool flood;
    std::string expectKept;  // what the buffer holds after 40 characters
    bool overrun;
  };
  const std::string typed = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const Case cases[] = {
      {pc::UartType::U16450, 0x00, true, "D", true},  // newest replaces the unread byte
      {pc::UartType::U16550A, 0x01, true, typed.substr(0, 16), true},  // FIFO keeps the first 16
      {pc::UartType::U16450, 0x00, false, "0", false},
      {pc::UartType::U16550A, 0x01, false, typed.substr(0, 16), false},
  };
  for (const Case& c : cases) {
    uart().SetType(c.type);
    Out(FCR, c.fcr);
    if (c.flood) {
      line->Flood(typed);
    } else {
      line->Send(typed);
    }
    AdvanceNs(40 * CharNs());
    uint8_t lsr = In(LSR);
    EXPECT_EQ((lsr & 0x02) != 0, c.overrun) << int(c.type) << c.flood;
    std::string kept;
    for (size_t i = 0; i < c.expectKept.size(); ++i) kept.push_back(char(In(RBR)));
    EXPECT_EQ(kept, c.expectKept) << int(c.type) << c.flood;
    // Typed bytes keep coming after the reads, in order; flooded ones are gone.
    std::string rest;
    while (PollFor(LSR, 0x01, 10000)) rest.push_back(char(In(RBR)));
    EXPECT_EQ(kept + rest, c.flood ? c.expectKept : typed) << int(c.type);
    EXPECT_EQ(In(LSR) & 0x02, 0);
  }
}

// A driver on the interrupt: the handler on vector 0Ch drains and refills.
std::string* g_got = nullptr;
std::string* g_toSend = nullptr;
int g_entries = 0;

void Com1Handler() {
  ++g_entries;
  for (uint8_t iir = pc::inp(kBase + IIR); !(iir & 0x01); iir = pc::inp(kBase + IIR)) {
    switch (iir & 0x06) {
      case 0x04:
        while (pc::inp(kBase + LSR) & 0x01) g_got->push_back(char(pc::inp(kBase + RBR)));
        break;
      case 0x02:
        if (!g_toSend->empty()) {
          pc::outp(kBase + THR, uint8_t(g_toSend->front()));
          g_toSend->erase(0, 1);
        } else {
          pc::outp(kBase + IER, 0x01);
        }
        break;
      default:
        pc::inp(kBase + LSR);
        pc::inp(kBase + MSR);
        break;
    }
  }
  pc::outp(0x20, 0x20);
}

TEST_F(UartTest, InterruptDrivenReceiveAndTransmitThroughThePic) {
  std::string got, toSend = "pong";
  g_got = &got;
  g_toSend = &toSend;
  g_entries = 0;
  SetDivisor(12, 0x03);
  Out(FCR, 0x87);
  pc::SetVector(0x0C, Com1Handler);
  pc::outp(0x21, pc::inp(0x21) & ~0x10);
  Out(MCR, 0x0B);
  Out(IER, 0x01);
  line->Send("ping");
  while (got.size() < 4) pc::ReadTickCount();
  EXPECT_EQ(got, "ping");
  Out(IER, 0x03);
  while (line->Received().size() < 4) pc::ReadTickCount();
  EXPECT_EQ(line->Received(), "pong");
  EXPECT_GT(g_entries, 2);
  EXPECT_EQ(vtest::StateOf(m).pic->master.isr, 0);
  // Back to back on the line: the handler keeps THR filled.
  const auto& t = line->ReceivedTimes();
  for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], CharNs());
}

TEST_F(UartTest, TriggeredAnswersRunInOrder) {
  line->SendWhenReceived("Name?", "1");
  line->SendWhenReceived("Name?", "2");
  line->DropCarrierWhenReceived("Bye");
  std::string answers;
  for (const char* text : {"Name?", "Name?", "Bye"}) {
    for (const char* p = text; *p; ++p) {
      ASSERT_TRUE(PollFor(LSR, 0x20));
      Out(THR, uint8_t(*p));
    }
    if (std::string(text) == "Bye") break;
    ASSERT_TRUE(PollFor(LSR, 0x01));
    answers.push_back(char(In(RBR)));
  }
  EXPECT_EQ(answers, "12");
  ASSERT_TRUE(PollFor(MSR, 0x08));
  EXPECT_FALSE(line->carrier());
}

TEST_F(UartTest, TimedBytesArriveOneCharacterAfterTheirTime) {
  uint64_t t0 = m.Now();
  line->SendAt(1.5, "z");
  ASSERT_TRUE(PollFor(LSR, 0x01));
  EXPECT_EQ(m.Now() - t0, 1500000000u + CharNs());
  EXPECT_EQ(In(RBR), 'z');
}

TEST_F(UartTest, ACallerThatObeysFlowControlPausesTyping) {
  line->ObeyRts(true);
  line->ObeyXonXoff(true);
  Out(MCR, 0x03);
  line->Send("abcdef");
  ASSERT_TRUE(PollFor(LSR, 0x01));
  EXPECT_EQ(In(RBR), 'a');
  Out(MCR, 0x01);  // RTS down: the caller finishes 'b', already on its way, then stops
  AdvanceNs(20 * CharNs());
  EXPECT_EQ(In(RBR), 'b');
  EXPECT_EQ(In(LSR) & 0x01, 0);
  EXPECT_EQ(line->PendingBytes(), 4u);
  Out(MCR, 0x03);
  ASSERT_TRUE(PollFor(LSR, 0x01));
  EXPECT_EQ(In(RBR), 'c');
  Out(THR, 0x13);  // XOFF: 'd' is on its way already
  AdvanceNs(20 * CharNs());
  EXPECT_EQ(line->PendingBytes(), 2u);
  EXPECT_EQ(In(RBR), 'd');
  EXPECT_EQ(In(LSR) & 0x01, 0);
  Out(THR, 0x11);  // XON
  std::string rest;
  while (rest.size() < 2 && PollFor(LSR, 0x01)) rest.push_back(char(In(RBR)));
  EXPECT_EQ(rest, "ef");
}

// On the host clock the program looks at the UART late. A busy line keeps
// its speed and never runs faster; a byte written soon after the transmitter
// went idle starts where the last one ended.
TEST(UartRealTime, BusyLineKeepsItsSpeedAndNeverRunsFaster) {
  pc::MachineConfig cfg;
  cfg.virtualTime = false;
  pc::Machine m(cfg, pc::host::HostClock());
  m.MakeCurrent();
  auto& line = vtest::ScriptedLine::Attach(m, 0);
  for (auto [reg, v] : {std::pair{LCR, 0x80}, {DLL, 1}, {DLM, 0}, {LCR, 0x03}})
    pc::outp(uint16_t(kBase + reg), uint8_t(v));
  const uint64_t c = vtest::StateOf(m).uarts[0]->CharacterTimeNs();
  auto waitFor = [&](uint8_t bits) {
    while ((pc::inp(kBase + LSR) & bits) != bits) {
    }
  };
  for (int i = 0; i < 50; ++i) {
    waitFor(0x20);
    pc::outp(kBase + THR, uint8_t('a' + i % 26));
  }
  waitFor(0x40);
  // One more after a short pause with the transmitter idle.
  uint64_t lastEnd = line.ReceivedTimes().back();
  timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
  uint64_t writtenAt = m.Now();
  pc::outp(kBase + THR, 'z');
  waitFor(0x40);
  const auto& t = line.ReceivedTimes();
  ASSERT_EQ(t.size(), 51u);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], c) << i;
  // The pause is the program's own on the host (it never waited on the
  // machine): like a host that was slow to give a running program its core,
  // the line absorbs it up to 20 ms, so only a longer one starts anew.
  if (writtenAt - lastEnd < 3000000) {
    EXPECT_EQ(t[50] - t[49], c);
  } else if (writtenAt - lastEnd > 25000000) {
    EXPECT_GT(t[50] - t[49], c);
  }
}

}  // namespace
