// The receive path on the host clock when the host wakes the door late: with
// the door's idle waits 1 ms apart (a dozen characters at 115200), the UART
// still hands the driver every byte at the line's rate, in order, never
// faster than the line.
#include <gtest/gtest.h>

#include <string>

#include "platform/line.h"
#include "platform/uart.h"
#include "serial/serial.h"
#include "serial/uart_driver.h"
#include "tests/support/manual_host_clock.h"
#include "tests/support/machine_probe.h"

namespace {

// A line as the host's are: what the caller sent shows up when the line is
// pumped, waits in the line while the receiver is full, and carries no time
// of its own. The caller sends from fromNs, all at once or at the line's rate.
struct HostLikeLine : pc::LineEdge {
  std::string sent;
  uint64_t fromNs = 0;
  uint64_t characterNs = 0;  // 0: all at once
  size_t visible = 0, taken = 0;

  bool Dcd() override { return true; }
  int NextByte() override { return taken < visible ? uint8_t(sent[taken]) : -1; }
  void TakeByte() override {
    if (taken < visible) ++taken;
  }
  void Transmit(uint8_t, uint64_t) override {}
  void Pump(uint64_t nowNs) override {
    if (nowNs < fromNs) return;
    size_t due = characterNs ? size_t((nowNs - fromNs) / characterNs) + 1 : sent.size();
    visible = std::max(visible, std::min(due, sent.size()));
  }
};

struct LateCase {
  const char* name;
  bool fifo;
  bool atLineRate;  // the caller types at the line's rate (else: all at once)
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateWakeups : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateWakeups, ThousandBytesReachTheRingWithinAThousandCharacterTimes) {
  const LateCase& c = GetParam();
  vtest::ManualHostClock* clock = nullptr;
  auto m = vtest::MachineOnManualHost(pc::MachineConfig{}, clock);
  m->MakeCurrent();
  clock->wakeEarlyAfterNs = 1000000;  // every idle wait ends after 1 ms
  auto owned = std::make_unique<HostLikeLine>();
  HostLikeLine& line = *owned;
  m->AttachLine(0, std::move(owned));
  serial::InitSerialDriver();
  serial::PortRecord* p = nullptr;
  serial::OpenPort(p, 0, 2000, 100);
  ASSERT_EQ(serial::CommStatus, 0);
  serial::SetLine(p, 115200, 0, 8, 1);
  serial::SetFifo(0x3F8, c.fifo, 14);
  const uint64_t ch = vtest::StateOf(*m).uarts[0]->CharacterTimeNs();
  for (int i = 0; i < 1000; ++i) line.sent.push_back(char(' ' + i % 95));
  line.fromNs = m->Now();
  line.characterNs = c.atLineRate ? ch : 0;

  const uint64_t start = line.fromNs;
  size_t waitsBefore = clock->waits.size();
  while (p->InCount < 1000 && m->Now() - start < 3 * 1000 * ch) {
    pc::ReadTickCount();
    // Never faster than the line: by now at most one byte per character time.
    ASSERT_LE(p->InCount, (m->Now() - start) / ch + 1) << "at " << (m->Now() - start) / 1000 << " us";
  }
  const uint64_t took = m->Now() - start;
  EXPECT_EQ(p->InCount, 1000);
  // The last byte has arrived 1000 character times after the caller began;
  // the driver has it at the first wake-up after that (and, with the FIFO,
  // after the FIFO's time-out of 4 character times for the bytes below its
  // trigger level).
  const uint64_t wakeUp = 1000000;
  EXPECT_LE(took, (c.fifo ? 1004 : 1000) * ch + wakeUp) << took / ch << " character times";
  for (size_t i = waitsBefore + 1; i < clock->waits.size(); ++i)
    ASSERT_EQ(clock->waits[i].fromNs - clock->waits[i - 1].fromNs, 1000000u);  // wake-ups 1 ms apart
  std::string ring;
  while (serial::CharReady(p)) {
    uint8_t b = 0;
    serial::GetChar(p, b);
    ring.push_back(char(b));
  }
  EXPECT_TRUE(ring == line.sent) << "bytes lost or out of order";
  serial::ClosePort(p);
}

INSTANTIATE_TEST_SUITE_P(, LateWakeups,
                         ::testing::Values(LateCase{"FifoOffAllAtOnce", false, false},
                                           LateCase{"FifoOnAllAtOnce", true, false},
                                           LateCase{"FifoOffAtLineRate", false, true},
                                           LateCase{"FifoOnAtLineRate", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
