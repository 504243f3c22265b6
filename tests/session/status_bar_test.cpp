// The status bar's cells and attributes, field by field and mode by mode.
#include <gtest/gtest.h>

#include "door/session/door_state.h"
#include "door/session/status_bar.h"
#include "tests/support/door_harness.h"
#include "tests/support/machine_probe.h"

namespace {

using vtest::DoorWorld;

// Adds n spaces before cutting to n, so a short text is filled and a long one truncated; either
// way the result is exactly n characters.
std::string Pad(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// The bar as start-up draws it, for the default caller of the harness.
TEST(StatusBar, DrawsEveryFieldInItsPlace) {
  DoorWorld w;
  w.SetDrop("callerName", std::string(30, 'N'));  // shows its first 28
  w.SetDrop("securityLevel", 5);
  w.SetDrop("confAccess", "xy");
  w.SetDrop("flagC", 1);
  // Amounts are shown rounded to whole numbers: 2.5 becomes 3, and 1234567.49 drops to 1234567.
  w.SetDrop("ulAmount", 2.5);
  w.SetDrop("ulCount", -3);
  w.SetDrop("dlAmount", 1234567.49);
  w.SetDrop("dlCount", 12);
  // 3659 / 60 is 60.98, shown as 60, so minutes are cut and not rounded.
  w.SetDrop("secondsLeft", 3659);
  // The memory field counts in thousands: 86999 gives 86, where division by 1024 would give 84.
  w.machineConfig.heapBytes = 86999;
  EXPECT_EQ(w.RunSession([] {}), 0);
  // The widths add up to the full row: 28 + 1 + 12 + 1 + 17 + 1 + 14 + 1 + 5 = 80. A field that
  // grows or shrinks shifts all that follow it.
  EXPECT_EQ(w.Row(1), std::string(28, 'N') + " " + "SecLvl:[5  ]" + " " + "Left: 60         " + " " +
                          "Flags:[AsCqf-]" + " " + " 86kb");
  EXPECT_EQ(w.Row(2), Pad("Testville", 28) + " " + "CnfAxs:[XY ]" + " " + "UL:" + Pad("3(-3)", 16) + "DL:" +
                          Pad("1234567(12)", 16));
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 80; ++c) EXPECT_EQ(w.Attr(c, r), 0x1F) << c << "," << r;
}

TEST(StatusBar, ShortNameAndTimeLeft) {
  // Division goes toward zero: 59 gives 0, and -61 gives -1 where rounding down would give -2.
  for (auto [seconds, minutes] : {std::pair{59, "0"}, {3600, "60"}, {-61, "-1"}}) {
    DoorWorld w;
    w.SetDrop("callerName", "Bo Ek");
    w.SetDrop("secondsLeft", seconds);
    EXPECT_EQ(w.RunSession([] { door::DrawStatusBar(door::BarMode::kWhole); }), 0);
    EXPECT_EQ(w.Row(1).substr(0, 28), "Bo Ek" + std::string(23, ' '));
    // substr counts from 0, so offset 42 is screen column 43, where the time field's 17 characters
    // begin.
    EXPECT_EQ(w.Row(1).substr(42, 17), Pad(std::string("Left: ") + minutes, 17)) << seconds;
  }
}

TEST(StatusBar, TheNameBlinksInItsOwnColourWhileTheCallerWantsAChat) {
  DoorWorld w;
  w.SetDrop("wantsChat", 1);
  w.SetConfig("barForeground", 14);
  w.SetConfig("barBackground", 3);
  w.SetConfig("wantsChatForeground", 12);
  EXPECT_EQ(w.RunSession([] {}), 0);
  // Background times 16, plus foreground, plus 128 for the blink bit: 48 + 12 + 128 = 188. The
  // rest of the bar, including the location under the name, stays at 48 + 14 = 62.
  for (int c = 1; c <= 28; ++c) EXPECT_EQ(w.Attr(c, 1), 3 * 16 + 12 + 128) << c;
  for (int c = 29; c <= 80; ++c) EXPECT_EQ(w.Attr(c, 1), 3 * 16 + 14) << c;
  for (int c = 1; c <= 28; ++c) EXPECT_EQ(w.Attr(c, 2), 3 * 16 + 14) << c;
}

TEST(StatusBar, AttributesWrapAtAByte) {
  DoorWorld w;
  w.SetConfig("barForeground", 200);
  w.SetConfig("barBackground", 17);
  EXPECT_EQ(w.RunSession([] {}), 0);
  // 17 * 16 + 200 is 472, which leaves 216 in a byte. The cast makes the expected value wrap the
  // same way.
  EXPECT_EQ(w.Attr(40, 2), uint8_t(17 * 16 + 200));
}

TEST(StatusBar, ModeThreeRedrawsTimeOnlyForANamedCaller) {
  for (bool named : {true, false}) {
    DoorWorld w;
    if (!named) w.SetDrop("callerName", "");
    std::string row;
    EXPECT_EQ(w.RunSession([&] {
      EXPECT_EQ(w.Row(1).substr(42, 8), "Left: 60");  // mode 1 draws it either way
      // Both figures change before the redraw, so a field left alone can be told from one drawn
      // again: 600 seconds would read 10, the old value 60.
      door::door.drop.secondsLeft = 600;
      vtest::StateOf(w.machine()).heapUsed += 5000;
      door::DrawStatusBar(door::BarMode::kTimeAndMemory);
      row = w.Row(1);
    }), 0);
    EXPECT_EQ(row.substr(42, 8), named ? "Left: 10" : "Left: 60");
    // Memory is redrawn with or without a name; the name decides just the time.
    EXPECT_EQ(row.substr(75, 5), "384kb");
  }
}

TEST(StatusBar, BlankingModesAndOtherModes) {
  DoorWorld w;
  std::string rows4, rows6, rows7;
  std::vector<uint8_t> attrs4, attrs6;
  EXPECT_EQ(w.RunSession([&] {
    std::string before = w.Row(1) + w.Row(2);
    door::DrawStatusBar(door::BarMode(7));
    door::DrawStatusBar(door::BarMode(0));
    rows7 = w.Row(1) + w.Row(2);
    EXPECT_EQ(rows7, before);
    door::DrawStatusBar(door::BarMode::kBlank);
    rows4 = w.Row(1) + w.Row(2);
    // Puts the two rows' attributes in turn into one list, 160 entries in all.
    for (int c = 1; c <= 80; ++c) attrs4.push_back(w.Attr(c, 1)), attrs4.push_back(w.Attr(c, 2));
    door::DrawStatusBar(door::BarMode::kRemove);
    rows6 = w.Row(1) + w.Row(2);
    for (int c = 1; c <= 80; ++c) attrs6.push_back(w.Attr(c, 1)), attrs6.push_back(w.Attr(c, 2));
  }), 0);
  EXPECT_EQ(rows4, std::string(160, ' '));
  EXPECT_EQ(rows6, std::string(160, ' '));
  // Both modes leave spaces, so the attributes tell them apart: kBlank keeps the bar's colour,
  // kRemove sets 0.
  EXPECT_EQ(attrs4, std::vector<uint8_t>(160, 0x1F));
  EXPECT_EQ(attrs6, std::vector<uint8_t>(160, 0));
}

TEST(StatusBar, ModesTwoAndFiveDrawOnlyTheirFields) {
  DoorWorld w;
  EXPECT_EQ(w.RunSession([&] {
    door::DrawStatusBar(door::BarMode::kBlank);
    door::DrawStatusBar(door::BarMode::kNames);
    EXPECT_EQ(w.Row(1), Pad("Test Caller", 80));
    EXPECT_EQ(w.Row(2), Pad("Testville", 80));
    // Clears the names again, so that whatever shows up next was drawn by kFlags.
    door::DrawStatusBar(door::BarMode::kBlank);
    door::DrawStatusBar(door::BarMode::kFlags);
    // A set flag shows as a capital: C is small here, but large in the first test, which sets
    // flagC. 60 + 14 + 6 fills the row.
    EXPECT_EQ(w.Row(1), std::string(60, ' ') + "Flags:[Ascqf-]" + std::string(6, ' '));
    EXPECT_EQ(w.Row(2), std::string(80, ' '));
  }), 0);
}

TEST(StatusBar, StartUpWithTheCursorInTheBarRowsPutsItUnderTheBar) {
  DoorWorld w;
  int x = 0, y = 0, top = 0;
  EXPECT_EQ(w.RunSession([&] {
    x = pc::WhereX();
    y = pc::WhereY();
    top = pc::WindowTop();
  }), 0);
  EXPECT_EQ(top, 3);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  // cursorRow counts from the top of the screen, WhereY from the top of the window: row 1 of a
  // window starting at row 3 is screen row 3.
  EXPECT_EQ(door::door.cursorRow, 3);
}

}  // namespace
