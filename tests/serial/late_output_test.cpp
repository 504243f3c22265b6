// The transmit path on the host clock when the host runs the door late: a
// door that writes a bulletin through a ring smaller than it (and waits for
// the whole ring to drain when it is full) keeps the line busy at its full
// rate however late the host wakes it, as long as the door did not itself
// choose to wait; a door that did choose to wait, or that ran a long while
// before writing on, starts anew rather than catching up in a burst.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/line.h"
#include "platform/uart.h"
#include "serial/serial.h"
#include "serial/uart_driver.h"
#include "tests/support/machine_probe.h"
#include "tests/support/manual_host_clock.h"

namespace {

// A host line that keeps the time each byte left the UART.
struct TimedLine : pc::LineEdge {
  std::string got;
  std::vector<uint64_t> endNs;
  bool Dcd() override { return true; }
  int NextByte() override { return -1; }
  void TakeByte() override {}
  void Transmit(uint8_t byte, uint64_t atNs) override {
    got.push_back(char(byte));
    endNs.push_back(atNs);
  }
};

struct Door {
  vtest::ManualHostClock* clock = nullptr;
  std::unique_ptr<pc::Machine> m;
  TimedLine* line = nullptr;
  serial::PortRecord* port = nullptr;
  uint64_t ch = 0;

  explicit Door(uint16_t ringBytes) {
    m = vtest::MachineOnManualHost(pc::MachineConfig{}, clock);
    m->MakeCurrent();
    auto owned = std::make_unique<TimedLine>();
    line = owned.get();
    m->AttachLine(0, std::move(owned));
    serial::InitSerialDriver();
    serial::OpenPort(port, 0, 100, ringBytes);
    serial::SetLine(port, 115200, 0, 8, 1);
    serial::SetFifo(0x3F8, true, 14);
    ch = vtest::StateOf(*m).uarts[0]->CharacterTimeNs();
  }
  ~Door() { serial::ClosePort(port); }

  // As the door sends text: a full ring waits for the whole ring to drain.
  void Send(const std::string& text) {
    for (char c : text) {
      if (serial::OutputFree(port) == 0) serial::WaitOutputDrained(port, 100);
      serial::PutChar(port, uint8_t(c));
    }
  }
  // Until the line has had every byte written, looking as a door's key
  // loop does.
  void FinishSending(size_t bytes) {
    for (int i = 0; i < 100000 && line->got.size() < bytes; ++i) pc::ReadTickCount();
  }
  // The first byte after `from` that did not follow the one before it
  // straight on, or npos when each did.
  size_t FirstGap(size_t from = 0) const {
    for (size_t i = from + 1; i < line->endNs.size(); ++i)
      if (line->endNs[i] - line->endNs[i - 1] != ch) return i;
    return std::string::npos;
  }
};

std::string Bulletin(size_t bytes) {
  std::string text;
  for (size_t i = 0; i < bytes; ++i) text.push_back(char(' ' + i % 95));
  return text;
}

// However late the host wakes the door (within what the line absorbs of a
// busy host), the bulletin leaves as one unbroken run at the line's rate:
// each byte one character time after the one before, never sooner.
TEST(LateOutput, ABulletinThroughASmallRingLeavesUnbrokenWhenTheHostWakesTheDoorLate) {
  for (uint64_t lateMs : {0, 6, 15, 60}) {
    SCOPED_TRACE(std::to_string(lateMs) + " ms late");
    Door door(1000);
    door.clock->lateNs = lateMs * 1000000;
    const std::string text = Bulletin(3300);
    door.Send(text);
    door.FinishSending(text.size());
    ASSERT_EQ(door.line->got, text);
    size_t gap = door.FirstGap();
    EXPECT_EQ(gap, std::string::npos) << "byte " << gap << " came "
                                      << (door.line->endNs[gap] - door.line->endNs[gap - 1]) / 1000
                                      << " us after the one before";
  }
}

// What the door did not owe the line is not made up for: after it chose to
// wait (a pause of its own), or ran on for longer than the line absorbs of a
// program (a slow start), its next byte starts when it is written, not
// where the line left off, so no burst faster than the line comes of it.
TEST(LateOutput, AfterAWaitOfItsOwnOrALongRunTheNextByteStartsAnew) {
  struct Case {
    const char* name;
    bool waits;         // the door sleeps on its own (else it runs on)
    uint64_t forNs;
    bool straightOn;    // the next byte follows the last without a gap
  };
  for (const Case& c : {Case{"waits 10 ms", true, 10000000, false},
                        Case{"runs on 2 ms", false, 2000000, true},
                        Case{"runs on 100 ms", false, 100000000, false}}) {
    SCOPED_TRACE(c.name);
    Door door(1000);
    door.Send("first");
    door.FinishSending(5);
    uint64_t lastEnd = door.line->endNs.back();
    if (c.waits) {
      uint64_t until = door.m->Now() + c.forNs;
      while (door.m->Now() < until) pc::ReadTickCount();  // polls, and so sleeps
    } else {
      door.clock->monotonicNs += c.forNs;  // the host's time passes, the door never waiting
      door.m->ReadHostClock();
    }
    uint64_t writtenAt = door.m->Now();
    door.Send("next");
    door.FinishSending(9);
    if (c.straightOn) {
      EXPECT_EQ(door.line->endNs[5], lastEnd + door.ch);
    } else {
      EXPECT_GE(door.line->endNs[5], writtenAt + door.ch);
    }
    EXPECT_EQ(door.FirstGap(5), std::string::npos);  // each part unbroken in itself
  }
}

}  // namespace
