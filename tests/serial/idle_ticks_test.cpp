// An idle door on the host clock that nobody watches sleeps through a few
// ticks at a time, and the program still reads every tick count, in order,
// each before anything the host brought after it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "door/output/local_screen.h"
#include "platform/line.h"
#include "platform/uart.h"
#include "serial/serial.h"
#include "serial/uart_driver.h"
#include "tests/support/manual_host_clock.h"
#include "tests/support/machine_probe.h"

namespace {

// A caller's byte that reaches the host, as on a socket, once the host's own
// clock has passed arriveHostNs, whatever time the UART pumps the line for.
struct SocketLikeLine : pc::LineEdge {
  vtest::ManualHostClock* clock = nullptr;
  uint64_t arriveHostNs = UINT64_MAX;
  bool visible = false, taken = false;
  std::string sent;
  std::vector<size_t> sentAtIdle;  // what had been sent each time the UART said it was idle
  bool stuck = false;  // output the caller has not taken yet

  bool Dcd() override { return true; }
  int NextByte() override { return visible && !taken ? 'k' : -1; }
  void TakeByte() override { taken = visible; }
  void Transmit(uint8_t byte, uint64_t) override { sent.push_back(char(byte)); }
  void TransmitterIdle() override { sentAtIdle.push_back(sent.size()); }
  bool OutputPending() override { return stuck; }
  void Pump(uint64_t) override { visible = visible || clock->monotonicNs >= arriveHostNs; }
};

// An attached console as the idle wait sees it: someone sees every change.
struct Watcher : pc::TimedDevice {
  void Advance(uint64_t) override {}
  uint64_t NextEventNs() override { return UINT64_MAX; }
  bool Watched() override { return true; }
};

struct Door {
  vtest::ManualHostClock* clock = nullptr;
  std::unique_ptr<pc::Machine> m = vtest::MachineOnManualHost(pc::MachineConfig{}, clock);
  SocketLikeLine* line = nullptr;
  serial::PortRecord* port = nullptr;

  Door() {
    m->MakeCurrent();
    auto owned = std::make_unique<SocketLikeLine>();
    line = owned.get();
    line->clock = clock;
    m->AttachLine(0, std::move(owned));
    serial::InitSerialDriver();
    serial::OpenPort(port, 0, 2000, 100);
    serial::SetLine(port, 115200, 0, 8, 1);
  }
  uint64_t TickNs() const { return m->NsOfTick(1); }

  // Polls as the door's key wait does, for `ticks` ticks; the counts it read,
  // each once, and the count at which the caller's byte was in the ring.
  std::vector<uint32_t> Poll(uint32_t ticks, uint32_t* byteAt = nullptr) {
    std::vector<uint32_t> seen{pc::ReadTickCount()};
    while (seen.back() < seen.front() + ticks) {
      bool inRing = port->InCount > 0;
      uint32_t t = pc::ReadTickCount();
      if (t != seen.back()) seen.push_back(t);
      if (byteAt && *byteAt == 0 && inRing) *byteAt = t;
    }
    return seen;
  }
};

std::vector<uint32_t> EveryCount(uint32_t from, uint32_t count) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i <= count; ++i) v.push_back(from + i);
  return v;
}

struct CadenceCase {
  const char* name;
  bool watched;
  bool outputStuck;
  uint64_t ticksPerWait;
};

void PrintTo(const CadenceCase& c, std::ostream* os) { *os << c.name; }

class IdleTicks : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(IdleTicks, TheProgramReadsEveryTickWhateverTheHostSleeps) {
  Door door;
  Watcher watcher;
  pc::DeviceHandle watching;
  if (GetParam().watched) watching = door.m->AddTimed(&watcher);
  door.line->stuck = GetParam().outputStuck;
  std::vector<uint32_t> seen = door.Poll(40);
  EXPECT_EQ(seen, EveryCount(seen.front(), 40));
  ASSERT_FALSE(door.clock->waits.empty());
  for (const auto& w : door.clock->waits)
    EXPECT_LE(w.deadlineNs - w.fromNs, GetParam().ticksPerWait * door.TickNs());
  EXPECT_NEAR(double(door.clock->waits.size()), 40.0 / double(GetParam().ticksPerWait), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cadence, IdleTicks,
                         ::testing::Values(CadenceCase{"NobodyWatchingWakesEverySixteenthTick", false, false, 16},
                                           CadenceCase{"AWatcherWakesItAtEveryTick", true, false, 1},
                                           CadenceCase{"OutputTheCallerHasNotTakenWakesItAtEveryTick", false,
                                                       true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The byte reaches the host halfway into the third tick of a sleep; the
// ticks slept through before it come first, and then the byte.
TEST(IdleTicksInput, AByteThatEndsTheSleepComesAfterTheTicksBeforeIt) {
  Door door;
  door.clock->wakeEarlyAfterNs = door.TickNs() * 5 / 2;
  door.line->arriveHostNs = door.clock->monotonicNs + door.clock->wakeEarlyAfterNs;
  uint32_t byteAt = 0;
  std::vector<uint32_t> seen = door.Poll(6, &byteAt);
  EXPECT_EQ(seen, EveryCount(seen.front(), 6));
  EXPECT_EQ(byteAt, seen.front() + 2);
}

// Ticks slept through across midnight are given as the BIOS counts them:
// the last counts of the day, then 0 and on.
TEST(IdleTicksInput, TicksCaughtUpAcrossMidnightGoBackToZeroOnce) {
  auto owned = std::make_unique<vtest::ManualHostClock>();
  vtest::ManualHostClock* clock = owned.get();
  clock->monotonicNs = 5'000'000'000ULL;
  pc::Machine ticks(pc::MachineConfig{});  // only for where a tick begins
  clock->timeOfDayNs = ticks.NsOfTick(pc::kTicksPerDay - 2) + 1000;
  pc::MachineConfig cfg;
  cfg.virtualTime = false;
  pc::Machine m(cfg, std::move(owned));
  m.MakeCurrent();
  std::vector<uint32_t> seen{pc::ReadTickCount()};
  bool caughtUpMidnight = false;
  for (int i = 0; i < 100000 && seen.size() < 8; ++i) {
    uint32_t t = pc::ReadTickCount();
    if (t == seen.back()) continue;
    seen.push_back(t);
    caughtUpMidnight = caughtUpMidnight || (t == 0 && m.HostHeld());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{pc::kTicksPerDay - 2, pc::kTicksPerDay - 1, 0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(caughtUpMidnight);
}

// A device whose one event falls just before the end of the second tick of
// a sleep: the sleep ends there, and a host that wakes a few microseconds
// late is already past that tick's end.
struct EventNearTickEnd : pc::TimedDevice {
  uint64_t atNs = UINT64_MAX;
  void Advance(uint64_t nowNs) override {
    if (nowNs >= atNs) atNs = UINT64_MAX;
  }
  uint64_t NextEventNs() override { return atNs; }
};

TEST(IdleTicksInput, AHostALittleLateAfterADeviceEventInsideATickMissesNoCount) {
  Door door;
  EventNearTickEnd device;
  uint64_t secondTickEnd = door.m->TickAfter(door.m->TickAfter(door.m->Now()));
  device.atNs = secondTickEnd - 10'000;
  pc::DeviceHandle listed = door.m->AddTimed(&device);
  door.clock->lateNs = 20'000;
  std::vector<uint32_t> seen = door.Poll(8);
  EXPECT_EQ(seen, EveryCount(seen.front(), 8));
}

// A host that woke the process far later than asked (it was stopped, or
// starved) is not made up for: the program finds the count moved on.
TEST(IdleTicksInput, AHostFarLateIsNotMadeUpFor) {
  Door door;
  door.clock->lateNs = 100 * door.TickNs();
  std::vector<uint32_t> seen = door.Poll(50);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_GT(seen[1] - seen[0], 100u);
}

// The last bytes of a burst are not held back for more: before the idle
// wait sleeps with nothing left to send, the line hears so (and sends what it
// batched), and never while the UART is still sending.
TEST(IdleTicksOutput, TheLineHearsOfAnIdleTransmitterOnlyWhenAllIsSent) {
  Door door;
  for (char c : std::string("echo")) serial::PutChar(door.port, uint8_t(c));
  door.Poll(2);
  EXPECT_EQ(door.line->sent, "echo");
  ASSERT_FALSE(door.line->sentAtIdle.empty());
  for (size_t n : door.line->sentAtIdle) EXPECT_EQ(n, 4u);
}

// The colour adapter's status port as a host sees it: each read takes a
// microsecond of host time. A read far beyond any retrace wait's need ends
// the test instead of hanging it.
struct TimedStatusPort : pc::PortDevice {
  vtest::ManualHostClock* clock = nullptr;
  pc::PortDevice* real = nullptr;
  long reads = 0;
  uint8_t Read(uint16_t port) override {
    if (++reads > 1000000) throw std::runtime_error("the retrace wait never ended");
    clock->monotonicNs += 1000;
    return real->Read(port);
  }
  void Write(uint16_t port, uint8_t v) override { real->Write(port, v); }
};

// A program that redraws the bar's clock on a CGA at a tick it slept through
// waits for the retrace there: the beam stands still while the ticks are
// caught up, so the wait must go on to the end of the catch-up, not spin.
TEST(IdleTicksScreen, ARetraceWaitAtATickBeingCaughtUpEnds) {
  pc::MachineConfig cfg;
  cfg.adapter = pc::Adapter::CGA;
  vtest::ManualHostClock* clock = nullptr;
  std::unique_ptr<pc::Machine> m = vtest::MachineOnManualHost(cfg, clock);
  m->MakeCurrent();
  door::VideoInit();
  ASSERT_TRUE(door::snowCheck);
  TimedStatusPort port;
  port.clock = clock;
  port.real = pc::DeviceAt(*m, 0x3DA);
  ASSERT_NE(port.real, nullptr);
  pc::DeviceHandle mapped = m->MapPorts(0x3DA, 1, &port);
  for (int i = 0; i < 100000 && !m->HostHeld(); ++i) pc::ReadTickCount();
  ASSERT_TRUE(m->HostHeld());
  EXPECT_NO_THROW(door::FastWrite("12:34", 25, 70, 0x70));
  EXPECT_EQ(m->RowText(25).substr(69, 5), "12:34");
}

}  // namespace
