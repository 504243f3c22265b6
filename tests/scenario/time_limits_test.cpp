// The caller's time: the two-minute warning, time up, the sysop's five
// minutes, the idle time-out, and a session that runs over midnight.
#include <gtest/gtest.h>

#include "door/session/door_state.h"
#include "door/session/key_input.h"
#include "door/session/pause_prompt.h"
#include "tests/support/door_harness.h"
#include "tests/support/world_script.h"

namespace {

using vtest::DoorWorld;
namespace scan = vtest::scan;

const std::string kWarning = "\r\nWarning only 2 minutes left!!!\r\n\n";

int32_t SecondsLeftAfter(const DoorWorld& w) { return door::ReadI32(w.DropAfter().data(), 368); }

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

void WaitForever() {
  for (;;) door::GetKey();
}

TEST(TimeLimits, NoTimeLeftEndsAtTheFirstPoll) {
  for (int32_t left : {0, -5}) {
    DoorWorld w;
    w.SetDrop("secondsLeft", left);
    w.SetDrop("captureOn", 1);
    bool reached = false;
    EXPECT_EQ(w.RunSession([&] {
      door::GetKey();
      reached = true;
    }), 0);
    EXPECT_FALSE(reached);
    EXPECT_EQ(SecondsLeftAfter(w), left);
    EXPECT_EQ(w.Capture(), "") << "no message";
    EXPECT_LT(w.Seconds(), 0.1);
  }
}

TEST(TimeLimits, WarnsOnceAtTwoMinutesAndEndsWhenTimeIsUp) {
  DoorWorld w;
  w.SetDrop("secondsLeft", 130);
  w.SetDrop("captureOn", 1);
  double warnedAt = -1;
  w.When([&] { return w.ScreenHas("Warning only 2 minutes left!!!"); }, [&] { warnedAt = w.Seconds(); });
  EXPECT_EQ(w.RunSession(WaitForever), 0);
  EXPECT_NEAR(warnedAt, 10.0, 0.1);  // 121 s left: nothing yet; 120 s: the warning
  EXPECT_EQ(w.Capture(), kWarning);
  EXPECT_NEAR(w.Seconds(), 130.0, 0.2);
  EXPECT_EQ(SecondsLeftAfter(w), 0);
}

TEST(TimeLimits, PgUpReArmsTheWarning) {
  DoorWorld w;
  w.SetDrop("secondsLeft", 100);
  w.SetDrop("captureOn", 1);
  w.At(1.0, [&] { w.Ext(scan::PgUp); });
  EXPECT_EQ(w.RunSession(WaitForever), 0);
  // Warned at once, again when 400 s had fallen to 120, then idle after 300 s.
  EXPECT_EQ(Count(w.Capture(), kWarning), 2u);
  EXPECT_NEAR(w.Seconds(), 300.0, 0.2);
  EXPECT_EQ(SecondsLeftAfter(w), 100);
}

TEST(TimeLimits, PgDnBelowZeroEndsAtTheNextPoll) {
  DoorWorld w;
  w.SetDrop("secondsLeft", 200);
  w.At(1.0, [&] { w.Ext(scan::PgDn); });
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_NEAR(w.Seconds(), 1.0, 0.1);
  EXPECT_EQ(SecondsLeftAfter(w), 200 - 300);  // one second is 18 ticks, counted as 0 s
}

// The time left stays within 32 bits at both ends: PgUp on the most time
// keeps it, and the least time, with a few seconds gone before the first
// poll, is still no time at all.
TEST(TimeLimits, TheTimeLeftStaysPutAtTheEndsOfItsRange) {
  DoorWorld w;
  w.SetDrop("secondsLeft", 2147483647.0);
  w.At(1.0, [&] { w.Ext(scan::PgUp); });
  EXPECT_EQ(w.RunSession(WaitForever), 0);
  EXPECT_NEAR(w.Seconds(), 300.0, 0.2);  // idle, not time up
  EXPECT_EQ(SecondsLeftAfter(w), 2147483647 - 300);

  DoorWorld least;
  least.SetDrop("secondsLeft", -2147483648.0);
  EXPECT_EQ(least.RunSession([&] {
    vtest::AdvanceBy(least.machine(), 5.0);
    door::GetKey();
  }), 0);
  EXPECT_EQ(SecondsLeftAfter(least), INT32_MIN);
}

TEST(TimeLimits, OnlySysopKeysDoNotKeepTheCallerAlive) {
  DoorWorld w;
  w.SetMacro(1, "macro");
  w.At(50, [&] { w.Ext(scan::AltS); });
  w.At(100, [&] { w.Ext(scan::Up); });
  w.At(150, [&] { w.Ext(scan::F10); });
  w.At(200, [&] { w.Ext(scan::ShiftF1); });
  w.At(250, [&] { w.Ext(scan::PgUp); });
  w.At(260, [&] { w.Ext(scan::PgDn); });
  EXPECT_EQ(w.RunSession(WaitForever), 0);
  EXPECT_NEAR(w.Seconds(), 300.0, 0.2);
  EXPECT_EQ(SecondsLeftAfter(w), 3600 - 300);
}

TEST(TimeLimits, ACallerKeyRestartsTheIdleTime) {
  DoorWorld w;
  w.At(200, [&] { w.Text("x"); });
  EXPECT_EQ(w.RunSession(WaitForever), 0);
  EXPECT_NEAR(w.Seconds(), 500.0, 0.2);
}

TEST(TimeLimits, ASessionOverMidnightKeepsCounting) {
  DoorWorld w;
  w.machineConfig.startTick = pc::kTicksPerDay - 1092;  // a minute before midnight
  w.At(120, [&] { w.Text("\r"); });
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_EQ(SecondsLeftAfter(w), 3600 - 120);
}

TEST(TimeLimits, IdleTimeOutEndsAtThePausePrompt) {
  DoorWorld w;
  w.SetDrop("captureOn", 1);
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_NEAR(w.Seconds(), 300.0, 0.2);
  EXPECT_EQ(SecondsLeftAfter(w), 3300);
}

}  // namespace
