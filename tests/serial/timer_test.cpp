// The tick timer over the BIOS count, across midnight too.
#include "serial_fixture.h"
#include "tests/support/case_names.h"
#include "tests/support/world_script.h"

namespace {

struct TimerCase {
  uint32_t start;
  int32_t length;
  uint64_t at;  // ticks since boot day 0; a day or more means after midnight
  bool expired;
};

// This text is both the printed parameter and, through TestNameOf, the test's name. It carries all
// four fields because gtest rejects two cases of one suite with equal names.
std::string NameOf(const TimerCase& c) {
  return "Start " + std::to_string(c.start) + " Length " + std::to_string(c.length) + " At " + std::to_string(c.at) +
         (c.expired ? " Expired" : " Running");
}
void PrintTo(const TimerCase& c, std::ostream* os) { *os << NameOf(c); }

class Timer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Timer, ExpiresOnceMoreThanItsLengthHasPassed) {
  const TimerCase c = GetParam();
  pc::MachineConfig cfg;
  cfg.startTick = c.start;
  pc::Machine m(cfg);
  m.MakeCurrent();
  serial::InitSerialDriver();
  serial::TickTimer t;
  serial::TimerStart(t, c.length);
  EXPECT_EQ(t.Start, int32_t(c.start));
  vtest::AdvanceTo(m, m.NsOfTick(c.at));
  // The limit is strict: from 1000 with length 100, tick 1100 is exactly 100 later and still
  // running, while 1101 has expired.
  EXPECT_EQ(serial::TimerExpired(t), c.expired) << c.at;
}

// A day holds 1573040 ticks, so a start of 1573000 with length 100 runs out after midnight:
// 1573040 + 60 is 100 ticks on and still running, one more expires it.
INSTANTIATE_TEST_SUITE_P(Ticks, Timer,
                         ::testing::Values(TimerCase{1000, 100, 1100, false},
                                           TimerCase{1000, 100, 1101, true},
                                           TimerCase{1573000, 100, 1573039, false},
                                           TimerCase{1573000, 100, 1573040 + 60, false},
                                           TimerCase{1573000, 100, 1573040 + 61, true},
                                           TimerCase{1000, 0, 1000, false},
                                           TimerCase{1000, 0, 1001, true}),
                         [](const ::testing::TestParamInfo<TimerCase>& info) {
                           return vtest::TestNameOf(NameOf(info.param));
                         });

TEST(TimerLength, IsCappedAtOneDay) {
  pc::MachineConfig cfg;
  cfg.startTick = 5000;
  pc::Machine m(cfg);
  m.MakeCurrent();
  serial::InitSerialDriver();
  serial::TickTimer t;
  // 2000000 is more than a day's 1573040 ticks, so only a day is added. Expiry becomes 1578040,
  // stored without wrapping at midnight.
  serial::TimerStart(t, 2000000);
  EXPECT_EQ(t.Start, 5000);
  EXPECT_EQ(t.Expiry, 5000 + 1573040);
}

}  // namespace
