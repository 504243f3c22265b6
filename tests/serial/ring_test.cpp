// Taking bytes from the input ring: the byte order, the empty ring, peeking,
// and the order in which line errors and overflows are reported.
#include "serial_fixture.h"

namespace {

using serial::CommStatus;
using serialtest::LooseRecord;
using serialtest::SerialTest;

// Runs the calls that take bytes, count buffer space and set flow control on a port record with no
// UART behind it. Receive stores bytes at the head as an interrupt would, the serial calls take
// them from the tail, and each test then looks at CommStatus and the record's own fields.
// CommStatus is shared by these calls, so it has to be read before the next one is made.
class Ring : public SerialTest {};

TEST_F(Ring, EmptyInputGives255AndLeavesTheStatusWithoutItsClass) {
  LooseRecord loose;
  // Static, because a lambda without captures can still reach a static local.
  static uint16_t seen;
  seen = 0;
  loose.rec.ErrorHook = [](void*, uint16_t& code) { seen = code; };
  for (int peek = 0; peek < 2; ++peek) {
    uint8_t ch = 0;
    if (peek) serial::PeekChar(&loose.rec, ch, 1);
    else serial::GetChar(&loose.rec, ch);
    EXPECT_EQ(ch, 255);
    EXPECT_EQ(CommStatus, 2922);
    // The hook is handed the full code, while CommStatus keeps it less 10000: 12922 against 2922.
    EXPECT_EQ(seen, 12922);
  }
}

TEST_F(Ring, PeekCountsFromOneAcrossTheRingsEnd) {
  LooseRecord loose(10, 10);
  loose.Receive({1, 2, 3, 4, 5, 6, 7});
  uint8_t ch = 0;
  for (int i = 0; i < 5; ++i) serial::GetChar(&loose.rec, ch);
  // Seven bytes filled slots 0 to 6 and five were taken, so the tail is at slot 5 and the head at
  // 7. These five go to slots 7, 8, 9, 0 and 1, which leaves 2 + 5 = 7 bytes waiting.
  loose.Receive({8, 9, 10, 11, 12});  // the head wraps past the end
  ASSERT_EQ(loose.rec.InCount, 7);
  struct Case {
    uint16_t index;
    uint8_t ch;
    uint16_t status;
  };
  // Index 5 is the byte in the last slot (10) and index 6 the one in slot 0 (11). Index 0 and
  // index 8, one past the count, are answered like an empty ring.
  const Case cases[] = {{1, 6, 0}, {5, 10, 0}, {6, 11, 0}, {7, 12, 0}, {8, 255, 2922}, {0, 255, 2922}};
  for (const Case& c : cases) {
    serial::PeekChar(&loose.rec, ch, c.index);
    EXPECT_EQ(ch, c.ch) << c.index;
    EXPECT_EQ(CommStatus, c.status) << c.index;
    EXPECT_EQ(loose.rec.InCount, 7);
  }
  // Had a peek moved the tail, the first byte taken here would not be 6.
  for (uint8_t want = 6; want <= 12; ++want) {
    serial::GetChar(&loose.rec, ch);
    EXPECT_EQ(ch, want);
  }
  EXPECT_FALSE(serial::CharReady(&loose.rec));
}

TEST_F(Ring, LineErrorsComeFirstInOrderThenOverflowsAndTheByteIsStillDelivered) {
  struct Case {
    uint8_t lsr;
    uint16_t overflows;
    std::vector<uint16_t> statuses;  // of successive GetChar calls
  };
  // One take reports one kind of trouble. With 0x02 and three overflows, the first take reports
  // the overrun, the second reports all three overflows as a single 12921, and the third is clean
  // of errors.
  const Case cases[] = {
      {0x06, 0, {12901, 0}},           // overrun and parity together: one report
      {0x0C, 0, {12902, 0}},
      {0x08, 0, {12903, 0}},
      {0x02, 3, {12901, 12921, 0}},    // the overflow waits for an error-free take
      {0x00, 1, {12921, 0}},
      {0x60, 0, {0, 0}},               // status bits other than errors report nothing
  };
  for (const Case& c : cases) {
    LooseRecord loose;
    loose.Receive({'a', 'b', 'c'});
    loose.rec.LsrShadow = c.lsr;
    loose.rec.Overflows = c.overflows;
    uint8_t want = 'a';
    for (uint16_t status : c.statuses) {
      uint8_t ch = 0;
      serial::GetChar(&loose.rec, ch);
      // The expected byte moves on with every take, so a take that reported an error but held its
      // byte back would fail on the next round.
      EXPECT_EQ(ch, want++);
      EXPECT_EQ(CommStatus, status) << "lsr " << int(c.lsr);
    }
    // 0x0E covers the overrun, parity and framing bits, the three that raise a report.
    EXPECT_EQ(loose.rec.LsrShadow & 0x0E, 0);
    EXPECT_EQ(loose.rec.Overflows, 0);
  }
}

TEST_F(Ring, BufferCountsAndFlowStatesWithoutFlowControl) {
  LooseRecord loose(10, 20);
  loose.Receive({1, 2, 3});
  // Only the count matters to the free space: 20 - 5 = 15, with no bytes put in the output ring.
  loose.rec.OutCount = 5;
  uint16_t inFree, outFree, inUsed, outUsed;
  serial::GetBufferCounts(&loose.rec, inFree, outFree, inUsed, outUsed);
  EXPECT_EQ(inFree, 7);
  EXPECT_EQ(outFree, 15);
  EXPECT_EQ(inUsed, 3);
  EXPECT_EQ(outUsed, 5);
  EXPECT_EQ(serial::OutputFree(&loose.rec), 15);
  EXPECT_EQ(serial::HardwareFlowState(&loose.rec), 0);
  EXPECT_EQ(serial::SoftwareFlowState(&loose.rec), 0);
}

TEST_F(Ring, FlowThresholdsAreCheckedAndABadCallChangesNothing) {
  LooseRecord loose(100, 100);
  auto& r = loose.rec;
  struct Case {
    bool hardware;
    uint16_t stop, resume, flags, status;
  };
  // In a ring of 100, a stop level of 101 can never be reached, and a resume level of 51 lies
  // above a stop level of 50. The hardware calls also refuse a resume level of 9 when the stop
  // level is in range.
  const Case cases[] = {
      {true, 50, 20, 0, 18904},   // no option
      {true, 9, 9, 1, 18901},     {true, 101, 20, 1, 18901},
      {true, 50, 51, 1, 18901},   {true, 50, 9, 1, 18901},
      {false, 101, 20, 1, 18901}, {false, 50, 51, 1, 18901},
  };
  for (const Case& c : cases) {
    if (c.hardware) serial::SetHardwareFlow(&r, true, c.stop, c.resume, c.flags);
    else serial::SetSoftwareFlow(&r, true, c.stop, c.resume, uint8_t(c.flags));
    EXPECT_EQ(CommStatus, c.status) << c.stop << "/" << c.resume;
    // The OR is zero only if all three fields are. The same record serves every case, so a setting
    // left by one refused call would show up in the later ones too.
    EXPECT_EQ(r.HwRxLines | r.HwTxMask | r.SwFlowFlags, 0);
  }
  // Transmit-side software flow needs no thresholds.
  serial::SetSoftwareFlow(&r, true, 0, 0, 2);
  EXPECT_EQ(CommStatus, 0);
  EXPECT_EQ(serial::SoftwareFlowState(&r), 1);
}

TEST_F(Ring, HardwareFlowOptionsGiveLevelsAndMasks) {
  struct Case {
    uint16_t flags;
    uint8_t txMask, txLevels, rxLines, rxLevels;
  };
  const Case cases[] = {
      {0x01, 0x00, 0x00, 0x01, 0x01}, {0x02, 0x00, 0x00, 0x02, 0x02},
      {0x13, 0x00, 0x00, 0x03, 0x02}, {0x23, 0x00, 0x00, 0x03, 0x01},
      {0x04, 0x20, 0x20, 0x00, 0x00}, {0x08, 0x10, 0x10, 0x00, 0x00},
      {0x4C, 0x30, 0x10, 0x00, 0x00}, {0x8C, 0x30, 0x20, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    LooseRecord loose(100, 100);
    serial::SetHardwareFlow(&loose.rec, true, 80, 40, c.flags);
    EXPECT_EQ(CommStatus, 0);
    EXPECT_EQ(loose.rec.HwTxMask, c.txMask) << c.flags;
    EXPECT_EQ(loose.rec.HwTxLevels, c.txLevels) << c.flags;
    EXPECT_EQ(loose.rec.HwRxLines, c.rxLines) << c.flags;
    EXPECT_EQ(loose.rec.HwRxLevels, c.rxLevels) << c.flags;
    EXPECT_EQ(loose.rec.HwStopAt, 80);
    EXPECT_EQ(loose.rec.HwResumeAt, 40);
  }
}

TEST_F(Ring, FlowCharsMustDifferButResumeIsHonouredEitherWay) {
  LooseRecord loose;
  loose.rec.XoffReceived = true;
  serial::SetFlowChars(&loose.rec, 0x41, 0x41, true);
  // The equal pair is refused and the characters keep their former values, yet the last argument
  // still lifts the received XOFF.
  EXPECT_FALSE(loose.rec.XoffReceived);
  EXPECT_EQ(loose.rec.XonChar, 0x11);
  EXPECT_EQ(loose.rec.XoffChar, 0x13);
  serial::SetFlowChars(&loose.rec, 0x41, 0x42, false);
  EXPECT_EQ(loose.rec.XonChar, 0x41);
  EXPECT_EQ(loose.rec.XoffChar, 0x42);
}

}  // namespace
