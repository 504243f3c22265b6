// The local console window and the video BIOS answers it stands on.
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/machine_probe.h"

namespace {

// Checks the pc console and video BIOS calls against an emulated machine by reading back its
// cells, cursor state and attribute. The fixture boots a fresh machine for each test and makes it
// the current one, which the console calls then work on. A test that needs other hardware changes
// cfg and boots again. Console coordinates count from 1, those in the machine's video state from
// 0.
struct Console : ::testing::Test {
  pc::MachineConfig cfg;
  std::unique_ptr<pc::Machine> m;
  vtest::RecordingProbe probe;
  void SetUp() override { Boot(); }
  void Boot() {
    // The new machine is built before the assignment destroys the old one, and it becomes current
    // only after that.
    m = std::make_unique<pc::Machine>(cfg);
    m->MakeCurrent();
    probe.WatchOn(*m);
  }
  std::string Row(int r) { return m->RowText(r); }
};

TEST_F(Console, PowerOnIsABlankScreenWithTheWholeWindow) {
  EXPECT_EQ(pc::WindowLeft(), 1);
  EXPECT_EQ(pc::WindowTop(), 1);
  EXPECT_EQ(pc::WindowRight(), 80);
  EXPECT_EQ(pc::WindowBottom(), 25);
  EXPECT_EQ(pc::WhereX(), 1);
  EXPECT_EQ(pc::WhereY(), 1);
  EXPECT_EQ(pc::TextAttr(), 0x07);
  EXPECT_EQ(m->CharAt(80, 25), ' ');
  EXPECT_EQ(m->AttrAt(80, 25), 0x07);
}

TEST_F(Console, WindowBoundsOutsideOrCrossedAreIgnored) {
  pc::ConsoleWindow(1, 3, 80, 25);
  EXPECT_EQ(pc::WindowTop(), 3);
  EXPECT_EQ(vtest::StateOf(*m).video.cursorRow, 2);  // top-left of the new window
  EXPECT_EQ(vtest::StateOf(*m).video.cursorColumn, 0);
  // None of these has top 3, so one that was accepted would show. The last two lie on the screen
  // but are crossed.
  const int bad[][4] = {{0, 1, 80, 25}, {1, 0, 80, 25}, {1, 1, 81, 25}, {1, 1, 80, 26}, {10, 1, 9, 25}, {1, 10, 80, 9}};
  for (const auto& b : bad) {
    pc::ConsoleWindow(b[0], b[1], b[2], b[3]);
    EXPECT_EQ(pc::WindowLeft(), 1);
    EXPECT_EQ(pc::WindowTop(), 3);
    EXPECT_EQ(pc::WindowRight(), 80);
    EXPECT_EQ(pc::WindowBottom(), 25);
  }
}

TEST_F(Console, GotoXYIsRelativeToTheWindowAndIgnoresOutside) {
  // This makes 16 columns by 8 rows, so column 17 and row 9 are the first ones outside.
  pc::ConsoleWindow(5, 3, 20, 10);
  pc::GotoXY(2, 3);
  EXPECT_EQ(vtest::StateOf(*m).video.cursorColumn, 5);  // screen column 6
  EXPECT_EQ(vtest::StateOf(*m).video.cursorRow, 4);     // screen row 5
  EXPECT_EQ(pc::WhereX(), 2);
  EXPECT_EQ(pc::WhereY(), 3);
  for (auto [c, r] : {std::pair{0, 1}, {1, 0}, {17, 1}, {1, 9}}) {
    pc::GotoXY(c, r);
    EXPECT_EQ(pc::WhereX(), 2);
    EXPECT_EQ(pc::WhereY(), 3);
  }
}

TEST_F(Console, ControlCharactersAndWrap) {
  pc::ConsoleWindow(1, 1, 10, 3);
  pc::ConsoleWrite("ab\b");  // BS moves left, erases nothing
  EXPECT_EQ(pc::WhereX(), 2);
  EXPECT_EQ(Row(1).substr(0, 2), "ab");
  pc::ConsoleWrite("\r\b");  // CR to the left edge; BS there stays
  EXPECT_EQ(pc::WhereX(), 1);
  pc::ConsoleWrite(uint8_t(7));  // BEL writes nothing
  EXPECT_EQ(probe.beeps, 1);
  EXPECT_EQ(pc::WhereX(), 1);
  EXPECT_EQ(Row(1).substr(0, 2), "ab");
  pc::ConsoleWrite("\n");  // LF keeps the column
  // The window is 10 wide, so X wraps to row 3 and column 11 stays blank.
  pc::ConsoleWrite("0123456789X");
  EXPECT_EQ(Row(2).substr(0, 11), "0123456789 ");
  EXPECT_EQ(Row(3).substr(0, 1), "X");
  EXPECT_EQ(pc::WhereX(), 2);
  EXPECT_EQ(pc::WhereY(), 3);
  EXPECT_EQ(probe.consoleLog, std::string("ab\b\r\b\x07\n0123456789X"));
}

TEST_F(Console, LineFeedOnTheLastRowScrollsOnlyTheWindow) {
  // A row takes 160 bytes, a character and an attribute for each of 80 cells, so this marks column
  // 1 of rows 1 to 25 with A to Y.
  for (int r = 1; r <= 25; ++r) vtest::StateOf(*m).colourMemory[size_t((r - 1) * 160)] = uint8_t('A' + r - 1);
  pc::ConsoleWindow(1, 3, 40, 5);
  pc::TextBackground(1);
  // Window row 3 is screen row 5, the last, so the line end scrolls: C is lost and D moves up to
  // row 3.
  pc::GotoXY(1, 3);
  pc::ConsoleLineEnd();
  EXPECT_EQ(m->CharAt(1, 2), 'B');  // above the window: untouched
  EXPECT_EQ(m->CharAt(1, 3), 'D');
  EXPECT_EQ(m->CharAt(1, 4), 'E');
  EXPECT_EQ(m->CharAt(1, 5), ' ');
  EXPECT_EQ(m->AttrAt(1, 5), 0x17);   // blank line in the current attribute
  EXPECT_EQ(m->AttrAt(41, 5), 0x07);  // right of the window: untouched
  EXPECT_EQ(m->CharAt(1, 6), 'F');
  EXPECT_EQ(pc::WhereY(), 3);
}

TEST_F(Console, ClearsUseTheCurrentAttribute) {
  pc::ConsoleWrite("hello world");
  pc::ConsoleWindow(3, 2, 12, 4);
  pc::SetTextAttr(0x1E);
  pc::ConsoleWrite("xyz");
  // Column 2 of the window is screen column 4, so only the x in column 3 survives.
  pc::GotoXY(2, 1);
  pc::ClearToEol();
  EXPECT_EQ(m->RowText(2).substr(0, 14), "  x           ");
  EXPECT_EQ(m->AttrAt(12, 2), 0x1E);
  EXPECT_EQ(m->AttrAt(13, 2), 0x07);
  EXPECT_EQ(pc::WhereX(), 2);
  pc::GotoXY(5, 3);
  pc::ClearWindow();
  EXPECT_EQ(pc::WhereX(), 1);
  EXPECT_EQ(pc::WhereY(), 1);
  EXPECT_EQ(m->AttrAt(3, 4), 0x1E);
  EXPECT_EQ(m->AttrAt(2, 4), 0x07);
  EXPECT_EQ(m->RowText(1).substr(0, 11), "hello world");
}

// Background 9 is cut to 1, which 0x9E already has, so nothing changes. LowVideo clears bit 3 and
// HighVideo sets it.
TEST_F(Console, AttributeFormulas) {
  struct Case {
    uint8_t before;
    void (*op)();
    uint8_t after;
  } cases[] = {
      {0x9E, [] { pc::TextColor(3); }, 0x13},       // blink cleared, background kept
      {0x9E, [] { pc::TextColor(12); }, 0x1C},
      {0x9E, [] { pc::TextBackground(4); }, 0xCE},  // blink and foreground kept
      {0x9E, [] { pc::TextBackground(9); }, 0x9E},  // only three bits
      {0x1F, [] { pc::LowVideo(); }, 0x17},
      {0x17, [] { pc::HighVideo(); }, 0x1F},
  };
  for (const Case& c : cases) {
    pc::SetTextAttr(c.before);
    c.op();
    EXPECT_EQ(pc::TextAttr(), c.after) << int(c.before);
  }
}

TEST_F(Console, StartAttributeIsTheCellUnderTheCursorWithoutBlink) {
  // Byte 1 is the attribute of the first cell, where the cursor stands; without bit 7, 0x9F
  // becomes 0x1F.
  vtest::StateOf(*m).colourMemory[1] = 0x9F;
  pc::StartVideo(*m);
  EXPECT_EQ(pc::TextAttr(), 0x1F);
}

TEST_F(Console, WritesGoToTheMonoMemoryInMode7) {
  cfg.videoMode = 7;
  cfg.adapter = pc::Adapter::MDA;
  Boot();
  pc::ConsoleWrite("M");
  EXPECT_EQ(vtest::StateOf(*m).monoMemory[0], 'M');
  EXPECT_EQ(vtest::StateOf(*m).colourMemory[0], ' ');
  EXPECT_EQ(m->CharAt(1, 1), 'M');
}

TEST_F(Console, VideoBiosCursorAndMode) {
  pc::VideoRegs r;
  r.ah = 0x0F;
  pc::VideoBios(r);
  EXPECT_EQ(r.al, 3);
  r = {};
  r.ah = 0x01;
  // The high byte is the cursor's start line, the low byte its end line.
  r.cx = 0x2000;
  pc::VideoBios(r);
  EXPECT_EQ(vtest::StateOf(*m).video.cursorStart, 0x20);
  EXPECT_EQ(vtest::StateOf(*m).video.cursorEnd, 0);
  r = {};
  r.ah = 0x02;
  // Row 10 and column 5 counted from 0, which the console reports as row 11 and column 6.
  r.dx = 0x0A05;
  pc::VideoBios(r);
  EXPECT_EQ(pc::WhereX(), 6);
  EXPECT_EQ(pc::WhereY(), 11);
}

}  // namespace
