// Colour codes, tokens and the pause character: what the caller (as the
// capture file holds it) and the local screen get.
#include <gtest/gtest.h>

#include "door/output/colour_writer.h"
#include "door/session/door_state.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/bbs_fixture.h"
#include "tests/support/case_names.h"
#include "tests/support/machine_probe.h"

namespace {

using door::door;

// Feeds coded text to door::WriteCoded and compares two results: the bytes captured for the
// caller, and the cells, attribute and cursor of the local screen. A table drives the test of
// colour codes and tokens; single tests cover ASCII mode, clearing, counting, line ends and the
// pause. Each test builds its DoorBench before it changes the shared door object or the window.
struct Case {
  const char* name;
  std::vector<std::string> texts;  // WriteCoded calls, in order, right after start
  std::string sent;                // what went to the caller
  uint8_t attr;                    // local text attribute afterwards
  std::string shown;               // row 1 from column 1
};

const std::string E = "\x1b";

// A code is @X, a background digit and a foreground digit; an invalid digit is ignored without
// dropping the other. The same background is not sent twice, except after a bright colour: 0B then
// 07 resets again, because bold has to end. An unknown token goes out in capitals with its colon
// suffix dropped.
const Case kAnsiCases[] = {
    {"SameBackgroundIsSentOnce", {"@X07", "@X07"}, E + "[0m" + E + "[37m" + E + "[37m", 0x07, ""},
    {"BrightColourResendsBackground", {"@X0B", "@X07"}, E + "[0m" + E + "[1;36m" + E + "[0m" + E + "[37m", 0x07, ""},
    {"BoldEndsAfterBrightText", {"@X09Hi@X07"}, E + "[0m" + E + "[1;34mHi" + E + "[0m" + E + "[37m", 0x07, "Hi"},
    {"WhiteOnBlue", {"@X02a@X1F"}, E + "[0m" + E + "[32ma" + E + "[0;34;44m" + E + "[0;1m", 0x1F, "a"},
    {"LowerCaseXIsACode", {"@x1e"}, E + "[0;34;44m", 0x17, ""},
    {"LowerCaseForegroundIsIgnored", {"@X1e"}, E + "[0;34;44m", 0x17, ""},
    {"BackgroundEightIsIgnored", {"@X8A"}, E + "[1;32m", 0x0A, ""},
    {"ForegroundClearsBlink", {"@X4F"}, E + "[0;34;41m" + E + "[0;1m", 0x4F, ""},
    {"MailAtHome", {"mail@home"}, "mail@HOME", 0x07, "mail@HOME"},
    {"TokenEndsAtSpace", {"@abc def"}, "@ABC def", 0x07, "@ABC def"},
    {"TokenEndsAtAt", {"x@ab@cd"}, "x@AB@cd", 0x07, "x@AB@cd"},
    {"TokenFieldSuffixA", {"@name:a20@!"}, "@NAME@!", 0x07, "@NAME@!"},
    {"TokenFieldSuffixBEatsTheSpace", {"@n:b5 more"}, "@N@more", 0x07, "@N@more"},
    {"ClsWithoutClosingAtIsText", {"@CLS"}, "@CLS", 0x07, "@CLS"},
    {"TrailingAtIsWritten", {"ab@"}, "ab@", 0x07, "ab@"},
    {"DoubleAt", {"@@z"}, "@@z", 0x07, "@@z"},
    {"CodeCutAfterX", {"ab@X"}, "ab", 0x07, "ab"},
    {"CodeCutAfterBackground", {"ab@X1"}, "ab", 0x07, "ab"},
    {"ControlCharactersAreText", {"a\r\nb"}, "a\r\nb", 0x07, "a"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ColourCodes : public ::testing::TestWithParam<Case> {};

TEST_P(ColourCodes, SentAndShown) {
  const Case& c = GetParam();
  testbbs::DoorBench bench;
  for (const std::string& t : c.texts) door::WriteCoded(t);
  EXPECT_EQ(bench.Captured(), c.sent);
  EXPECT_EQ(pc::TextAttr(), c.attr);
  EXPECT_EQ(bench.Cells(1, 1, int(c.shown.size())), c.shown);
  // The cell after the expected text must be blank, which catches surplus characters; for an empty
  // text that is column 1.
  EXPECT_EQ(bench.Cells(1, int(c.shown.size()) + 1, int(c.shown.size()) + 1), " ");
}

INSTANTIATE_TEST_SUITE_P(Ansi, ColourCodes, ::testing::ValuesIn(kAnsiCases), vtest::CaseName());

TEST(ColourWriter, AsciiModeDropsCodesAndKeepsTheAttribute) {
  testbbs::DoorBench bench;
  door.emulation = "ASC";
  door::WriteCoded("@X0BHello@X1F");
  EXPECT_EQ(bench.Captured(), "Hello");
  EXPECT_EQ(pc::TextAttr(), 0x07);
  EXPECT_EQ(door.lastBackground, door::kNoBackground);
  EXPECT_EQ(bench.Cells(1, 1, 6), "Hello ");
  EXPECT_EQ(door.writtenCount, 5);
}

TEST(ColourWriter, ClsClearsBothScreensInEveryMode) {
  for (const char* mode : {"ANS", "ASC"}) {
    testbbs::DoorBench bench;
    door.emulation = mode;
    // Two rows of text, so that clearing the first row alone would fail.
    door::WriteCoded("junk\r\njunk");
    door::WriteCoded("@cls@x");
    EXPECT_EQ(bench.Captured(), "junk\r\njunk" + E + "[2Jx");
    EXPECT_EQ(bench.Cells(1, 1, 5), "x    ");
    EXPECT_EQ(bench.Cells(2, 1, 5), "     ");
    EXPECT_EQ(door.cursorColumn, 2);
    EXPECT_EQ(door.cursorRow, 1);
    // The count starts again with each call and leaves out the clear.
    EXPECT_EQ(door.writtenCount, 1);
  }
}

TEST(ColourWriter, ClsUnderTheStatusBarStartsAtRowThree) {
  testbbs::DoorBench bench;
  door.drop.statusBarOn = 1;
  pc::ConsoleWindow(1, 3, 80, 25);
  door::WriteCoded("@CLS@ok");
  EXPECT_EQ(bench.Cells(3, 1, 2), "ok");
  EXPECT_EQ(door.cursorRow, 3);
  EXPECT_EQ(vtest::StateOf(*bench.machine).video.cursorRow, 2);  // hardware cursor placed at the end
  EXPECT_EQ(vtest::StateOf(*bench.machine).video.cursorColumn, 2);
}

TEST(ColourWriter, WrittenCountCountsOnlyText) {
  testbbs::DoorBench bench;
  door::WriteCoded("@X02(@X06Pause@X02)");
  // The brackets and Pause make 1 + 5 + 1; the codes do not count.
  EXPECT_EQ(door.writtenCount, 7);
  door::WriteCoded("");
  EXPECT_EQ(door.writtenCount, 0);
  door::WriteCoded("mail@home @CLS@");  // the token with its space, then "@CLS@"
  EXPECT_EQ(door.writtenCount, 10);
}

TEST(ColourWriter, ColoursReachTheCells) {
  testbbs::DoorBench bench;
  door::WriteCoded("@X1Fa@X0Cb@X47c");
  // Attrs gives two hex digits for each cell in turn.
  EXPECT_EQ(bench.Attrs(1, 1, 3), "1F0C47");
  EXPECT_EQ(vtest::StateOf(*bench.machine).video.cursorColumn, 3);  // placed after the text
  EXPECT_EQ(vtest::StateOf(*bench.machine).video.cursorStart, 6);  // and shown
}

TEST(ColourWriter, LineEndIsCutAt255) {
  testbbs::DoorBench bench;
  door.emulation = "ASC";
  // 254 letters with CR and LF would make 256 characters; cut at 255, the LF is lost.
  door::WriteCodedLine(std::string(254, 'a'));
  EXPECT_EQ(bench.Captured(), std::string(254, 'a') + "\r");
}

TEST(ColourWriter, CtrlAPausesInPlaceAndGoesOn) {
  testbbs::DoorBench bench;
  bench.machine->PushKey(13, 0x1C);  // Enter answers the prompt
  int code = pc::RunProgram([] {
    // The literal is split because \x01cd would take c and d as further hex digits.
    door::WriteCoded("ab\x01" "cd");
    pc::Halt(42);
  });
  EXPECT_EQ(code, 42);
  std::string sent = bench.Captured();
  EXPECT_EQ(sent.substr(0, 2), "ab");
  // Only the two ends are compared, which leaves room for whatever the prompt sends in between.
  EXPECT_EQ(sent.substr(sent.size() - 2), "cd");
  EXPECT_EQ(sent.find('\x01'), std::string::npos);
  // No trace of the prompt is left on the local row, and cd follows directly after ab.
  EXPECT_EQ(bench.Cells(1, 1, 5), "abcd ");
}

}  // namespace
