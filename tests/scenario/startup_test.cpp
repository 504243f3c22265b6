// The door's start: every way it refuses to start, with its screen and exit
// code, and the drop file it hands back at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "door/session/door_state.h"
#include "door/session/key_input.h"
#include "door/session/pause_prompt.h"
#include "platform/pc.h"
#include "serial/serial.h"
#include "tests/support/door_harness.h"
#include "tests/support/case_names.h"
#include "tests/support/machine_probe.h"

namespace {

using vtest::DoorWorld;

// Only the start of the banner row is compared, so the text after the version may change freely.
const std::string kBannerStart = "Vistorg v1.0";

// Strips trailing blanks, so that a row of spaces compares equal to an empty string.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Junk on the screen before the door starts, to see the fatal screen clear it.
void Scribble(DoorWorld& w) {
  // A text row takes 160 bytes, a character and an attribute for each column: row 2, column 3 is
  // at 160 + 4 = 164. Only the characters are overwritten.
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) vtest::StateOf(w.machine()).colourMemory[size_t((r - 1) * 160 + (c - 1) * 2)] = '#';
}

// One way to fail: setup spoils an otherwise working world before the run, and message lists the
// rows expected under the banner and its blank row.
struct FatalCase {
  const char* name;
  std::function<void(DoorWorld&)> setup;
  std::vector<std::string> message;  // screen rows 3, 4, ...
};

// googletest finds this by its name and prints the case name with a failure, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalStart : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalStart, ShowsTheFatalScreenAndExitsWithZero) {
  DoorWorld w;
  GetParam().setup(w);
  Scribble(w);
  // A copy of the record from before the run; the drop file must still match it afterwards.
  auto before = w.drop;
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_EQ(w.Row(1).substr(0, kBannerStart.size()), kBannerStart);
  EXPECT_EQ(Trim(w.Row(2)), "");
  for (size_t i = 0; i < GetParam().message.size(); ++i)
    EXPECT_EQ(Trim(w.Row(int(3 + i))), GetParam().message[i]) << "row " << 3 + i;
  // Every row under the message has to be blank, which shows that the screen was cleared of the
  // junk and not just written over.
  for (int r = int(3 + GetParam().message.size()); r <= 25; ++r) EXPECT_EQ(Trim(w.Row(r)), "") << "row " << r;
  // The case without a drop file has nothing to read back.
  if (w.writeDrop) {
    EXPECT_EQ(w.DropAfter(), before);  // nothing written back
  }
}

// The small square of the PC character set, which starts each fatal message except the usage line.
const std::string kSq = "\xFE";

// Node numbers are refused on both sides of the range, 0 and -1 below and 256 above, and so is
// text that only begins with a number, such as "10x". An empty SYSTEM is treated like one that is
// not set.
INSTANTIATE_TEST_SUITE_P(
    Failures, FatalStart,
    ::testing::Values(
        FatalCase{"NoArgument", [](DoorWorld& w) { w.machineConfig.args.clear(); },
                  {"Usage  : DOORNAME <Node Number>"}},
        FatalCase{"Zero", [](DoorWorld& w) { w.machineConfig.args = {"0"}; }, {kSq + " Invalid Node Number!"}},
        FatalCase{"TooBig", [](DoorWorld& w) { w.machineConfig.args = {"256"}; }, {kSq + " Invalid Node Number!"}},
        FatalCase{"Negative", [](DoorWorld& w) { w.machineConfig.args = {"-1"}; }, {kSq + " Invalid Node Number!"}},
        FatalCase{"NotANumber", [](DoorWorld& w) { w.machineConfig.args = {"10x"}; },
                  {kSq + " Invalid Node Number!"}},
        FatalCase{"SystemUnset", [](DoorWorld& w) { w.UnsetEnv("SYSTEM"); },
                  {kSq + " You Must have enviroment SYSTEM set to point to your bbs path!",
                   kSq + " Example: SET SYSTEM=C:\\BBS\\"}},
        FatalCase{"SystemEmpty", [](DoorWorld& w) { w.SetEnv("SYSTEM", ""); },
                  {kSq + " You Must have enviroment SYSTEM set to point to your bbs path!",
                   kSq + " Example: SET SYSTEM=C:\\BBS\\"}},
        FatalCase{"ConfigMissing", [](DoorWorld& w) { w.writeConfig = false; },
                  {kSq + " File Not Found: C:\\BBS\\CONFIG.1"}},
        FatalCase{"ConfigMissingTrailingBackslash",
                  [](DoorWorld& w) {
                    w.writeConfig = false;
                    // In lower case and with its own backslash, yet the message shows the path in
                    // capitals with a single backslash before the file name.
                    w.SetEnv("SYSTEM", "c:\\bbs\\");
                  },
                  {kSq + " File Not Found: C:\\BBS\\CONFIG.1"}},
        FatalCase{"DropMissing",
                  [](DoorWorld& w) {
                    w.writeDrop = false;
                    // Here the directory comes without a closing backslash, and one is put in
                    // before the file name.
                    w.SetConfig("dropFileDir", "c:\\bbs\\nodes");
                  },
                  {kSq + " File Not Found: C:\\BBS\\NODES\\SXDOOR.1"}}),
    vtest::CaseName());

// Both spellings of the BBS directory find the same configuration.
TEST(Startup, SystemWithAndWithoutBackslashFindsTheConfig) {
  for (const char* system : {"C:\\BBS", "C:\\BBS\\", "c:/bbs"}) {
    DoorWorld w;
    w.SetEnv("SYSTEM", system);
    w.Text("\r");
    EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0) << system;
    // The door's state can still be read after the run. Whatever the spelling, including forward
    // slashes, the stored directory ends in a backslash.
    EXPECT_EQ(door::door.bbsDir.back(), '\\') << system;
    EXPECT_EQ(w.DropAfter().size(), door::kDropFileSize) << system;
  }
}

TEST(Startup, HexadecimalNodeAndExtraArguments) {
  DoorWorld w;
  // The files have to be made for node 10, because $0A is 10 in the Pascal way of writing
  // hexadecimal. The second argument is ignored.
  w.node = 10;
  w.machineConfig.args = {"$0A", "7"};
  w.Text("\r");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_EQ(door::door.nodeNumber, 10);
  EXPECT_EQ(w.DropAfter().size(), door::kDropFileSize);
}

TEST(Startup, ShortFilesAreAReadErrorOf100) {
  for (bool shortConfig : {true, false}) {
    DoorWorld w;
    // One byte short is enough: each file has to supply its full record, or the run stops with
    // error 100, the Pascal runtime's disk read error.
    if (shortConfig) w.configFileSize = door::kConfigSize - 1;
    else w.dropFileSize = door::kDropFileSize - 1;
    EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 100);
    EXPECT_NE(w.ConsoleLog().find("Runtime error 100"), std::string::npos);
    // Neither case writes anything back, so a short drop file is still one byte short afterwards
    // and is not filled up.
    EXPECT_EQ(w.DropAfter().size(), shortConfig ? door::kDropFileSize : door::kDropFileSize - 1);
  }
}

TEST(Startup, MissingCaptureDirectoryIsPathNotFound) {
  DoorWorld w;
  w.SetDrop("captureOn", 1);
  w.SetConfig("captureDir", "C:\\BBS\\NOWHERE");
  auto before = w.drop;
  // Exit code 3 is the DOS error for a path not found. The capture file fails to open before any
  // write-back, so the drop file stays as it was.
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 3);
  EXPECT_EQ(w.DropAfter(), before);
}

// ---------------------------------------------------------------- write-back

std::vector<uint8_t> WithSecondsLeft(std::vector<uint8_t> rec, int32_t seconds) {
  door::WriteI32(rec.data(), 368, seconds);
  return rec;
}

TEST(WriteBack, KeepsEveryByteButTheTimeLeft) {
  DoorWorld w(42);
  w.SetDrop("secondsLeft", 1000);
  // The prompt is held for exactly 30 seconds, which leaves 970 of the 1000.
  w.At(30.0, [&] { w.Text(" "); });
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  auto after = w.DropAfter();
  ASSERT_EQ(after.size(), door::kDropFileSize);
  int32_t left = door::ReadI32(after.data(), 368);
  EXPECT_EQ(left, 1000 - 30);
  // The time left is the one difference allowed: any other byte changed by the run makes the
  // comparison fail.
  EXPECT_EQ(after, WithSecondsLeft(w.drop, left));
}

// A BBS that keeps more in the drop file than the door's record gets it
// back: the record over the first 1453 bytes, the rest as it was.
TEST(WriteBack, ALongerDropFileKeepsTheBytesBeyondTheRecord) {
  DoorWorld w(5);
  w.dropFileSize = 1953;
  // Written early so that the whole file, including the 500 bytes after the 1453 of the record,
  // can be read from disk for the later comparison.
  w.WriteFiles();
  const std::vector<uint8_t> before = vtest::ReadBytes(w.DropPath());
  ASSERT_EQ(before.size(), 1953u);
  w.Text("\r");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  // The Enter is already waiting at the start, so no full second passes and the time left is still
  // 3600.
  EXPECT_EQ(w.DropAfter(), WithSecondsLeft(before, 3600));
}

// The new contents go first to a file named like the drop file with .$$$ added. A directory of
// that name makes creating it fail with DOS error 5, access denied, and the old file is never
// opened for writing.
TEST(WriteBack, AFailedWriteLeavesTheOldFileWhole) {
  DoorWorld w(9);
  w.dropFileSize = 1500;
  w.WriteFiles();
  std::ifstream in(w.DropPath(), std::ios::binary);
  // Read from disk before the run, as the comparison is with the whole 1500 bytes and not just the
  // record.
  std::vector<uint8_t> before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The new record cannot be created beside the old one.
  std::filesystem::create_directory(w.DropPath().string() + ".$$$");
  w.Text("\r");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 5);
  EXPECT_NE(w.ConsoleLog().find("Runtime error 5"), std::string::npos);
  EXPECT_EQ(w.DropAfter(), before);
}

// ---------------------------------------------------------------- the port

TEST(Startup, APortThatWillNotOpenEndsWithOneLine) {
  // One port number that exists on a PC and three that are out of the ordinary, among them 0 and
  // 255, the ends of a byte.
  for (int comPort : {1, 0, 9, 255}) {
    DoorWorld w;
    w.SetDrop("localLogin", 0);
    w.SetConfig("comPort", comPort);
    Scribble(w);
    auto before = w.drop;
    int code = w.RunSession([] { door::PausePrompt(); });
    // Exit code 0 does not tell success from failure here, so the changed drop file shows that the
    // port did open.
    if (code == 0 && comPort == 1 && w.DropAfter() != before) continue;  // a driver with a port there
    EXPECT_EQ(code, 0) << comPort;
    // CommStatus keeps the result of the failed open after the run, so the expected line is built
    // from the same number the door printed.
    std::string line = "\xFE Failed to open port: " + std::to_string(serial::CommStatus);
    EXPECT_NE(serial::CommStatus, 0) << comPort;
    EXPECT_NE(w.ConsoleLog().find(line), std::string::npos) << comPort << ": " << w.ConsoleLog();
    // Unlike the fatal screen, this ending leaves the junk on the screen and prints its line to
    // the console.
    EXPECT_TRUE(w.ScreenHas("#####")) << "the screen is not cleared";
    EXPECT_EQ(w.DropAfter(), before) << comPort;
  }
}

}  // namespace

namespace {

// All positions are screen positions counted from 1, not positions within the window.
struct CursorStart {
  bool bar;
  int column, row;                  // screen, where the BBS left the cursor
  int endColumn, endRow, topRow;    // screen, after start-up; the window's top
};

TEST(Startup, TheCursorKeepsItsPlaceUnderTheBar) {
  // With the bar, rows 1 and 2 are taken: a cursor at 7,2 moves to 1,3, while one at 5,10 or 80,25
  // stays. Without it the window starts at row 1 and the cursor goes to column 1: from 5,10 to
  // 1,10, and from 5,1 to 1,2.
  for (const CursorStart& c : {CursorStart{true, 5, 10, 5, 10, 3}, {true, 7, 2, 1, 3, 3}, {true, 80, 25, 80, 25, 3},
                               {false, 5, 10, 1, 10, 1}, {false, 5, 1, 1, 2, 1}}) {
    vtest::DoorWorld w;
    w.SetDrop("statusBarOn", c.bar ? 1 : 0);
    // The machine counts the cursor from 0, so 1 is taken off the column and, below, the row.
    vtest::StateOf(w.machine()).video.cursorColumn = uint8_t(c.column - 1);
    vtest::StateOf(w.machine()).video.cursorRow = uint8_t(c.row - 1);
    int column = 0, row = 0, top = 0;
    EXPECT_EQ(w.RunSession([&] {
      top = pc::WindowTop();
      // WhereX and WhereY count within the window, so its corner is added and 1 taken off: with
      // the top at 3, window row 8 is screen row 3 + 8 - 1 = 10.
      column = pc::WindowLeft() + pc::WhereX() - 1;
      row = top + pc::WhereY() - 1;
    }), 0);
    EXPECT_EQ(top, c.topRow);
    EXPECT_EQ(column, c.endColumn) << c.bar << " " << c.column << "," << c.row;
    EXPECT_EQ(row, c.endRow) << c.bar << " " << c.column << "," << c.row;
    // The door's own cursor fields hold screen positions as well, and so match the same expected
    // values without conversion.
    EXPECT_EQ(door::door.cursorColumn, c.endColumn);
    EXPECT_EQ(door::door.cursorRow, c.endRow);
    EXPECT_EQ(door::door.windowBottom, 25);
  }
}

}  // namespace
