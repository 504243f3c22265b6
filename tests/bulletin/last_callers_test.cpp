// The last-callers bulletin on the virtual PC: a local caller with capture
// on, a BBS tree with the door in DOORS and the log in DATA. What the caller
// was sent (as the capture file holds it), what the local screen shows, and
// how the log's failures end the program.
#include <gtest/gtest.h>

#include <cctype>


#include "bulletin/last_callers.h"
#include "door/session/door_state.h"
#include "edges/host_files.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/bbs_fixture.h"
#include "tests/support/bbs_tree.h"
#include "tests/support/door_harness.h"
#include "tests/support/scripted_line.h"
#include "tests/support/case_names.h"
#include "tests/support/machine_probe.h"

namespace {

using testbbs::Call;
using testbbs::DoorBench;

// "^[" stands for ESC, "^H" for BS.
std::string Bytes(const std::string& readable) {
  std::string out;
  for (size_t i = 0; i < readable.size(); ++i) {
    if (readable[i] == '^' && i + 1 < readable.size() && readable[i + 1] == '[') {
      out += '\x1b';
      ++i;
    } else if (readable[i] == '^' && i + 1 < readable.size() && readable[i + 1] == 'H') {
      out += '\b';
      ++i;
    } else {
      out += readable[i];
    }
  }
  return out;
}

Call C(std::string name, std::string group, std::string on, std::string off, std::string baud,
       const char* flags, int16_t ul, int16_t dl) {
  Call c;
  c.userName = std::move(name);
  c.groupLocation = std::move(group);
  c.timeOn = std::move(on);
  c.timeOff = std::move(off);
  c.baudText = std::move(baud);
  // flags in the order shown: W C L U D R
  c.wantedChat = flags[0] != '-';
  c.chatSysop = flags[1] != '-';
  c.lostCarrier = flags[2] != '-';
  c.uploaded = flags[3] != '-';
  c.downloaded = flags[4] != '-';
  c.readMessages = flags[5] != '-';
  c.uploadCount = ul;
  c.downloadCount = dl;
  return c;
}

// Twelve calls, oldest first: the bulletin shows the last ten, newest first.
const std::vector<Call> kTwelve = {
    C("Not Shown Zero", "Nowhere", "00:00:00", "00:00:01", "300", "------", 0, 0),
    C("Not Shown One", "Nowhere", "00:00:00", "00:00:01", "300", "------", 0, 0),
    C("Oldest Shown", "Row Ten", "01:00:00", "02:00:00", "1200", "-----R", 0, 0),
    C("Linus", "Helsinki", "13:13:13", "13:14:14", "38400", "--L---", -100, 32767),
    C("Alan Turing", "Bletchley Park", "23:59:00", "00:01:00", "57600", "------", 1, 2),
    C("Grace Hopper", "COBOL Committee", "07:07:07", "07:17:17", "300", "W-L-D-", 12, 34),
    C("Ada Lovelace", "Analytical Engines", "08:00:00", "08:30:00", "ISDN 64000 over two B-channels", "--L---", 5, 3),
    C("joe@home", "Fire Dept", "20:00:00", "20:05:00", "9600", "---UD-", 99, -9),
    C("", "", "", "", "", "------", 0, 0),
    C("Bartholomew Fitzgerald Jnr III", "Royal Society for the Prevention of Acc", "09:15", "09:45", "14400",
      "-C---R", int16_t(0xFFFF), 0),
    C("Katherine Johnso", "Langley Research Ctr", "11:59:59", "12:00:00a", "115200", "W-----", 1234, -12),
    C("Marcus Aurelius", "Stoic Philosophers!", "12:01:05", "12:30:59", "2400", "WCLUDR", 100, 7),
};

// Each row as the caller receives it (the port would get each ^H as BS,
// space, BS; the capture file keeps the single BS).
const char* const kRowsSent[10] = {
    " ^[[32mMarcus Aurelius ^[[33mStoic Philosophers! ^[[36m12:01:05 ^[[31m12:30:59 ^[[35m2400  "
    "^[[35m[WCLUDR] ^[[32m100^H  ^[[33m7  \r\n",
    " ^[[32mKatherine Johnso^H ^[[33mLangley Research Ctr^H ^[[36m11:59:59 ^[[31m12:00:00a^[[35m115200^H "
    "^[[35m[W-----] ^[[32m1234^H^H  ^[[33m-12^H \r\n",
    " ^[[32mBartholomew Fitzgerald Jnr III^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H "
    "^[[33mRoyal Society for the Prevention of Acc^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H "
    "^[[36m09:15    ^[[31m09:45    ^[[35m14400 ^[[35m[-C---R] ^[[32m-1  ^[[33m0  \r\n",
    " ^[[32m                ^[[33m                    ^[[36m         ^[[31m         ^[[35m      "
    "^[[35m[------] ^[[32m0   ^[[33m0  \r\n",
    " ^[[32mjoe@HOME        ^[[33mFire Dept           ^[[36m20:00:00 ^[[31m20:05:00 ^[[35m9600  "
    "^[[35m[---UD-] ^[[32m99  ^[[33m-9 \r\n",
    " ^[[32mAda Lovelace    ^[[33mAnalytical Engines  ^[[36m08:00:00 ^[[31m08:30:00 "
    "^[[35mISDN 64000 over two B-ch^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H^H "
    "^[[35m[--L---] ^[[32m5   ^[[33m3  \r\n",
    " ^[[32mGrace Hopper    ^[[33mCOBOL Committee     ^[[36m07:07:07 ^[[31m07:17:17 ^[[35m300   "
    "^[[35m[W-L-D-] ^[[32m12  ^[[33m34 \r\n",
    " ^[[32mAlan Turing     ^[[33mBletchley Park      ^[[36m23:59:00 ^[[31m00:01:00 ^[[35m57600 "
    "^[[35m[------] ^[[32m1   ^[[33m2  \r\n",
    " ^[[32mLinus           ^[[33mHelsinki            ^[[36m13:13:13 ^[[31m13:14:14 ^[[35m38400 "
    "^[[35m[--L---] ^[[32m-100^H^H  ^[[33m32767^H^H^H \r\n",
    " ^[[32mOldest Shown    ^[[33mRow Ten             ^[[36m01:00:00 ^[[31m02:00:00 ^[[35m1200  "
    "^[[35m[-----R] ^[[32m0   ^[[33m0  \r\n",
};

// The same rows on the local screen, rows 10 to 19. A cut through WriteCoded
// blanks what it takes back; one through WriteAnsi leaves it to be covered
// (or, past the last column's end, to stay: the "ch" of row 6).
const char* const kRowsShown[10] = {
    " Marcus Aurelius Stoic Philosophers! 12:01:05 12:30:59 2400  [WCLUDR] 10  7     ",
    " Katherine Johns Langley Research Ct 11:59:59 12:00:00a11520 [W-----] 12  -1    ",
    " Bartholomew Fit Royal Society for t 09:15    09:45    14400 [-C---R] -1  0     ",
    "                                                             [------] 0   0     ",
    " joe@HOME        Fire Dept           20:00:00 20:05:00 9600  [---UD-] 99  -9    ",
    " Ada Lovelace    Analytical Engines  08:00:00 08:30:00 ISDN  [--L---] 5   3  ch ",
    " Grace Hopper    COBOL Committee     07:07:07 07:17:17 300   [W-L-D-] 12  34    ",
    " Alan Turing     Bletchley Park      23:59:00 00:01:00 57600 [------] 1   2     ",
    " Linus           Helsinki            13:13:13 13:14:14 38400 [--L---] -1  32 67 ",
    " Oldest Shown    Row Ten             01:00:00 02:00:00 1200  [-----R] 0   0     ",
};

// Attributes of a row by column from column 2: each column's colour, then
// the cells after the row untouched. (Column 1, the space before the name,
// has the colour the line before ended in.)
const std::string kRowAttrs = std::string() +
                              [] { std::string s; for (int i = 0; i < 16; ++i) s += "02"; return s; }() +
                              [] { std::string s; for (int i = 0; i < 20; ++i) s += "06"; return s; }() +
                              [] { std::string s; for (int i = 0; i < 9; ++i) s += "03"; return s; }() +
                              [] { std::string s; for (int i = 0; i < 9; ++i) s += "04"; return s; }() +
                              [] { std::string s; for (int i = 0; i < 15; ++i) s += "05"; return s; }() +
                              [] { std::string s; for (int i = 0; i < 4; ++i) s += "02"; return s; }() +
                              [] { std::string s; for (int i = 0; i < 3; ++i) s += "06"; return s; }() + "070707";

const char* const kLegendSent =
    "^[[34m------------------------------------------------------------------------------^[[37m\r\n"
    "  ^[[31mThe Actions: ^[[34m[-^[[36mW^[[34m-] ^[[32mWanted Chat!   ^[[34m[-^[[36mC^[[34m-] ^[[32mChat Sysop!    "
    "^[[34m[-^[[36mR^[[34m-] ^[[32mRead Msgs...^[[37m\r\n"
    "  ------------ ^[[34m[-^[[36mD^[[34m-] ^[[32mDownload       ^[[34m[-^[[36mU^[[34m-] ^[[32mUpload         "
    "^[[34m[-^[[36mL^[[34m-] ^[[32mLost Carrier^[[37m\r\n";

const char* const kLegendShown[3] = {
    "------------------------------------------------------------------------------  ",
    "  The Actions: [-W-] Wanted Chat!   [-C-] Chat Sysop!    [-R-] Read Msgs...     ",
    "  ------------ [-D-] Download       [-U-] Upload         [-L-] Lost Carrier     ",
};

const char* const kHeaderShown[9] = {
    "      __      __  ___    _____   _______    ____    _____     _____             ",
    "      \\ \\    / / |_ _|  / ___/  |__   __|  / __ \\  |  __ \\   / ____|     //     ",
    "       \\ \\  / /   | |  ( (__       | |    ( |  | | | |__/ / ( |  __     //      ",
    "        \\ \\/ /    | |   \\__ \\      | |    ( |__| | |  _  /  ( | |_ |   //       ",
    "         \\__/    |___| /____/      |_|     \\____/  |_| \\_\\   \\_____|  //        ",
    "     - - - - - - - - - - - - - - - - - - - - - - - - - - [ Last Callers ] ->    ",
    " Vistorg v1.0 - Last Callers for System/X BBS - by the Vistorg project          ",
    " NaMe            GRouP / LoCaTioN    Time ON  Time Off Baud  Actions  Uls Dls   ",
    "------------------------------------------------------------------------------  ",
};

struct Bulletin : ::testing::Test {
  std::unique_ptr<DoorBench> bench;
  std::string logPath;
  void SetUp() override {
    bench = std::make_unique<DoorBench>(pc::MachineConfig{}, true, "DOORS");
    logPath = bench->tree.Make("DATA") + "/LASTCALL.DAT";
  }
  // The bulletin's steps after start-up, as the program runs them.
  int Run() {
    return pc::RunProgram([] {
      bulletin::ShowHeader();
      bulletin::OpenCallLog();
      bulletin::ShowCallerRows();
      bulletin::ShowLegend();
      pc::Halt(0);
    });
  }
  std::string Row(int r) { return bench->Cells(r); }
};

// The capture cut into lines, each without its ANSI sequences and line end.
std::vector<std::string> VisibleLines(const std::string& sent) {
  std::vector<std::string> lines;
  std::string plain;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != '\x1b') {
      plain += sent[i];
      continue;
    }
    ++i;  // ESC "[", parameters, then the final letter
    while (i + 1 < sent.size() && !std::isalpha(static_cast<unsigned char>(sent[i + 1]))) ++i;
    ++i;
  }
  size_t start = 0, end;
  while ((end = plain.find("\r\n", start)) != std::string::npos) {
    lines.push_back(plain.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST_F(Bulletin, TwelveCallsShowTheLastTenNewestFirst) {
  testbbs::WriteCallLog(logPath, kTwelve);
  ASSERT_EQ(Run(), 0);
  const std::string sent = bench->Captured();

  std::string rows;
  for (const char* r : kRowsSent) rows += Bytes(r);
  size_t at = sent.find(Bytes(" ^[[32mMarcus"));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(sent.substr(at, rows.size()), rows);
  EXPECT_EQ(sent.find("Not Shown"), std::string::npos);

  for (int i = 0; i < 9; ++i) EXPECT_EQ(Row(1 + i), kHeaderShown[i]) << "header line " << i + 1;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Row(10 + i), kRowsShown[i]) << "row " << i + 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Row(20 + i), kLegendShown[i]) << "legend line " << i + 1;
  EXPECT_EQ(bench->Attrs(10, 1, 1), "07");  // after the header's "@X07"
  for (int i : {1, 3, 6, 9}) EXPECT_EQ(bench->Attrs(10 + i, 1, 1), "06") << "row " << i + 1;
  for (int i : {0, 1, 3, 6, 9}) EXPECT_EQ(bench->Attrs(10 + i, 2), kRowAttrs) << "row " << i + 1;
  EXPECT_EQ(bench->Attrs(15, 78, 79), "0505");  // what the long baud text left
  EXPECT_EQ(bench->Attrs(18, 78, 79), "0606");
  EXPECT_EQ(vtest::StateOf(*bench->machine).video.cursorRow, 22);  // column 1 of row 23, for the pause prompt
  EXPECT_EQ(vtest::StateOf(*bench->machine).video.cursorColumn, 0);
}

TEST_F(Bulletin, HeaderAndLegendAsSent) {
  testbbs::WriteCallLog(logPath, kTwelve);
  ASSERT_EQ(Run(), 0);
  const std::string sent = bench->Captured();
  EXPECT_EQ(sent.substr(0, 13), Bytes("^[[2J^[[0m^[[37m"));
  std::vector<std::string> lines = VisibleLines(sent);
  ASSERT_EQ(lines.size(), 22u);
  const size_t widths[] = {68, 75, 75, 74, 73, 76, 78, 77, 78};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(lines[i].size(), widths[i]) << "header line " << i + 1;
  for (size_t i = 19; i < 22; ++i) EXPECT_EQ(lines[i].size(), i == 19 ? 78u : 75u);

  const std::string title = Bytes(
      "^[[0;34;44m^[[34m^[[33m Vistorg v1.0^[[36m - ^[[0;1mLast Callers^[[0;34;44m^[[36m for ^[[0;1mSystem/X"
      "^[[0;34;44m^[[33m BBS - by the Vistorg project        ^[[34m\r\n"
      "^[[0m^[[37m NaMe            GRouP / LoCaTioN    Time ON  Time Off Baud  Actions  Uls Dls\r\n"
      "^[[34m------------------------------------------------------------------------------^[[37m\r\n");
  EXPECT_NE(sent.find(title), std::string::npos);
  const std::string legend = Bytes(kLegendSent);
  EXPECT_EQ(sent.substr(sent.size() - legend.size()), legend);

  EXPECT_EQ(bench->Attrs(7, 1, 3), "161616");    // brown on blue
  EXPECT_EQ(bench->Attrs(7, 78, 80), "160707");  // the title's 78 columns
  EXPECT_EQ(bench->Attrs(1, 7, 8), "0B0B");      // light cyan strokes
  EXPECT_EQ(bench->Attrs(2, 18, 18), "09");      // light blue strokes
  EXPECT_EQ(bench->Attrs(2, 17, 17), "07");      // grey gaps
  EXPECT_EQ(bench->Attrs(6, 6, 6), "0D");        // the dashed rule
  EXPECT_EQ(bench->Attrs(6, 58, 58), "05");      // its tag
  EXPECT_EQ(bench->Attrs(9, 1, 1), "01");
}

TEST_F(Bulletin, ExactlyTenCallsAreAllShown) {
  std::vector<Call> ten(kTwelve.begin() + 2, kTwelve.end());
  testbbs::WriteCallLog(logPath, ten);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Row(10), kRowsShown[0]);
  EXPECT_EQ(Row(19), kRowsShown[9]);
}

struct Failure {
  const char* name;
  int calls;           // records in the log; -1: no log file; -2: no DATA directory
  size_t extraBytes;   // bytes of a last, short record
  int exitCode;
  int rowsShown;
  int errorRow;        // screen row of the run-time error line
};

const Failure kFailures[] = {
    {"MissingLog", -1, 0, 2, 0, 10},
    {"MissingDirectory", -2, 0, 3, 0, 10},
    {"ShortLastRecord", 10, 1, 100, 0, 10},
    {"ShortOnlyRecord", 0, 169, 100, 0, 10},
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class BulletinFailure : public Bulletin, public ::testing::WithParamInterface<Failure> {
  void SetUp() override {}
};

TEST_P(BulletinFailure, StopsWithTheErrorAfterTheRowsItCouldShow) {
  const Failure& f = GetParam();
  bench = std::make_unique<DoorBench>(pc::MachineConfig{}, true, "DOORS");
  if (f.calls != -2) logPath = bench->tree.Make("DATA") + "/LASTCALL.DAT";
  if (f.calls >= 0) {
    std::vector<Call> calls(kTwelve.end() - f.calls, kTwelve.end());
    testbbs::WriteCallLog(logPath, calls, f.extraBytes);
  }
  EXPECT_EQ(Run(), f.exitCode);
  EXPECT_EQ(Row(9).substr(0, 3), "---");  // the header is on the screen
  for (int i = 0; i < f.rowsShown; ++i) EXPECT_EQ(Row(10 + i), kRowsShown[i]);
  const std::string error = "Runtime error " + std::to_string(f.exitCode) + " ";
  EXPECT_EQ(Row(f.errorRow).substr(0, error.size()), error);
  EXPECT_EQ(Row(f.errorRow + 1), std::string(80, ' '));  // no legend
  EXPECT_EQ(bench->Captured().find("The Actions"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Log, BulletinFailure, ::testing::ValuesIn(kFailures), vtest::CaseName());

// The whole program as DOS runs it, on a BBS tree: a local caller in ANSI
// mode, node 1. What the screen shows does not depend on the door session's
// details: rows and legend sit where the bulletin put them.
TEST(DoorProgram, RunsTheBulletinAndEndsWithZero) {
  vtest::TreeOptions local;
  local.callerName = "Marcus Aurelius";
  local.secondsLeft = 3600;
  local.statusBarOn = 0;
  vtest::TempBbsTree tree(local);
  testbbs::WriteCallLog(tree.root + "/DATA/LASTCALL.DAT", kTwelve);
  pc::MachineConfig cfg;
  cfg.workDir = tree.bbs.doorsDir;
  cfg.args = {"1"};
  cfg.env = {{"SYSTEM", tree.root}};
  pc::Machine m(cfg);
  m.MakeCurrent();
  m.SetFiles(pc::host::HostFileSystem());
  m.PushKey(13, 0x1C);  // Enter at the pause prompt
  EXPECT_EQ(pc::RunProgram(bulletin::DoorProgram), 0);
  EXPECT_EQ(m.RowText(1), kHeaderShown[0]);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.RowText(10 + i), kRowsShown[i]) << "row " << i + 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.RowText(20 + i), kLegendShown[i]);
  EXPECT_EQ(m.RowText(23), std::string(80, ' '));  // the pause prompt erased itself
}

// A caller on COM1 in ANSI mode, the sysop's status bar shown: every BS of
// a cut reaches the caller as BS, space, BS while the capture keeps the one
// BS, and the 23 lines of the bulletin fill the window under the bar without
// a scroll.
TEST(DoorProgram, RemoteCallerUnderTheStatusBar) {
  vtest::DoorWorld w;
  testbbs::WriteCallLog((w.bbs / "DATA" / "LASTCALL.DAT").string(), kTwelve);
  w.SetDrop("termType", "ANS");
  w.SetDrop("statusBarOn", 1);
  w.SetDrop("captureOn", 1);
  w.SetDrop("localLogin", 0);
  vtest::ScriptedLine& caller = vtest::ScriptedLine::Attach(w.machine(), 0);
  caller.SendWhenReceived("Space to Resume", " ");
  EXPECT_EQ(w.Run(), 0);

  std::string rowsCaptured, rowsReceived;
  for (const char* r : kRowsSent) rowsCaptured += Bytes(r);
  for (char c : rowsCaptured) rowsReceived += c == '\b' ? std::string("\b \b") : std::string(1, c);
  EXPECT_NE(w.Capture().find(rowsCaptured), std::string::npos);
  EXPECT_NE(caller.Received().find(rowsReceived), std::string::npos);

  EXPECT_NE(w.Row(1), std::string(80, ' '));  // the bar
  for (int i = 0; i < 9; ++i) EXPECT_EQ(w.Row(3 + i), kHeaderShown[i]) << "header line " << i + 1;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(w.Row(12 + i), kRowsShown[i]) << "row " << i + 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Row(22 + i), kLegendShown[i]) << "legend line " << i + 1;
  EXPECT_EQ(w.Row(25), std::string(80, ' '));  // where the prompt stood
}

// A young board, or one whose log was reset: the calls it has, newest first,
// then the legend and the pause prompt at once, and the door ends as after
// ten, with exit code 0.
class YoungBoard : public ::testing::TestWithParam<int> {};

TEST_P(YoungBoard, ShowsTheCallsItHasThenTheLegendAndThePrompt) {
  const int calls = GetParam();
  vtest::DoorWorld w;
  testbbs::WriteCallLog((w.bbs / "DATA" / "LASTCALL.DAT").string(),
                        std::vector<Call>(kTwelve.end() - calls, kTwelve.end()));
  w.SetDrop("termType", "ANS");
  w.SetDrop("statusBarOn", 1);
  w.SetDrop("localLogin", 0);
  vtest::ScriptedLine& caller = vtest::ScriptedLine::Attach(w.machine(), 0);
  caller.SendWhenReceived("Space to Resume", " ");
  EXPECT_EQ(w.Run(), 0);

  // The header's rule, the rows, the legend, the prompt: nothing between.
  std::string sent = Bytes("^[[34m------------------------------------------------------------------------------^[[37m\r\n");
  for (int i = 0; i < calls; ++i)
    for (char c : Bytes(kRowsSent[i])) sent += c == '\b' ? std::string("\b \b") : std::string(1, c);
  sent += Bytes(kLegendSent) + Bytes("^[[32m(^[[33mPause^[[32m)^[[34m...^[[32mSpace to Resume");
  const std::string received = caller.Received();
  EXPECT_NE(received.find(sent), std::string::npos) << received;
  EXPECT_EQ(received.find("Runtime error"), std::string::npos);

  for (int i = 0; i < 9; ++i) EXPECT_EQ(w.Row(3 + i), kHeaderShown[i]) << "header line " << i + 1;
  for (int i = 0; i < calls; ++i) EXPECT_EQ(w.Row(12 + i), kRowsShown[i]) << "row " << i + 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Row(12 + calls + i), kLegendShown[i]) << "legend line " << i + 1;
  for (int r = 15 + calls; r <= 25; ++r) EXPECT_EQ(w.Row(r), std::string(80, ' ')) << "row " << r;
}

INSTANTIATE_TEST_SUITE_P(Calls, YoungBoard, ::testing::Values(0, 1, 9));

}  // namespace
