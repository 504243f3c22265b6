// Whole seconds from BIOS ticks, and the clock carried over midnight.
#include <gtest/gtest.h>

#include <optional>

#include "door/session/door_state.h"
#include "door/session/session_clock.h"
#include "platform/machine.h"
#include "tests/support/case_names.h"
#include "tests/support/world_script.h"

namespace {

struct ClockCase {
  int32_t ticks;
  int32_t seconds;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.ticks << " ticks: " << c.seconds << " s"; }

class ElapsedSecondsTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ElapsedSecondsTest, DividesBy18Point2TowardZero) {
  pc::MachineConfig cfg;
  cfg.startTick = 100000;
  pc::Machine m(cfg);
  m.MakeCurrent();
  uint32_t now = door::SessionTicks();
  EXPECT_EQ(door::ElapsedSeconds(now - uint32_t(GetParam().ticks)), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(Ticks, ElapsedSecondsTest,
                         ::testing::Values(ClockCase{0, 0}, ClockCase{18, 0}, ClockCase{19, 1},
                                           ClockCase{91, 5}, ClockCase{182, 10}, ClockCase{1092, 60},
                                           ClockCase{65536, 3600}, ClockCase{-19, -1}, ClockCase{-18, 0},
                                           ClockCase{1573040, 86430}),
                         [](const ::testing::TestParamInfo<ClockCase>& info) {
                           return vtest::TestNameOf("Ticks " + std::to_string(info.param.ticks) + " Seconds " +
                                                    std::to_string(info.param.seconds));
                         });

TEST(SessionClock, KeepsGrowingOverMidnight) {
  pc::MachineConfig cfg;
  cfg.startTick = pc::kTicksPerDay - 182;  // ten seconds before midnight
  pc::Machine m(cfg);
  m.MakeCurrent();
  door::door.sessionStartTick = door::SessionTicks();
  door::door.drop.secondsLeft = 3600;
  vtest::AdvanceBy(m, 5.0);
  EXPECT_EQ(door::ElapsedSeconds(door::door.sessionStartTick), 5);
  vtest::AdvanceBy(m, 10.0);  // past midnight: the BIOS count is small again
  EXPECT_LT(pc::ReadTickCount(), 200u);
  EXPECT_EQ(door::ElapsedSeconds(door::door.sessionStartTick), 15);
  vtest::AdvanceBy(m, 3600.0);
  // 3615 s of the PC's clock are 65816 ticks, which the door counts as 3616 s.
  EXPECT_EQ(door::TimeLeft(), 3600 - 3616);
}

// The console asks for the time left between the door's own readings of the
// clock. It must get what the door would store at that tick, and asking must
// not count a midnight for the door.
struct TimeLeftAtCase {
  const char* name;
  uint32_t startTick;
  uint32_t ticksLater;
  uint32_t daysPretended;  // midnights the door has already counted
  int32_t secondsLeft;
  int16_t adjustment;
  std::optional<int32_t> expected;  // left out where only agreeing with TimeLeft matters
};

void PrintTo(const TimeLeftAtCase& c, std::ostream* os) { *os << c.name; }

class TimeLeftAtTest : public ::testing::TestWithParam<TimeLeftAtCase> {};

TEST_P(TimeLeftAtTest, IsWhatTheDoorWouldStoreAndMovesNoClock) {
  const TimeLeftAtCase& c = GetParam();
  pc::MachineConfig cfg;
  cfg.startTick = c.startTick;
  pc::Machine m(cfg);
  m.MakeCurrent();
  door::door.sessionStartTick = door::SessionTicks();
  door::door.midnightsPassed = c.daysPretended;
  door::door.drop.secondsLeft = c.secondsLeft;
  door::AdjustTime(c.adjustment);
  vtest::AdvanceTo(m, m.NsOfTick(uint64_t(c.startTick) + c.ticksLater));

  uint32_t now = m.Ticks();
  int32_t left = door::TimeLeftAt(now);
  EXPECT_EQ(door::door.lastTickSeen, c.startTick);
  EXPECT_EQ(door::door.midnightsPassed, c.daysPretended);
  if (c.expected) {
    EXPECT_EQ(left, *c.expected);
  }
  EXPECT_EQ(pc::ReadTickCount(), now);
  EXPECT_EQ(door::TimeLeft(), left);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, TimeLeftAtTest,
    ::testing::Values(TimeLeftAtCase{"18 ticks", 100000, 18, 0, 5400, 0, 5400},
                      TimeLeftAtCase{"19 ticks", 100000, 19, 0, 5400, 0, 5399},
                      TimeLeftAtCase{"65536 ticks of 90 minutes", 100000, 65536, 0, 5400, 0, 1800},
                      TimeLeftAtCase{"PgUp then 65536 ticks", 100000, 65536, 0, 5400, 300, 2100},
                      TimeLeftAtCase{"PgDn under 300 seconds", 100000, 19, 0, 200, -300, -101},
                      TimeLeftAtCase{"midnight the door has not seen", pc::kTicksPerDay - 100, 160, 0, 3600, 0, 3592},
                      TimeLeftAtCase{"1366 days, past a signed 32 bit count of ticks", 0, 0, 1366, 3600, 0, {}}),
    vtest::CaseName());

}  // namespace
