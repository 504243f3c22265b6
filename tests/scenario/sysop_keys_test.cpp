// The sysop's keys at the local keyboard: flags, ANSI mode, capture, macros,
// time, cursor keys, the bar switch and the two ways out.
#include <gtest/gtest.h>

#include "door/output/colour_writer.h"
#include "door/session/door_state.h"
#include "door/session/key_input.h"
#include "door/session/pause_prompt.h"
#include "platform/pc.h"
#include "tests/support/door_harness.h"
#include "tests/support/case_names.h"

namespace {

using vtest::DoorWorld;
namespace scan = vtest::scan;

// Never returns, so a session built on it ends only when something inside GetKey stops the door,
// such as Alt-X. A test that uses it must make sure that happens, or it hangs.
void WaitForever() {
  for (;;) door::GetKey();
}

// Cuts columns 61 to 74 out of the bar, for example "Flags:[ascQf-]". The letters start at index 7
// of the result, after the seven characters "Flags:[", so the 7 + letter used below depends on
// exactly this cut.
std::string FlagsOnBar(const DoorWorld& w) { return w.Row(1).substr(60, 14); }

struct FlagCase {
  const char* name;
  uint8_t scanCode;
  uint16_t offset;
  size_t letter;  // index in the bar's five letters
  char upper;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagKeys : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagKeys, ToggleTheDropFileFlagAndTheBar) {
  const FlagCase& c = GetParam();
  // Start value 2 shows that a nonzero byte other than 1 also counts as on: it goes to 0, as 1
  // does, and only 0 goes to 1.
  for (uint8_t start : {0, 1, 2}) {
    DoorWorld w;
    w.drop[c.offset] = start;
    std::string barBefore, barAfter;
    // The key is queued before the session starts but is read only by GetKey, so the first look at
    // the bar still shows the starting flag.
    w.Ext(c.scanCode);
    EXPECT_EQ(w.RunSession([&] {
      barBefore = FlagsOnBar(w);
      EXPECT_EQ(door::GetKey(), 0);
      barAfter = FlagsOnBar(w);
    }), 0);
    uint8_t expected = start == 0 ? 1 : 0;
    EXPECT_EQ(w.DropAfter()[c.offset], expected) << int(start);
    // Adding 32 turns an ASCII capital into its small letter. For Alt-S the index is 7 + 1 = 8,
    // which shows S (83) when set and s (115) when clear.
    EXPECT_EQ(barBefore[7 + c.letter], start ? c.upper : char(c.upper + 32));
    EXPECT_EQ(barAfter[7 + c.letter], expected ? c.upper : char(c.upper + 32));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, FlagKeys,
                         ::testing::Values(FlagCase{"AltS", scan::AltS, 754, 1, 'S'},
                                           FlagCase{"AltC", scan::AltC, 755, 2, 'C'},
                                           FlagCase{"AltF", scan::AltF, 758, 4, 'F'}),
                         vtest::CaseName());

// Each pass records the mode, writes one coloured # and then presses Alt-A. Passes one and three
// run in plain text and capture a bare #; pass two runs in ANSI, where colour 0B becomes a reset
// plus bright cyan before its #. The third press has no pass after it, so its effect is not
// checked.
TEST(SysopKeys, AltASwitchesAnsiAndPlainText) {
  DoorWorld w;
  w.SetDrop("termType", "ans");  // not exactly ANS: plain text
  w.SetDrop("captureOn", 1);
  std::vector<std::string> modes, bars;
  EXPECT_EQ(w.RunSession([&] {
    for (int i = 0; i < 3; ++i) {
      modes.push_back(door::door.emulation);
      bars.push_back(FlagsOnBar(w));
      door::WriteCoded("@X0B#");
      w.Ext(scan::AltA);
      door::GetKey();
    }
  }), 0);
  EXPECT_EQ(modes, (std::vector<std::string>{"ASC", "ANS", "ASC"}));
  EXPECT_EQ(bars[0], "Flags:[ascQf-]");
  EXPECT_EQ(bars[1], "Flags:[AscQf-]");
  EXPECT_EQ(w.Capture(), "#\x1b[0m\x1b[1;36m##");
}

TEST(SysopKeys, PgUpAndPgDnMoveTheTimeAndTheBar) {
  DoorWorld w;
  std::vector<std::string> left;
  w.Ext(scan::PgUp);
  w.Ext(scan::PgUp);
  w.Ext(scan::PgDn);
  EXPECT_EQ(w.RunSession([&] {
    for (int i = 0; i < 3; ++i) {
      door::GetKey();
      left.push_back(w.Row(1).substr(42, 17));
    }
  }), 0);
  EXPECT_EQ(left, (std::vector<std::string>{"Left: 65         ", "Left: 70         ", "Left: 65         "}));
  // Each key is worth 300 s: 3600 + 300 + 300 - 300 = 3900, which the bar shows as 65 minutes.
  EXPECT_EQ(door::ReadI32(w.DropAfter().data(), 368), 3900);
}

TEST(SysopKeys, WithoutTheBarKeysChangeValuesAndDrawNothing) {
  DoorWorld w;
  w.SetDrop("statusBarOn", 0);
  for (uint8_t k : {scan::PgUp, scan::AltS, scan::AltC, scan::AltF, scan::AltA}) w.Ext(k);
  std::string row1, row2;
  EXPECT_EQ(w.RunSession([&] {
    // Five polls take the five queued keys one by one. The rows are copied inside the session, so
    // they show the screen before shutdown.
    for (int i = 0; i < 5; ++i) door::GetKey();
    row1 = w.Row(1);
    row2 = w.Row(2);
  }), 0);
  EXPECT_EQ(row1, std::string(80, ' '));
  EXPECT_EQ(row2, std::string(80, ' '));
  auto after = w.DropAfter();
  EXPECT_EQ(door::ReadI32(after.data(), 368), 3900);
  EXPECT_EQ(after[754], 1);
  EXPECT_EQ(after[755], 1);
  EXPECT_EQ(after[758], 1);
}

struct CursorCase {
  uint8_t scanCode;
  // A pointer to member names the flag, so one loop can check that the pressed key's flag is set
  // and the other five are clear.
  bool door::DoorState::*flag;
};

TEST(SysopKeys, CursorKeysSetTheirFlagAndAreNoActivity) {
  const CursorCase cases[] = {{scan::Up, &door::DoorState::cursorUp},     {scan::Down, &door::DoorState::cursorDown},
                              {scan::Left, &door::DoorState::cursorLeft}, {scan::Right, &door::DoorState::cursorRight},
                              {scan::Home, &door::DoorState::cursorHome}, {scan::End, &door::DoorState::cursorEnd}};
  DoorWorld w;
  EXPECT_EQ(w.RunSession([&] {
    // Read once before the first key, so all six keys are held against the same tick.
    uint32_t activity = door::door.lastActivityTick;
    for (const CursorCase& c : cases) {
      w.Ext(c.scanCode);
      EXPECT_EQ(door::GetKey(), 0);
      for (const CursorCase& other : cases) EXPECT_EQ(door::door.*other.flag, other.flag == c.flag);
      EXPECT_TRUE(door::door.lastKeyLocal);
      EXPECT_EQ(door::door.lastActivityTick, activity);
      door::GetKey();  // nothing read: every flag clear again
      for (const CursorCase& other : cases) EXPECT_FALSE(door::door.*other.flag);
    }
    w.Key(27, 1);  // a local ESC outside a chat is a key like any other
    EXPECT_EQ(door::GetKey(), 27);
  }), 0);
}

TEST(SysopKeys, EveryMacroKeySendsItsTextAndEndsThePausePrompt) {
  for (int entry = 1; entry <= 20; ++entry) {
    DoorWorld w;
    w.SetDrop("captureOn", 1);
    w.SetDrop("termType", "ASC");
    for (int i = 1; i <= 20; ++i) w.SetMacro(i, "M" + std::to_string(i) + "@X0E!");
    // Entries 1 to 10 are Shift-F1 to Shift-F10, and 11 to 20 are Ctrl-F1 to Ctrl-F10. Entry 11
    // gives CtrlF1 + 0 and entry 20 gives CtrlF1 + 9, which relies on consecutive scan codes
    // within each group.
    uint8_t key = uint8_t(entry <= 10 ? scan::ShiftF1 + entry - 1 : scan::CtrlF1 + entry - 11);
    // Pressed five seconds in, when the prompt is already waiting. The end time checked below
    // therefore shows that the macro key itself ended the prompt.
    w.At(5, [&] { w.Ext(key); });
    EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
    std::string text = "M" + std::to_string(entry) + "!";
    std::string erase;
    // The macro's text is wiped one character at a time, by backspace, space, backspace. "M20!"
    // needs four such triples; its colour code prints nothing and needs none.
    for (size_t i = 0; i < text.size(); ++i) erase += "\b \b";
    EXPECT_EQ(w.Capture(), "(Pause)...Space to Resume: " + text + erase) << entry;
    EXPECT_NEAR(w.Seconds(), 5.0, 0.1);
  }
}

TEST(SysopKeys, AltHAndAltXEndTheDoor) {
  for (uint8_t key : {scan::AltH, scan::AltX}) {
    DoorWorld w;
    w.At(10, [&] { w.Ext(key); });
    EXPECT_EQ(w.RunSession(WaitForever), 0);
    EXPECT_NEAR(w.Seconds(), 10.0, 0.1);
    // The ten seconds spent waiting are taken off the caller's time even though the sysop ended
    // the session.
    EXPECT_EQ(door::ReadI32(w.DropAfter().data(), 368), 3600 - 10);
  }
}

TEST(SysopKeys, UnknownScanCodesDoNothing) {
  DoorWorld w;
  auto before = w.drop;
  w.Ext(0x3C);  // F2
  w.Ext(0x52);  // Ins
  w.Text("\r");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  // The seconds left are the one field set by hand in the expected image; all other bytes must
  // come back exactly as they went in.
  door::WriteI32(before.data(), 368, 3600);
  EXPECT_EQ(w.DropAfter(), before);
}

// ---------------------------------------------------------------- capture

TEST(Capture, AltQTurnsCaptureOffAndOnAppendingToOneFile) {
  DoorWorld w;
  w.SetDrop("captureOn", 1);
  w.SetDrop("termType", "ASC");
  w.SetMacro(1, "one a\bb ");
  w.SetMacro(2, "two ");
  w.SetMacro(3, "three");
  // The order matters: macro 1 is captured, Alt-Q turns capture off, macro 2 is lost, Alt-Q turns
  // it on again and macro 3 follows macro 1 in the same file. flags[1] and flags[3] are the bar
  // right after the two Alt-Q presses.
  for (uint8_t k : {scan::ShiftF1, scan::AltQ, uint8_t(scan::ShiftF1 + 1), scan::AltQ, uint8_t(scan::ShiftF1 + 2)})
    w.Ext(k);
  std::vector<std::string> flags;
  // Queued last to end the endless loop below. Its GetKey does not return, so no flags are stored
  // for it.
  w.Ext(scan::AltX);
  EXPECT_EQ(w.RunSession([&] {
    for (;;) {
      door::GetKey();
      flags.push_back(FlagsOnBar(w));
    }
  }), 0);
  EXPECT_EQ(w.Capture(), "one a\bb three");  // a backspace is stored as one byte
  EXPECT_EQ(flags[1], "Flags:[ascqf-]");
  EXPECT_EQ(flags[3], "Flags:[ascQf-]");
  EXPECT_EQ(w.DropAfter()[757], 1);
}

TEST(Capture, TheDropFileTellsWhetherCaptureWasOnAtTheEnd) {
  DoorWorld w;
  // As with the other flags, a nonzero value other than 1 means on, so one Alt-Q turns capture off
  // and 0 is written back.
  w.SetDrop("captureOn", 2);
  w.Ext(scan::AltQ);
  w.Text("\r");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_EQ(w.DropAfter()[757], 0);
  EXPECT_TRUE(w.CaptureExists());  // created empty at start-up, closed by Alt-Q
}

struct AppendCase {
  const char* name;
  std::string before;
  std::string kept;
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class CaptureAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(CaptureAppend, AppendsAfterTheTextOfTheOldFile) {
  DoorWorld w;
  w.SetDrop("captureOn", 1);
  w.SetDrop("termType", "ASC");
  w.SetMacro(1, "new");
  // An empty text means that no old file exists at all, not that an empty one does.
  if (!GetParam().before.empty()) {
    // Binary mode writes the bytes unchanged, so a Ctrl-Z lands at the exact offset the case asks
    // for.
    FILE* f = fopen(w.CapturePath().c_str(), "wb");
    fwrite(GetParam().before.data(), 1, GetParam().before.size(), f);
    fclose(f);
  }
  w.Ext(scan::ShiftF1);
  w.Ext(scan::AltX);
  EXPECT_EQ(w.RunSession(WaitForever), 0);
  EXPECT_EQ(w.Capture(), GetParam().kept + "new");
}

std::string Filler(size_t n) { return std::string(n, 'x'); }

// A Ctrl-Z ends the old text only when it lies in the last 128 bytes. Both long files have 1000
// bytes, so that stretch starts at offset 872: a Ctrl-Z at 900 is found and the file is cut there,
// while one at 800 is passed over and all 1000 bytes stay.
INSTANTIATE_TEST_SUITE_P(
    Files, CaptureAppend,
    ::testing::Values(AppendCase{"NoFile", "", ""}, AppendCase{"PlainText", "old text", "old text"},
                      AppendCase{"EndsInCtrlZ", "old text\x1a", "old text"},
                      AppendCase{"CtrlZInTheLast128", Filler(900) + "\x1a" + Filler(99), Filler(900)},
                      AppendCase{"CtrlZ200BeforeTheEnd", Filler(800) + "\x1a" + Filler(199),
                                 Filler(800) + "\x1a" + Filler(199)}),
    vtest::CaseName());

// ---------------------------------------------------------------- F10

struct ScreenState {
  std::string rows[2];
  // Row 1 first, then row 2, 80 attributes each.
  std::vector<uint8_t> attrs;
  // The window's edges are screen positions, but x and y count from the window's own top left
  // corner.
  int left, top, right, bottom, x, y;
  uint8_t column, row;
  bool operator==(const ScreenState&) const = default;
};

ScreenState Snapshot(const DoorWorld& w) {
  ScreenState s{{w.Row(1), w.Row(2)}, {}, pc::WindowLeft(), pc::WindowTop(), pc::WindowRight(), pc::WindowBottom(),
                pc::WhereX(), pc::WhereY(), door::door.cursorColumn, door::door.cursorRow};
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 80; ++c) s.attrs.push_back(w.Attr(c, r));
  return s;
}

TEST(StatusBarSwitch, F10TwiceRestoresWindowBarAndCursor) {
  DoorWorld w;
  ScreenState before{}, hidden{}, after{};
  int hiddenScreenRow = 0;
  EXPECT_EQ(w.RunSession([&] {
    door::WriteCoded("@X07line one\r\nline two, and on");
    before = Snapshot(w);
    w.Ext(scan::F10);
    door::GetKey();
    hidden = Snapshot(w);
    // Worked out while the bar is hidden, because the pc calls report the current window. Screen
    // row = window top + y - 1.
    hiddenScreenRow = pc::WindowTop() + pc::WhereY() - 1;
    w.Ext(scan::F10);
    door::GetKey();
    after = Snapshot(w);
  }), 0);
  EXPECT_EQ(before.top, 3);
  EXPECT_EQ(hidden.top, 1);
  EXPECT_EQ(hidden.bottom, 25);
  EXPECT_EQ(hidden.rows[0], std::string(80, ' '));
  for (int i = 0; i < 160; ++i) EXPECT_EQ(hidden.attrs[size_t(i)], 0) << i;
  EXPECT_EQ(hidden.x, before.x);
  // With the bar shown the window starts at row 3, so y = 2 is screen row 3 + 2 - 1 = 4, which is
  // y + 2. The text must stay on that row although the window now starts at row 1.
  EXPECT_EQ(hiddenScreenRow, before.y + 2);
  EXPECT_EQ(after, before);
  EXPECT_EQ(w.DropAfter()[756], 1);
}

}  // namespace
