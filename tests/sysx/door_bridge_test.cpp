// sysx door, run in-process with a stand-in door that writes down what it
// was given: each kind of foreign drop file becomes the node's records field
// by field, the call reaches the log, DOOR.SYS gets the time left back, and
// a bad drop file stops everything before a byte is written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "records/bbs_records.h"
#include "tests/support/temp_dir.h"
#include "bbs/bridge/drop_formats.h"
#include "bbs/commands.h"

namespace {

namespace fs = std::filesystem;

// Built from the source directory, so the script is found whatever directory the tests run in.
std::string RecordDoor() { return std::string(VISTORG_SOURCE_DIR) + "/tests/sysx/record_door.sh"; }

// A missing file reads as an empty string, so a comparison of contents alone does not tell missing
// from empty.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Binary mode keeps CR LF and Ctrl-Z as given, and truncation lets a test use the same drop file
// name again. The stream closes on return, before sysx reads the file.
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// The last line gets a line end too: "a" and "b" with "\r\n" give "a\r\nb\r\n". A test that wants
// a file without the final one has to cut it off.
std::string Joined(const std::vector<std::string>& lines, const std::string& eol) {
  std::string s;
  for (const std::string& l : lines) s += l + eol;
  return s;
}

// DOOR.SYS as the public description lays it out, lines 1 to 52.
std::vector<std::string> DoorSys(const std::string& port, int node) {
  return {port, "14400", "8", std::to_string(node), "38400", "Y", "Y", "Y", "Y", "Rick Greer",
          "M\x81nchen, Bayern", "214 221-7814", "214 221-7814", "PASSWORD", "110", "1456", "03/14/88", "1800",
          "30", "GR", "23", "Y", "1,2,3,4,5,6,7", "7", "01/01/99", "1", "Z", "12", "34", "0", "999999",
          "10/22/88", "G:\\GAP\\MAIN", "G:\\GAP\\GEN", "Michael", "Stud", "00:05", "Y", "N", "Y", "14", "0",
          "02/28/94", "14:52", "09:33", "999", "0", "5120", "10240", "Likes ANSI", "3", "12"};
}

std::vector<std::string> Door32(const std::string& type, const std::string& handle, int node) {
  return {type, handle, "38400", "Mystic BBS 1.12", "5", "J\x81rgen Gr\x94\xE1", "Kn\x94" "del", "100", "45", "1",
          std::to_string(node)};
}

std::vector<std::string> DorInfo(const std::string& port) {
  return {"Dix Bates Gates BBS", "Dick", "Dennison", port, "2400 BAUD,N,8,1", "0", "Jose", "Canseco",
          "Middletown NY", "1", "10", "60", "-1"};
}

struct Ran {
  int code;
  std::string out, err;
};

// Puts the "door" command in front of the options and runs it in this process, so descriptors a
// test has open, such as its socket, can be named in a drop file.
Ran SysxDoor(std::vector<std::string> args) {
  args.insert(args.begin(), "door");
  std::ostringstream out, err;
  int code = sysx::RunSysx(args, out, err);
  return {code, out.str(), err.str()};
}

// A wrong size is reported but does not stop the test, so the copy is cut to the shorter of file
// and record. A short or missing file then leaves the rest of the record at its defaults.
door::DropFileRecord Drop(const std::string& path) {
  door::DropFileRecord r;
  std::string b = Slurp(path);
  EXPECT_EQ(b.size(), door::kDropFileSize) << path;
  std::copy_n(b.begin(), std::min(b.size(), r.raw.size()), r.raw.begin());
  door::DecodeDropFile(r);
  return r;
}

// Cuts the copy to fit as Drop does, but reports no wrong size: a missing file shows up only
// through the fields a test compares.
door::BbsConfigRecord Config(const std::string& path) {
  door::BbsConfigRecord r;
  std::string b = Slurp(path);
  std::copy_n(b.begin(), std::min(b.size(), r.raw.size()), r.raw.begin());
  door::DecodeConfig(r);
  return r;
}

// The log grows at its end, so the newest call is the last kCallRecordSize bytes. With less than
// one record in the file, a default record is decoded instead.
door::LastCallRecord LastCall(const std::string& tree) {
  std::string b = Slurp(tree + "/DATA/LASTCALL.DAT");
  door::LastCallRecord r;
  if (b.size() >= door::kCallRecordSize)
    std::copy_n(b.end() - long(door::kCallRecordSize), door::kCallRecordSize, r.raw.begin());
  door::DecodeCallRecord(r);
  return r;
}

// The stand-in door's notes: "key=value" lines.
std::map<std::string, std::string> Notes(const std::string& path) {
  std::map<std::string, std::string> m;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    // Only the first "=" splits the line, so a value may hold more of them. A line without one is
    // skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

class DoorBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = dir.path + "/tree";
    notes = dir.path + "/notes";
    ::setenv("RECORD_DOOR_OUT", notes.c_str(), 1);
    ::unsetenv("RECORD_DOOR_SPENT");
    ::unsetenv("RECORD_DOOR_EXIT");
    // A connected pair gives a real socket, whose number can stand as the handle in a DOOR32.SYS.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
  }
  void TearDown() override {
    ::close(sock[0]);
    ::close(sock[1]);
    ::unsetenv("RECORD_DOOR_OUT");
  }
  // The drop file's name matters, because sysx can tell the format by it. Runs within one test
  // share the tree, so records and log carry over from one to the next. The extra options go after
  // the usual ones.
  Ran Run(const std::string& dropName, const std::string& bytes, std::vector<std::string> extra = {}) {
    std::string path = dir.path + "/" + dropName;
    Put(path, bytes);
    std::vector<std::string> args = {"--drop", path, "--tree", tree, "--door", RecordDoor()};
    args.insert(args.end(), extra.begin(), extra.end());
    return SysxDoor(args);
  }

  vtest::TempDir dir;
  std::string tree, notes;
  // TearDown runs even when SetUp fails; closing -1 then just gives an error and touches no other
  // descriptor.
  int sock[2] = {-1, -1};
};

TEST_F(DoorBridge, EachFormatFillsTheNodesRecordsAndTheLog) {
  std::string device = dir.path + "/ttyFAKE";
  // An empty ordinary file serves as the device, since --com has to name a path that exists.
  Put(device, "");
  std::string handle = std::to_string(sock[0]);
  std::vector<std::string> oldDoorSys = DoorSys("COM0:", 2);
  oldDoorSys.resize(31);
  std::vector<std::string> shortDorInfo = DorInfo("COM0");
  shortDorInfo.resize(12);
  // The first fields are what goes in, the rest what has to come out. Empty comVar and comValue
  // mean a local call, for which the door gets no line.
  struct Case {
    const char* what;
    std::string file, bytes;
    std::vector<std::string> extra;
    int node;
    // the node's drop file
    std::string name, info;
    int security;
    int32_t seconds;
    const char* term;
    int local;
    int32_t baud;
    // the line, the port and the log
    std::string comVar, comValue, group, logBaud;
  };
  const std::string munich = "M\x81nchen, Bayern";
  const Case cases[] = {
      {"DOOR32.SYS, telnet, DOS line ends", "DOOR32.SYS", Joined(Door32("2", handle, 7), "\r\n"), {}, 7,
       "Kn\x94" "del", "Mystic BBS 1.12", 100, 2700, "ANS", 0, 38400, "VISTORG_COM7", "fd:3,telnet", "", "38400"},
      {"door32.sys, local, Unix line ends, real name", "door32.sys", Joined(Door32("0", "0", 4), "\n"),
       {"--real-name"}, 4, "J\x81rgen Gr\x94\xE1", "Mystic BBS 1.12", 100, 2700, "ANS", 1, 0, "", "", "", "Local"},
      {"DOOR.SYS, 52 lines, COM2 mapped, UTF-8 caller", "DOOR.SYS", Joined(DoorSys("COM2:", 9), "\r\n"),
       {"--com", "2=" + device, "--utf8"}, 9, "Stud", munich + " | sysop Michael", 110, 1800, "ANS", 0, 38400,
       "VISTORG_COM2", "tty:" + device + ",utf8", munich, "14400"},
      {"door.sys, the older 31 lines, local", "door.sys", Joined(oldDoorSys, "\n"), {}, 2, "Rick Greer", munich,
       110, 1800, "ANS", 1, 0, "", "", munich, "Local"},
      {"DORINFO1.DEF, COM1 mapped", "DORINFO1.DEF", Joined(DorInfo("COM1"), "\r\n"), {"--com=1=" + device}, 1,
       "Jose Canseco", "Middletown NY | Dix Bates Gates BBS, sysop Dick Dennison", 10, 3600, "ANS", 0, 2400,
       "VISTORG_COM1", "tty:" + device, "Middletown NY", "2400"},
      {"dorinfo3.def, 12 lines, local, --node", "dorinfo3.def", Joined(shortDorInfo, "\n"), {"--node", "5"}, 5,
       "Jose Canseco", "Middletown NY | Dix Bates Gates BBS, sysop Dick Dennison", 10, 3600, "ANS", 1, 0, "", "",
       "Middletown NY", "Local"},
      {"a DOOR.SYS by another name, known by its lines", "caller.txt", Joined(DoorSys("COM0:", 3), "\r\n"), {}, 3,
       "Stud", munich + " | sysop Michael", 110, 1800, "ANS", 1, 0, "", "", munich, "Local"},
  };
  size_t calls = 0;  // the new tree's log is empty
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases run in turn on the same tree, each on a node of its own, so the records of one do
    // not hide a fault in the next while the log keeps growing.
    Ran r = Run(c.file, c.bytes, c.extra);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string n = std::to_string(c.node);
    door::DropFileRecord drop = Drop(tree + "/NODE" + n + "/SXDOOR." + n);
    EXPECT_EQ(drop.callerName, c.name);
    EXPECT_EQ(drop.callerInfo, c.info);
    EXPECT_EQ(drop.securityLevel, c.security);
    // The record counts seconds whatever the format gives: 45 minutes in DOOR32.SYS become 2700
    // and 60 in DORINFO become 3600, while DOOR.SYS has 1800 seconds on a line of its own.
    EXPECT_EQ(drop.secondsLeft, c.seconds);
    EXPECT_EQ(drop.termType, c.term);
    EXPECT_EQ(drop.localLogin, c.local);
    EXPECT_EQ(drop.baudRate, c.baud);
    EXPECT_EQ(drop.statusBarOn, 1);
    door::BbsConfigRecord config = Config(tree + "/CONFIG." + n);
    // A relative DOS path, which fits the door's working directory checked below: from DOORS,
    // "..\NODE7" leads to the tree's NODE7.
    EXPECT_EQ(config.dropFileDir, "..\\NODE" + n);

    auto seen = Notes(notes);
    EXPECT_EQ(seen["node"], n);
    EXPECT_EQ(seen["cwd"], tree + "/DOORS");
    EXPECT_EQ(seen["system"], tree + "/");
    EXPECT_EQ(seen["console"], tree + "/CONSOLE/node" + n + ".sock");
    if (c.comVar.empty()) {
      // Looks with count because operator[] would add the key it asks for.
      EXPECT_EQ(seen.count("VISTORG_COM1") + seen.count("VISTORG_COM7"), 0u);
    } else {
      EXPECT_EQ(seen[c.comVar], c.comValue);
      // The variable's last character is the port: VISTORG_COM7 gives '7' - '0' = 7. This works
      // for ports of one digit, which is what the table has.
      EXPECT_EQ(int(config.comPort), c.comVar.back() - '0');
    }
    // Descriptor 3 is expected only where the line is a socket, when the value starts with "fd:".
    // A device is opened by its path, and a local call has neither.
    EXPECT_EQ(seen["fd3"], c.comValue.rfind("fd:", 0) == 0 ? "yes" : "no");

    door::LastCallRecord call = LastCall(tree);
    // Each run has to add exactly one record, so the size is one record after the first case and
    // seven after the last.
    EXPECT_EQ(Slurp(tree + "/DATA/LASTCALL.DAT").size(), ++calls * door::kCallRecordSize);
    EXPECT_EQ(call.userName, c.name);
    EXPECT_EQ(call.groupLocation, c.group);
    EXPECT_EQ(call.baudText, c.logBaud);
    // The time of the call is not known beforehand, so the test asks only that there is one.
    EXPECT_FALSE(call.timeOn.empty());
  }
}

// The door's end: DOOR.SYS's seconds and minutes left are what the door
// left in the node's drop file, every other byte as the board wrote it;
// the door's exit code is sysx's.
TEST_F(DoorBridge, GivesTheTimeLeftBackAndPassesTheExitCodeOn) {
  for (const char* eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "DOS line ends" : "Unix line ends");
    std::vector<std::string> lines = DoorSys("COM0:", 2);
    // The Ctrl-Z after the last line has to survive the rewriting too.
    std::string before = Joined(lines, eol) + "\x1A";
    ::setenv("RECORD_DOOR_SPENT", "60", 1);
    ::setenv("RECORD_DOOR_EXIT", "7", 1);
    Ran r = Run("DOOR.SYS", before);
    EXPECT_EQ(r.code, 7) << r.err;
    // The door spends 60 of the 1800 seconds, which leaves 1740, and 1740 / 60 = 29 minutes. Both
    // lines have to agree, as a board may read either.
    lines[17] = "1740";
    lines[18] = "29";
    EXPECT_EQ(Slurp(dir.path + "/DOOR.SYS"), Joined(lines, eol) + "\x1A");
  }
  // Other formats are the board's to read: they stay as they were.
  std::string door32 = Joined(Door32("0", "0", 2), "\r\n");
  // The variables from the loop are still set, so the door spends time and exits with 7 here as
  // well; only the writing back is missing.
  EXPECT_EQ(Run("DOOR32.SYS", door32).code, 7);
  EXPECT_EQ(Slurp(dir.path + "/DOOR32.SYS"), door32);
}

// A second call on a node keeps what the sysop set in its records and
// takes this caller's data; names the bulletin would read as colour codes
// are defused.
TEST_F(DoorBridge, ASecondCallKeepsTheSysopsSettings) {
  // The first call makes the tree and node 2's records, which the set commands below need to find.
  ASSERT_EQ(Run("DOOR32.SYS", Joined(Door32("0", "0", 2), "\n")).code, 0);
  std::ostringstream out, err;
  ASSERT_EQ(sysx::RunSysx({"set", tree + "/CONFIG.2", "barForeground=12"}, out, err), 0) << err.str();
  ASSERT_EQ(sysx::RunSysx({"set", tree + "/NODE2/SXDOOR.2", "statusBarOn=0", "captureOn=1"}, out, err), 0);
  std::vector<std::string> lines = Door32("0", "0", 2);
  lines[6] = "@X1F@CLS@Bad\x01Guy";
  ASSERT_EQ(Run("DOOR32.SYS", Joined(lines, "\n")).code, 0);
  EXPECT_EQ(Config(tree + "/CONFIG.2").barForeground, 12);
  door::DropFileRecord drop = Drop(tree + "/NODE2/SXDOOR.2");
  // A new node's record starts with the status bar on, so 0 shows that the second call kept the
  // record and did not make a new one.
  EXPECT_EQ(drop.statusBarOn, 0);
  EXPECT_EQ(drop.captureOn, 1);
  EXPECT_EQ(drop.callerName, "?X1F?CLS?Bad?Guy");
  EXPECT_EQ(LastCall(tree).userName, "?X1F?CLS?Bad?Guy");
}

// A node another door runs on (its lock held) is refused before the node's
// files are written; the door run holds the lock itself.
TEST_F(DoorBridge, ANodeAnotherDoorHoldsIsRefusedBeforeItsFilesAreWritten) {
  std::string drop32 = Joined(Door32("0", "0", 2), "\n");
  // This run also makes the lock file, which the open below expects to exist since it does not
  // pass O_CREAT.
  ASSERT_EQ(Run("DOOR32.SYS", drop32).code, 0);
  // While the door runs it holds the lock itself, as descriptor 4.
  EXPECT_EQ(Notes(notes)["lock"], "fd:4 " + tree + "/LOCKS/node2.lock");
  std::string before = Slurp(tree + "/NODE2/SXDOOR.2");
  int lock = ::open((tree + "/LOCKS/node2.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // A flock belongs to the open file and not to the process, so this one blocks sysx although both
  // run in the same process. Getting it at once also shows that the first run has let go of its
  // lock.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  std::vector<std::string> other = Door32("0", "0", 2);
  // Another name than in the first call, so that a drop file written despite the refusal would
  // differ from the bytes saved above.
  other[6] = "Second Sally";
  Ran r = Run("DOOR32.SYS", Joined(other, "\n"));
  ::close(lock);
  EXPECT_EQ(r.code, sysx::kExitFailed);
  EXPECT_NE(r.err.find("node 2: another door runs on it"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(tree + "/NODE2/SXDOOR.2"), before);
}

TEST_F(DoorBridge, ABadDropFileStopsBeforeAnythingIsWritten) {
  std::vector<std::string> door32 = Door32("2", std::to_string(sock[0]), 2);
  // Takes the line number counted from 1, as the messages do, and works on its own copy, so the
  // base lines stay good for the next row.
  auto with = [](std::vector<std::string> lines, size_t line, const std::string& text) {
    lines[line - 1] = text;
    return lines;
  };
  std::vector<std::string> nine = door32;
  nine.resize(9);
  std::vector<std::string> doorSys20 = DoorSys("COM0:", 2);
  doorSys20.resize(20);
  std::string handleNotOpen = "987";
  // The row with handle 987 means something only if that descriptor is not open in the test
  // process, so this is checked first.
  ASSERT_NE(::fcntl(987, F_GETFD), 0);
  // An empty error marks the one row whose message starts with the --com option and not with the
  // drop file's path.
  struct Case {
    std::string file, bytes;
    std::vector<std::string> extra;
    std::string error;  // what the message says, after the file's path
  };
  const Case cases[] = {
      {"DOOR32.SYS", Joined(nine, "\r\n"), {},
       ": a DOOR32.SYS has at least 11 lines, this one 9; line 10 should hold the emulation (0 ASCII, 1 ANSI, ...), "
       "and line 11 the node number"},
      {"DOOR32.SYS", "0\r\n0\r\n", {},
       ": a DOOR32.SYS has at least 11 lines, this one 2; line 3 should hold the caller's baud rate, and line 11 "
       "the node number"},
      {"DOOR32.SYS", Joined(with(door32, 9, "lots"), "\r\n"), {}, " line 9: expected the minutes left"},
      {"DOOR32.SYS", Joined(with(door32, 1, "3"), "\r\n"), {}, " line 1: expected the comm type"},
      {"DOOR32.SYS", Joined(with(door32, 2, handleNotOpen), "\r\n"), {},
       " line 2: the handle 987 is not an open descriptor"},
      {"DOOR32.SYS", Joined(with(door32, 2, "0"), "\r\n"), {}, " line 2: the handle 0 is not a connected socket"},
      {"DOOR32.SYS", Joined(with(door32, 11, "300"), "\r\n"), {}, " line 11: expected a node from 1 to 255"},
      {"DOOR32.SYS", Joined(with(door32, 11, "0"), "\n"), {}, " line 11: expected a node from 1 to 255"},
      {"DOOR.SYS", Joined(doorSys20, "\r\n"), {},
       ": a DOOR.SYS has at least 31 lines, this one 20; line 21 should hold the screen length, and line 31 the "
       "daily download limit in kilobytes"},
      {"DOOR.SYS", Joined(with(DoorSys("COM0:", 2), 18, "12a"), "\r\n"), {}, " line 18: expected the seconds left"},
      {"DOOR.SYS", Joined(DoorSys("COM9:", 2), "\r\n"), {}, " line 1: expected the COM port"},
      {"DOOR.SYS", Joined(DoorSys("COM1:", 2), "\r\n"), {}, " line 1: the caller is on COM1; say which device"},
      {"DOOR.SYS", Joined(DoorSys("COM1:", 2), "\r\n"), {"--com", "1=/nonexistent/ttyS0"}, ""},
      {"DORINFO1.DEF", Joined(with(DorInfo("COM0"), 12, "sixty"), "\r\n"), {}, " line 12: expected the minutes left"},
      {"DORINFO1.DEF", Joined(with(DorInfo("COM0"), 5, "fast"), "\r\n"), {}, " line 5: expected the speed"},
      {"notes.txt", "hello\nthere\n", {}, ": cannot tell which drop file this is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.error);
    Ran r = Run(c.file, c.bytes, c.extra);
    EXPECT_EQ(r.code, 1);
    std::string expected = c.error.empty() ? "--com 1=/nonexistent/ttyS0: no such device"
                                           : dir.path + "/" + c.file + c.error;
    EXPECT_NE(r.err.find("sysx: " + expected), std::string::npos) << r.err;
    // No run in this test succeeds and SetUp makes neither path, so if one exists a refused run
    // made it.
    EXPECT_FALSE(fs::exists(tree)) << "the tree was made";
    EXPECT_FALSE(fs::exists(notes)) << "the door ran";
  }
  // Calls SysxDoor directly because Run would first write the drop file that has to be missing
  // here.
  Ran missing = SysxDoor({"--drop", dir.path + "/DOOR32.SYS.gone", "--tree", tree, "--door", RecordDoor()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find(dir.path + "/DOOR32.SYS.gone: No such file"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(tree));
}

// The time written back into odd files: a last line without a line end
// keeps it so, a time below zero is 0, and a file that ends before line 18
// stays as it was.
TEST(DropFormats, TimeWriteBackKeepsOddFilesWhole) {
  std::vector<uint8_t> out;
  std::string noEnd = Joined(DoorSys("COM0:", 1), "\r\n");
  noEnd.resize(noEnd.size() - 2);  // the last line has no line end
  std::vector<uint8_t> bytes(noEnd.begin(), noEnd.end());
  ASSERT_TRUE(sysx::WriteBackTimeLeft(sysx::DropFormat::DoorSys, bytes, -5, out));
  std::vector<std::string> lines = sysx::DropLines(out);
  // The last line counts although it has no line end, so there are still 52.
  ASSERT_EQ(lines.size(), 52u);
  EXPECT_EQ(lines[17], "0");
  EXPECT_EQ(lines[18], "0");
  // The file has to end in the last line's own "12", with no line end added after it.
  EXPECT_EQ(std::string(out.end() - 2, out.end()), "12");
  // A file that ends (Ctrl-Z) before line 18 gets no line 18.
  std::string shortOne = Joined(std::vector<std::string>(17, "x"), "\r\n") + "\x1A";
  // Returns true even though there is no line to change; the output is then the input byte for
  // byte, Ctrl-Z included.
  ASSERT_TRUE(sysx::WriteBackTimeLeft(sysx::DropFormat::DoorSys, {shortOne.begin(), shortOne.end()}, 60, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), shortOne);
  // False means that this format takes no time back, which is why only a DOOR.SYS is rewritten
  // after the door.
  EXPECT_FALSE(sysx::WriteBackTimeLeft(sysx::DropFormat::DorInfo, bytes, 60, out));
}

}  // namespace
