// The local ANSI emulator, fed through WriteAnsi as the door does.
#include <gtest/gtest.h>

#include "door/output/output_paths.h"
#include "door/session/door_state.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/bbs_fixture.h"
#include "tests/support/case_names.h"

namespace {

using door::door;

// Feeds escape sequences to door::WriteAnsi and checks what they do to the local screen. Two
// tables drive the parametrised tests for cursor moves and colours; single tests cover a smaller
// window, split sequences, erasing and plain text. A test builds its DoorBench first, then sets
// the window, cursor or attribute it needs, and only then writes. Results come from the console,
// the shared door object and the cells read through the bench.
const std::string E = "\x1b";

struct Move {
  const char* name;
  int column, row;   // window cursor before
  std::string text;  // fed in one WriteAnsi
  int toColumn, toRow;
};

// A count is cut to its low eight bits before zero is turned into one, so 256 becomes 0, then 1,
// and moves from column 3 to 2. Moves past an edge of the full screen stop there.
const Move kMoves[] = {
    {"Position", 1, 1, E + "[10;20H", 20, 10},
    {"PositionF", 1, 1, E + "[3;4f", 4, 3},
    {"Home", 30, 12, E + "[H", 1, 1},
    {"FarCorner", 1, 1, E + "[99;99H", 80, 25},
    {"ZeroCountsAsOne", 5, 5, E + "[0;0H", 1, 1},
    {"LowEightBits", 5, 5, E + "[257;300H", 44, 1},  // 257 is 1, 300 is 44
    {"RowOnly", 5, 5, E + "[7H", 1, 7},
    {"ColumnOnly", 5, 5, E + "[;7H", 7, 1},
    {"Up", 5, 10, E + "[3A", 5, 7},
    {"UpStopsAtTheTop", 5, 2, E + "[9A", 5, 1},
    {"UpOneByDefault", 5, 10, E + "[A", 5, 9},
    {"Down", 5, 10, E + "[2B", 5, 12},
    {"DownStopsAt25", 5, 20, E + "[9B", 5, 25},
    {"ForwardStopsAt80", 78, 1, E + "[5C", 80, 1},
    {"BackStopsAt1", 3, 1, E + "[5D", 1, 1},
    {"Back256IsOne", 3, 1, E + "[256D", 2, 1},
    {"RestoreBeforeSaveIsIgnored", 9, 9, E + "[u", 9, 9},
    {"SaveAndRestore", 9, 9, E + "[s" + E + "[H" + E + "[u", 9, 9},
};

void PrintTo(const Move& m, std::ostream* os) { *os << m.name; }

class AnsiMoves : public ::testing::TestWithParam<Move> {};

TEST_P(AnsiMoves, FullScreenWindow) {
  const Move& mv = GetParam();
  testbbs::DoorBench bench;
  pc::GotoXY(mv.column, mv.row);
  door::WriteAnsi(mv.text);
  EXPECT_EQ(pc::WhereX(), mv.toColumn);
  EXPECT_EQ(pc::WhereY(), mv.toRow);
  // door holds screen coordinates, which equal the window's here only because the window is the
  // full screen.
  EXPECT_EQ(door.cursorColumn, mv.toColumn);
  EXPECT_EQ(door.cursorRow, mv.toRow);
  EXPECT_EQ(bench.Cells(mv.row), std::string(80, ' '));  // nothing written
  // The sequence reaches the caller unchanged, even where the local cursor stopped at an edge.
  EXPECT_EQ(bench.Captured(), mv.text);
}

INSTANTIATE_TEST_SUITE_P(Ansi, AnsiMoves, ::testing::ValuesIn(kMoves), vtest::CaseName());

TEST(AnsiEmulator, MovesBeyondAWindowOf23RowsAreIgnored) {
  testbbs::DoorBench bench;
  door.drop.statusBarOn = 1;
  pc::ConsoleWindow(1, 3, 80, 25);
  // The window has rows 1 to 23. From row 20, nine down passes row 23, and the move is dropped
  // whole instead of stopping at the edge.
  for (const std::string& seq : {E + "[99;99H", E + "[24;1H", E + "[25;10H", E + "[9B"}) {
    pc::GotoXY(5, 20);
    door::WriteAnsi(seq);
    EXPECT_EQ(pc::WhereX(), 5) << seq.substr(1);
    EXPECT_EQ(pc::WhereY(), 20) << seq.substr(1);
    EXPECT_EQ(door.cursorRow, 22);  // screen row
  }
  // Row 23 is still inside; with the window starting at screen row 3 it is screen row 25.
  door::WriteAnsi(E + "[23;80H");
  EXPECT_EQ(door.cursorRow, 25);
  EXPECT_EQ(door.cursorColumn, 80);
}

struct Colour {
  const char* name;
  uint8_t before;
  std::string text;
  uint8_t after;
};

// Bit 7 is blink, bits 4 to 6 background, bit 3 intensity, bits 0 to 2 foreground. ANSI and the PC
// number red and blue the other way round, so 36;41 gives 0x43. Only the first ten parameter
// characters count: in 1;1;1;1;1;33 the 33 is lost and 0x07 just gains intensity.
const Colour kColours[] = {
    {"YellowOnBlue", 0x07, E + "[1;33;44m", 0x1E},
    {"EmptyChangesNothing", 0x1E, E + "[m", 0x1E},
    {"Reset", 0x9F, E + "[0m", 0x07},
    {"ResetBy256", 0x1F, E + "[256m", 0x07},
    {"Blink", 0x07, E + "[5m", 0x87},
    {"Reverse", 0x17, E + "[7m", 0x71},
    {"ReverseDropsIntensityKeepsBlink", 0x9F, E + "[7m", 0xF1},
    {"ForegroundKeepsIntensityAndBackground", 0x1F, E + "[31m", 0x1C},
    {"AnsiOrder", 0x00, E + "[36;41m", 0x43},
    {"BackgroundKeepsBlink", 0x8F, E + "[42m", 0xAF},
    {"OthersIgnored", 0x07, E + "[2;38;48;99m", 0x07},
    {"ParametersKeepTenCharacters", 0x07, E + "[1;1;1;1;1;33m", 0x0F},
    {"SplitOverTwoTexts", 0x07, E + "[1;3|4m", 0x09},  // '|' marks the split
};

void PrintTo(const Colour& c, std::ostream* os) { *os << c.name; }

class AnsiColours : public ::testing::TestWithParam<Colour> {};

TEST_P(AnsiColours, LocalAttribute) {
  const Colour& c = GetParam();
  testbbs::DoorBench bench;
  pc::SetTextAttr(c.before);
  size_t split = c.text.find('|');
  if (split == std::string::npos) {
    door::WriteAnsi(c.text);
  } else {
    door::WriteAnsi(c.text.substr(0, split));
    door::WriteAnsi(c.text.substr(split + 1));
  }
  EXPECT_EQ(pc::TextAttr(), c.after);
  EXPECT_EQ(pc::WhereX(), 1);
  // A finished sequence leaves no state behind that would swallow the next text.
  EXPECT_EQ(door.ansiState, door::AnsiState::Plain);
  EXPECT_TRUE(door.ansiParams.empty());
}

INSTANTIATE_TEST_SUITE_P(Ansi, AnsiColours, ::testing::ValuesIn(kColours), vtest::CaseName());

TEST(AnsiEmulator, LocalMonoIgnoresColours) {
  testbbs::DoorBench bench;
  door.config.localMono = 1;
  door::WriteAnsi(E + "[1;31;44m" + "x");
  EXPECT_EQ(pc::TextAttr(), 0x07);
  EXPECT_EQ(bench.Cells(1, 1, 1), "x");
}

TEST(AnsiEmulator, SplitSequenceWorksAsOne) {
  testbbs::DoorBench bench;
  door::WriteAnsi("ab" + E);
  // The cut falls inside a number, so 1 and the 0 of the next call must join to row 10.
  door::WriteAnsi("[1");
  door::WriteAnsi("0;20");
  door::WriteAnsi("Hc");
  EXPECT_EQ(bench.Cells(1, 1, 3), "ab ");
  EXPECT_EQ(bench.Cells(10, 20, 20), "c");
  EXPECT_EQ(door.cursorColumn, 21);
  EXPECT_EQ(door.cursorRow, 10);
}

TEST(AnsiEmulator, UnknownCharactersEndTheSequenceUnwritten) {
  testbbs::DoorBench bench;
  // The characters ?, ( and x each end their sequence and vanish; what follows them is plain text
  // again.
  door::WriteAnsi(E + "[?7h|" + E + "(AB|" + E + "[5;x!");
  EXPECT_EQ(bench.Cells(1, 1, 8), "7h|AB|! ");
}

// A 2 in second place clears too, but 258 does not, although its low eight bits are 2.
TEST(AnsiEmulator, EraseDisplayOnlyForTwo) {
  struct Case {
    std::string text;
    bool clears;
  } cases[] = {
      {E + "[2J", true}, {"\f", true}, {E + "[J", false}, {E + "[0J", false},
      {E + "[1;2J", true}, {E + "[;2J", true}, {E + "[258J", false}, {E + "[3J", false},
  };
  for (const Case& c : cases) {
    testbbs::DoorBench bench;
    pc::ConsoleWindow(1, 2, 80, 25);
    pc::ConsoleWrite("filled");
    // Set after the text is written, so the 0x1E checked in the last corner can only come from the
    // clear.
    pc::SetTextAttr(0x1E);
    door::WriteAnsi(c.text);
    EXPECT_EQ(bench.Cells(2, 1, 6), c.clears ? "      " : "filled") << c.text.substr(1);
    if (c.clears) {
      EXPECT_EQ(bench.Attrs(25, 80, 80), "1E");
      EXPECT_EQ(door.cursorColumn, 1);
      EXPECT_EQ(door.cursorRow, 1);  // window row 1, no status bar
    }
  }
}

TEST(AnsiEmulator, ClearToEndOfLineIgnoresParameters) {
  testbbs::DoorBench bench;
  pc::ConsoleWrite("0123456789");
  pc::GotoXY(4, 1);
  pc::SetTextAttr(0x20);
  door::WriteAnsi(E + "[2K");
  EXPECT_EQ(bench.Cells(1, 1, 11), "012        ");
  EXPECT_EQ(bench.Attrs(1, 3, 4), "0720");
  EXPECT_EQ(pc::WhereX(), 4);
}

TEST(AnsiEmulator, PlainTextUsesTheConsoleRules) {
  testbbs::DoorBench bench;
  // The x fills column 80, y wraps to row 2, and the bell sounds without moving the cursor.
  door::WriteAnsi(std::string(79, '-') + "xy\x07");
  EXPECT_EQ(bench.Cells(1, 80, 80), "x");
  EXPECT_EQ(bench.Cells(2, 1, 2), "y ");
  EXPECT_EQ(bench.probe.beeps, 1);
  EXPECT_EQ(door.cursorColumn, 2);
  EXPECT_EQ(door.cursorRow, 2);
}

}  // namespace
