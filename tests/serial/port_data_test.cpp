// Bytes through an open port under real interrupts: the scripted caller on
// COM1's line, the UART model raising IRQ 4 through the 8259, the driver's
// handler filling and draining the rings, with and without flow control.
#include <algorithm>
#include <string>

#include "serial_fixture.h"
#include "tests/support/scripted_line.h"
#include "tests/support/machine_probe.h"

namespace {

using serial::CommStatus;
using serial::PortRecord;
using serialtest::SerialTest;

constexpr uint16_t kCom1 = 0x3F8;
constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;

class PortData : public SerialTest {
 protected:
  vtest::ScriptedLine& caller = vtest::ScriptedLine::Attach(m(), 0);
  PortRecord* p = nullptr;

  ~PortData() override {
    if (p) serial::ClosePort(p);
  }

  void Open(uint16_t inSize, uint16_t outSize, int32_t baud = 115200) {
    serial::OpenPort(p, 0, inSize, outSize);
    ASSERT_EQ(CommStatus, 0);
    serial::SetLine(p, baud, 0, 8, 1);
    ASSERT_EQ(CommStatus, 0);
  }
  // Lets virtual time run (the program polls) until the condition holds.
  template <class F>
  void RunUntil(F done, double maxSeconds = 30) {
    uint64_t limit = m().Now() + uint64_t(maxSeconds * 1e9);
    while (!done()) {
      ASSERT_LT(m().Now(), limit) << "condition never held";
      pc::ReadTickCount();
    }
  }
  void RunFor(double seconds) {
    uint64_t until = m().Now() + uint64_t(seconds * 1e9);
    while (m().Now() < until) pc::ReadTickCount();
  }
  // Everything queued has left the UART.
  void RunUntilSent() {
    RunUntil([&] { return p->OutCount == 0 && (pc::inp(kCom1 + 5) & 0x40); });
  }
  std::string TakeAll() {
    std::string got;
    while (serial::CharReady(p)) {
      uint8_t ch = 0;
      serial::GetChar(p, ch);
      got += char(ch);
    }
    return got;
  }
  size_t CountOf(char c) { return size_t(std::count(caller.Received().begin(), caller.Received().end(), c)); }
};

std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('!' + i % 90);
  return s;
}

TEST_F(PortData, TextPutIntoTheRingReachesTheCallerExactly) {
  Open(1000, 1000);
  const std::string text = "Welcome to the last-callers bulletin!\r\n" + Text(700);
  for (char c : text) {
    serial::PutChar(p, uint8_t(c));
    ASSERT_EQ(CommStatus, 0);
  }
  serial::WaitOutputDrained(p, 1000);
  EXPECT_EQ(CommStatus, 0);
  EXPECT_EQ(p->OutCount, 0);
  RunUntilSent();
  EXPECT_EQ(caller.Received(), text);
  EXPECT_EQ(caller.lastBaud(), 115200u);
  // At 115200 baud a character takes 10 bits: the line never ran faster.
  const auto& at = caller.ReceivedTimes();
  EXPECT_GE(at.back() - at.front(), uint64_t((text.size() - 1) * 10 * 1e9 / 115200) - 1000);
}

TEST_F(PortData, BytesFromTheCallerArriveInOrderWithOrWithoutAFifo) {
  struct Case {
    pc::UartType type;
    bool fifo;
    int maxInterruptsPer100;
  };
  const Case cases[] = {{pc::UartType::U16450, false, 200},
                        {pc::UartType::U16550A, false, 200},
                        {pc::UartType::U16550A, true, 20}};  // one entry drains the FIFO
  for (const Case& c : cases) {
    vtest::StateOf(m()).uarts[0]->SetType(c.type);
    if (c.fifo) serial::SetFifo(kCom1, true, 14);
    Open(1000, 100);
    const std::string text = Text(300);
    int eoisBefore = probe_.masterEois;
    caller.Send(text);
    RunUntil([&] { return p->InCount == text.size(); });
    int entries = probe_.masterEois - eoisBefore;
    EXPECT_LE(entries, c.maxInterruptsPer100 * 3) << int(c.type);
    EXPECT_GE(entries, 3);
    uint8_t ch = 0;
    serial::PeekChar(p, ch, 300);
    EXPECT_EQ(ch, uint8_t(text.back()));
    EXPECT_EQ(TakeAll(), text);
    EXPECT_EQ(p->Overflows, 0);
    serial::ClosePort(p);
    EXPECT_EQ(pc::inp(kCom1 + 2) & 0xC0, c.fifo ? 0xC0 : 0x00);  // FIFO as found
    serial::SetFifo(kCom1, false, 0);
  }
}

TEST_F(PortData, ReceiveRingWrapsAndOverflowIsReportedOnce) {
  Open(10, 10);
  caller.Send("abcdef");
  RunUntil([&] { return p->InCount == 6; });
  EXPECT_EQ(TakeAll(), "abcdef");
  // Twelve more with room for ten: the head wraps past the end, two are lost.
  caller.Send("ghijklmnopqr");
  RunUntil([&] { return caller.PendingBytes() == 0; });
  RunFor(0.01);
  EXPECT_EQ(p->InCount, 10);
  EXPECT_EQ(p->Overflows, 2);
  uint8_t ch = 0;
  serial::GetChar(p, ch);
  EXPECT_EQ(ch, 'g');
  EXPECT_EQ(CommStatus, 12921);
  serial::GetChar(p, ch);
  EXPECT_EQ(ch, 'h');
  EXPECT_EQ(CommStatus, 0);
  EXPECT_EQ(TakeAll(), "ijklmnop");
}

TEST_F(PortData, LineErrorsPendingTogetherAreReportedOnceOverrunFirst) {
  Open(100, 100);
  bool flag = pc::DisableInterrupts();
  caller.SendWithErrors('P', 0x04);  // parity error
  caller.Flood("xy");                // back to back while nobody reads: overrun
  RunUntil([&] { return caller.PendingBytes() == 0; });
  RunFor(0.001);
  pc::RestoreInterrupts(flag);
  ASSERT_GE(p->InCount, 1);
  EXPECT_EQ(p->LsrShadow & 0x06, 0x06);
  uint8_t ch = 0;
  serial::GetChar(p, ch);
  EXPECT_EQ(CommStatus, 12901);
  EXPECT_EQ(p->LsrShadow & 0x0E, 0);
  caller.Send("z");
  RunUntil([&] { return serial::CharReady(p); });
  serial::GetChar(p, ch);
  EXPECT_EQ(ch, 'z');
  EXPECT_EQ(CommStatus, 0);
}

TEST_F(PortData, SoftwareFlowSendsXoffOnceAtStopAndXonOnceBelowResume) {
  Open(200, 100);
  serial::SetSoftwareFlow(p, true, 100, 50, 1);
  ASSERT_EQ(CommStatus, 0);
  caller.Send(Text(100));
  RunUntil([&] { return p->InCount == 100; });
  RunFor(0.01);
  EXPECT_EQ(CountOf(kXoff), 0u);  // 99 were waiting when the hundredth came
  caller.Send(Text(30));
  RunUntil([&] { return p->InCount == 130; });
  RunFor(0.01);
  EXPECT_EQ(caller.Received(), std::string(1, kXoff));  // once, not per byte
  EXPECT_EQ(serial::SoftwareFlowState(p), 3);
  uint8_t ch = 0;
  while (p->InCount > 50) serial::GetChar(p, ch);
  RunFor(0.01);
  EXPECT_EQ(CountOf(kXon), 0u);
  serial::GetChar(p, ch);  // leaves 49
  RunFor(0.01);
  EXPECT_EQ(caller.Received(), (std::string{kXoff, kXon}));
  while (p->InCount > 0) serial::GetChar(p, ch);
  RunFor(0.01);
  EXPECT_EQ(caller.Received(), std::string({kXoff, kXon}));
  EXPECT_EQ(serial::SoftwareFlowState(p), 1);
}

TEST_F(PortData, HardwareFlowDropsTheLinesOnceAndRaisesThemBelowResume) {
  Open(200, 100);
  serial::SetModemControl(p, true, true);
  serial::SetHardwareFlow(p, true, 100, 50, 0x03);
  ASSERT_EQ(CommStatus, 0);
  caller.Send(Text(100));
  RunUntil([&] { return p->InCount == 100; });
  EXPECT_TRUE(caller.dtr());
  EXPECT_TRUE(caller.rts());
  caller.Send(Text(40));  // a caller that ignores the lines keeps sending
  RunUntil([&] { return p->InCount == 140; });
  EXPECT_FALSE(caller.dtr());  // dropped at the hundred-and-first and not toggled back
  EXPECT_FALSE(caller.rts());
  EXPECT_EQ(serial::HardwareFlowState(p), 3);
  uint8_t ch = 0;
  while (p->InCount > 50) serial::GetChar(p, ch);
  EXPECT_FALSE(caller.dtr());
  serial::GetChar(p, ch);
  EXPECT_TRUE(caller.dtr());
  EXPECT_TRUE(caller.rts());
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x0B);
  EXPECT_EQ(serial::HardwareFlowState(p), 1);

  // Flushing the input also ends a hold, to the levels the options ask for.
  serial::SetHardwareFlow(p, true, 100, 50, 0x13);  // DTR low after a flush
  caller.Send(Text(60));
  RunUntil([&] { return p->HwRxHeld; });
  serial::FlushBuffers(p, true, false);
  EXPECT_EQ(p->InCount, 0);
  EXPECT_FALSE(p->HwRxHeld);
  EXPECT_FALSE(caller.dtr());
  EXPECT_TRUE(caller.rts());
}

TEST_F(PortData, ReceivedXoffHoldsTheTransmitterAndXonResumesItNeitherStored) {
  Open(100, 1000, 9600);
  serial::SetSoftwareFlow(p, true, 0, 0, 2);
  const std::string text = Text(400);
  for (char c : text) serial::PutChar(p, uint8_t(c));
  RunUntil([&] { return caller.Received().size() >= 50; });
  caller.Send(std::string(1, kXoff));
  RunUntil([&] { return p->XoffReceived; });
  size_t atXoff = caller.Received().size();
  RunFor(1.0);  // long enough for every byte at 9600 baud
  EXPECT_LE(caller.Received().size(), atXoff + 2);  // only what the UART already had
  EXPECT_GT(p->OutCount, 300);
  EXPECT_EQ(serial::SoftwareFlowState(p), 2);
  caller.Send(std::string(1, kXon));
  serial::WaitOutputDrained(p, 200);
  EXPECT_EQ(CommStatus, 0);
  RunUntilSent();
  EXPECT_EQ(caller.Received(), text);
  EXPECT_EQ(p->InCount, 0);  // flow characters are not stored
}

TEST_F(PortData, FullOutputRingDropsTheRestAndWrapsWhenTheHoldEnds) {
  Open(100, 10);
  serial::SetSoftwareFlow(p, true, 0, 0, 2);
  for (char c : std::string("abcd")) serial::PutChar(p, uint8_t(c));
  RunUntilSent();
  caller.Send(std::string(1, kXoff));
  RunUntil([&] { return p->XoffReceived; });
  std::vector<uint16_t> statuses;
  for (char c : std::string("0123456789XY")) {
    serial::PutChar(p, uint8_t(c));
    statuses.push_back(CommStatus);
  }
  EXPECT_EQ(statuses, (std::vector<uint16_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12921, 12921}));
  EXPECT_EQ(p->OutCount, 10);
  EXPECT_FALSE(serial::TransmitReady(p));
  EXPECT_EQ(p->OutHead, p->OutBuf + 4);  // stored across the end of the ring
  RunFor(0.1);
  EXPECT_EQ(caller.Received(), "abcd");
  caller.Send(std::string(1, kXon));
  RunUntilSent();
  EXPECT_EQ(caller.Received(), "abcd0123456789");
}

TEST_F(PortData, DrainWaitTimesOutAtTheNextTickOrIsAborted) {
  Open(100, 100);
  caller.SetCts(false);
  serial::SetHardwareFlow(p, true, 10, 10, 0x08);  // send only while CTS is up
  RunFor(0.01);
  serial::PutChar(p, 'x');
  EXPECT_EQ(p->OutCount, 1);
  EXPECT_EQ(serial::HardwareFlowState(p), 2);
  static uint16_t hookCode;
  hookCode = 0;
  p->ErrorHook = [](void*, uint16_t& code) { hookCode = code; };
  uint32_t start = pc::ReadTickCount();
  serial::WaitOutputDrained(p, 0);
  EXPECT_EQ(CommStatus, 12923);
  EXPECT_EQ(hookCode, 12923);
  EXPECT_EQ(pc::ReadTickCount(), start + 1);

  serial::WaitOutputDrained(p, 5);
  EXPECT_EQ(CommStatus, 12923);
  EXPECT_EQ(pc::ReadTickCount(), start + 1 + 6);

  p->StripErrorClass = true;
  p->AbortFunc = [] { return true; };
  serial::WaitOutputDrained(p, 100);
  EXPECT_EQ(CommStatus, 2926);
  EXPECT_EQ(hookCode, 12926);
  p->StripErrorClass = false;
  p->AbortFunc = serial::NeverAbort;

  // Raising CTS is a modem status interrupt, which retries the held byte.
  caller.SetCts(true);
  serial::WaitOutputDrained(p, 100);
  EXPECT_EQ(CommStatus, 0);
  RunUntilSent();
  EXPECT_EQ(caller.Received(), "x");
  hookCode = 0;
  serial::WaitOutputDrained(p, 0);  // nothing waiting: no wait, no report
  EXPECT_EQ(CommStatus, 0);
  EXPECT_EQ(hookCode, 0);
}

TEST_F(PortData, CarrierFollowsModemStatusInterruptsAndChangeBitsAccumulate) {
  Open(100, 100);
  EXPECT_TRUE(serial::CarrierDetected(p));
  caller.SetCarrier(false);
  RunFor(0.01);
  EXPECT_EQ(p->InCount, 0);  // only the modem status changed
  EXPECT_FALSE(serial::CarrierDetected(p));
  EXPECT_EQ(p->MsrShadow & 0x08, 0x08);  // the carrier's change bit survives the test
  caller.SetCts(false);
  RunFor(0.01);
  uint8_t status = serial::ReadModemStatus(p, 0xF0);
  EXPECT_EQ(status & 0x09, 0x09);  // both changes seen
  EXPECT_EQ(status & 0xB0, 0x20);  // DSR still up
  EXPECT_EQ(p->MsrShadow & 0x0F, 0);
  EXPECT_EQ(serial::ModemStatus(p), p->MsrShadow);
}

TEST_F(PortData, BreakReachesTheLine) {
  Open(100, 100);
  serial::SendBreak(p);
  EXPECT_EQ(CommStatus, 0);
  RunFor(0.01);
  EXPECT_EQ(caller.breaks(), 1);
  EXPECT_EQ(pc::inp(kCom1 + 3) & 0x40, 0);  // break bit off again
}

TEST_F(PortData, UnbufferedPutCharWritesStraightToTheTransmitter) {
  Open(100, 100);
  p->Buffered = false;
  serial::PutChar(p, 'a');
  EXPECT_EQ(CommStatus, 0);
  EXPECT_EQ(p->OutCount, 0);
  RunUntilSent();
  EXPECT_EQ(caller.Received(), "a");
}

}  // namespace
