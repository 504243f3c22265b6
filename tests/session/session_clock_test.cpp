// Whole seconds from BIOS ticks, and the clock carried over midnight.
#include <gtest/gtest.h>

#include "door/session/door_state.h"
#include "door/session/session_clock.h"
#include "platform/machine.h"
#include "tests/support/case_names.h"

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
  door::ResetDoorState();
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
  door::ResetDoorState();
  door::door.sessionStartTick = door::SessionTicks();
  door::door.drop.secondsLeft = 3600;
  m.AdvanceBy(5.0);
  EXPECT_EQ(door::ElapsedSeconds(door::door.sessionStartTick), 5);
  m.AdvanceBy(10.0);  // past midnight: the BIOS count is small again
  EXPECT_LT(pc::ReadTickCount(), 200u);
  EXPECT_EQ(door::ElapsedSeconds(door::door.sessionStartTick), 15);
  m.AdvanceBy(3600.0);
  // 3615 s of the PC's clock are 65816 ticks, which the door counts as 3616 s.
  EXPECT_EQ(door::TimeLeft(), 3600 - 3616);
}

}  // namespace
