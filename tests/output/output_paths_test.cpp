// The output paths: the caller and the capture file get the text as given,
// the local screen gets it at the door's output position, with the local
// console's line ends scrolling the window.
#include <gtest/gtest.h>

#include "door/output/colour_writer.h"
#include "door/output/local_screen.h"
#include "door/output/output_paths.h"
#include "door/session/door_state.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/bbs_fixture.h"
#include "tests/support/machine_probe.h"

namespace {

using door::door;

// Fills each row with its own letter so scrolls show.
void Letters(pc::Machine& m) {
  // A cell is two bytes and a row 160, so the character byte sits at an even offset and the
  // attribute byte after it is left alone. Row 1 becomes all A and row 25 all Y, so the letter
  // found in a row tells which row it came from.
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) vtest::StateOf(m).colourMemory[size_t((r - 1) * 160 + (c - 1) * 2)] = uint8_t('A' + r - 1);
}

// The door keeps its own position beside the console cursor. Both are set here so that a test
// starts with the two in agreement.
void Place(int column, int row) {
  door.cursorColumn = uint8_t(column);
  door.cursorRow = uint8_t(row);
  door::PlaceCursor(column, row);
}

// The lone LF leaves column 5, row 3 as it was, and the CR LF pair moves down one row, not two.
// The capture still holds all three bytes.
TEST(EchoLocal, CrLfBeginsTheNextLineAndLfAloneDoesNothingLocally) {
  testbbs::DoorBench bench;
  Place(5, 3);
  door::EchoLocal("\n");
  EXPECT_EQ(door.cursorColumn, 5);
  EXPECT_EQ(door.cursorRow, 3);
  door::EchoLocal("\r\n");
  EXPECT_EQ(door.cursorColumn, 1);
  EXPECT_EQ(door.cursorRow, 4);
  EXPECT_EQ(bench.Captured(), "\n\r\n");
  EXPECT_EQ(bench.probe.consoleLog, "");  // no console line end
}

// The cursor stands at column 3 after "ab", so the backspace goes to column 2 and blanks it. The
// blank keeps attribute 1Eh.
TEST(EchoLocal, BackspaceBlanksTheCellBefore) {
  testbbs::DoorBench bench;
  pc::SetTextAttr(0x1E);
  door::EchoLocal("ab\b");
  EXPECT_EQ(bench.Cells(1, 1, 3), "a  ");
  EXPECT_EQ(bench.Attrs(1, 1, 2), "1E1E");
  EXPECT_EQ(door.cursorColumn, 2);
  // From column 2 the first backspace blanks column 1 and the second has nowhere to go, yet both
  // reach the capture.
  door::EchoLocal("\b\b");  // at column 1 it stays there
  EXPECT_EQ(door.cursorColumn, 1);
  EXPECT_EQ(bench.Cells(1, 1, 1), " ");
  EXPECT_EQ(bench.Captured(), "ab\b\b\b");  // one byte each in the capture
}

// The 80th character fills row 10 and wraps at once, without waiting for another character, which
// costs one console line end.
TEST(EchoLocal, WrapAboveTheLastRowMovesTheConsoleCursorDown) {
  testbbs::DoorBench bench;
  Letters(*bench.machine);
  Place(1, 10);
  door::WriteCoded(std::string(80, 'x'));
  EXPECT_EQ(door.cursorColumn, 1);
  EXPECT_EQ(door.cursorRow, 11);
  EXPECT_EQ(bench.probe.consoleLog, "\r\n");
  EXPECT_EQ(bench.Cells(10), std::string(80, 'x'));
  EXPECT_EQ(bench.Cells(11, 1, 1), "K");  // nothing scrolled
  // The machine counts rows from 0, so 10 here is the door's row 11.
  EXPECT_EQ(vtest::StateOf(*bench.machine).video.cursorRow, 10);
}

// The wrap on row 25 writes two line ends, so the x row ends up at 23 with two blank rows below
// it, and the X of row 24 moves to 22.
TEST(EchoLocal, EightyCharactersOnTheLastRowScrollTwice) {
  testbbs::DoorBench bench;
  Letters(*bench.machine);
  Place(1, 25);
  door::WriteCoded(std::string(80, 'x'));
  EXPECT_EQ(door.cursorColumn, 1);
  EXPECT_EQ(door.cursorRow, 25);
  EXPECT_EQ(bench.probe.consoleLog, "\r\n\r\n");
  EXPECT_EQ(bench.Cells(22, 1, 1), "X");  // was row 24
  EXPECT_EQ(bench.Cells(23), std::string(80, 'x'));
  EXPECT_EQ(bench.Cells(24), std::string(80, ' '));
  EXPECT_EQ(bench.Cells(25), std::string(80, ' '));
}

// CR alone does the line end. The text overwrites the first two Ys of row 25, and the scroll
// carries "abY" up to row 24.
TEST(EchoLocal, CrOnTheLastRowScrollsOnce) {
  testbbs::DoorBench bench;
  Letters(*bench.machine);
  Place(1, 25);
  door::WriteCoded("ab\r");
  EXPECT_EQ(door.cursorColumn, 1);
  EXPECT_EQ(door.cursorRow, 25);
  EXPECT_EQ(bench.Cells(24, 1, 3), "abY");
  EXPECT_EQ(bench.Cells(25, 1, 3), "   ");
}

// The window covers rows 3 to 25, so one scroll drops the C row and brings D up to row 3, while A
// and B stay in rows 1 and 2.
TEST(EchoLocal, ScrollStaysInsideTheWindowUnderTheStatusBar) {
  testbbs::DoorBench bench;
  Letters(*bench.machine);
  door.drop.statusBarOn = 1;
  pc::ConsoleWindow(1, 3, 80, 25);
  Place(1, 25);
  door::WriteCoded("z\r\n");
  EXPECT_EQ(bench.Cells(1, 1, 1), "A");
  EXPECT_EQ(bench.Cells(2, 1, 1), "B");
  EXPECT_EQ(bench.Cells(3, 1, 1), "D");
  EXPECT_EQ(bench.Cells(24, 1, 2), "zY");
  EXPECT_EQ(door.cursorRow, 25);
}

// The bench's second argument is false here, and captureOn is then 0. Nothing may show on the
// local screen either, as drawing there is not SendRemote's part.
TEST(SendRemote, LocalLoginWithoutCaptureWritesNothing) {
  testbbs::DoorBench bench(pc::MachineConfig{}, false);
  door::SendRemote("abc\b");
  EXPECT_EQ(door.drop.captureOn, 0);
  EXPECT_EQ(bench.Cells(1, 1, 3), "   ");
}

// The position read back is that of the whole screen, not of the window: the window's first row is
// reported as row 3.
TEST(WriteAnsi, ReadsThePositionBackUnderTheStatusBar) {
  testbbs::DoorBench bench;
  door.drop.statusBarOn = 1;
  pc::ConsoleWindow(1, 3, 80, 25);
  door::WriteAnsi("hi");
  EXPECT_EQ(door.cursorColumn, 3);
  EXPECT_EQ(door.cursorRow, 3);
  EXPECT_EQ(bench.Cells(3, 1, 2), "hi");
  door::WriteAnsiLine("");
  EXPECT_EQ(door.cursorColumn, 1);
  EXPECT_EQ(door.cursorRow, 4);
  EXPECT_EQ(bench.Captured(), "hi\r\n");
}

// Unlike EchoLocal, this path leaves the characters in place: the column goes from 4 back to 2 and
// "abc" stays whole.
TEST(WriteAnsi, BackspaceOnlyMovesTheConsoleCursor) {
  testbbs::DoorBench bench;
  door::WriteAnsi("abc\b\b");
  EXPECT_EQ(bench.Cells(1, 1, 3), "abc");
  EXPECT_EQ(door.cursorColumn, 2);
  EXPECT_EQ(bench.Captured(), "abc\b\b");
}

// A count of 0 changes nothing. A count of 3 from column 5 ends at column 2, and the capture gets
// backspace, space, backspace for each erased character.
TEST(EraseBack, ErasesOnBothScreensAndReadsTheColumnBack) {
  testbbs::DoorBench bench;
  door::WriteAnsi("abcd");
  door::EraseBack(0);
  EXPECT_EQ(door.cursorColumn, 5);
  door::EraseBack(3);
  EXPECT_EQ(bench.Cells(1, 1, 4), "a   ");
  EXPECT_EQ(door.cursorColumn, 2);
  EXPECT_EQ(bench.Captured(), "abcd\b \b\b \b\b \b");
  door::EraseBack(3);  // not past the start of the line
  EXPECT_EQ(door.cursorColumn, 1);
  EXPECT_EQ(bench.Cells(1, 1, 1), " ");
}

// Only the door's row is set, not the console cursor, so a row read back from the console would
// replace the 9.
TEST(EraseBack, KeepsTheRow) {
  testbbs::DoorBench bench;
  door.cursorRow = 9;
  door::EraseBack(1);
  EXPECT_EQ(door.cursorRow, 9);
}

}  // namespace
