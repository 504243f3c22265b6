// sysx's file commands, run in-process: what init, set and addcall write is
// read back field by field, and bad input changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

#include "records/bbs_records.h"
#include "tests/support/skip.h"
#include "tests/sysx/serve_harness.h"
#include "bbs/serve/charset.h"
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"
#include "bbs/ways_in/telnet_caller.h"

namespace {

namespace fs = std::filesystem;
using sysx_test::TempDir;

// What one run of sysx gave back: the exit code and the two output streams, kept apart so a test
// can tell a report on out from a warning or error on err.
struct Ran {
  int code;
  std::string out, err;
};

// Calls RunSysx directly instead of starting a process. The arguments start at the command word,
// with no program name before it, and both streams are strings that are complete once the call
// returns.
Ran Sysx(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = sysx::RunSysx(args, out, err);
  return {code, out.str(), err.str()};
}

// A file that cannot be opened gives an empty vector, not an error, since the iterator over a
// failed stream is at its end from the start. Where the presence of a file matters, the tests
// check a size or a field as well.
std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Replaces the whole content: trunc drops the old bytes, so a shorter vector leaves no tail. The
// directory must exist already, because ofstream makes files but not directories. Writing goes
// through a symbolic or hard link to the same file.
void PutBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Reads a configuration into raw and lets DecodeConfig fill the named fields from it, so a test
// compares values rather than offsets. Decoding has to come after the copy, as it works on raw.
door::BbsConfigRecord Config(const std::string& path) {
  door::BbsConfigRecord r;
  auto b = Bytes(path);
  // EXPECT, not ASSERT: a function that returns a value cannot use ASSERT, which returns void. A
  // wrong size is therefore recorded and the code goes on, which is why the copy below is bounded
  // by both sizes.
  EXPECT_EQ(b.size(), door::kConfigSize);
  std::copy_n(b.begin(), std::min(b.size(), r.raw.size()), r.raw.begin());
  door::DecodeConfig(r);
  return r;
}

// The drop file's counterpart of Config: the size is checked, at most raw's length is copied, then
// the fields are decoded.
door::DropFileRecord Drop(const std::string& path) {
  door::DropFileRecord r;
  auto b = Bytes(path);
  EXPECT_EQ(b.size(), door::kDropFileSize);
  std::copy_n(b.begin(), std::min(b.size(), r.raw.size()), r.raw.begin());
  door::DecodeDropFile(r);
  return r;
}

// Splits the log into whole records, oldest first as they lie in the file. A part record at the
// end is left out without complaint, and a missing or empty log gives an empty vector.
std::vector<door::LastCallRecord> Calls(const std::string& path) {
  auto b = Bytes(path);
  std::vector<door::LastCallRecord> v;
  // The end of the record is tested, not its start. With 170-byte records, 345 bytes give records
  // at 0 and 170; the next would end at 510, so the loop stops and the 5 bytes over are not read.
  for (size_t at = 0; at + door::kCallRecordSize <= b.size(); at += door::kCallRecordSize) {
    door::LastCallRecord r;
    std::copy_n(b.begin() + long(at), door::kCallRecordSize, r.raw.begin());
    door::DecodeCallRecord(r);
    v.push_back(r);
  }
  return v;
}

// Every entry of a directory tree, relative to it.
std::set<std::string> Listing(const std::string& dir) {
  // A set makes the comparison independent of the order in which the file system hands out the
  // entries.
  std::set<std::string> s;
  // The iterator throws on a directory that does not exist, so that case is answered first. An
  // empty set thus means either no directory or an empty one.
  if (!fs::exists(dir)) return s;
  for (auto& e : fs::recursive_directory_iterator(dir)) s.insert(fs::relative(e.path(), dir).string());
  return s;
}

// ---- init

TEST(SysxInit, WritesATreeThatReadsBackFieldByField) {
  TempDir t;
  // The test does not make this directory; init has to create it along with the tree inside.
  std::string dir = t.path + "/bbs";
  // Nine nodes are one more than the eight COM ports, so the port numbers have to wrap within this
  // tree.
  Ran r = Sysx({"init", dir, "--nodes", "9"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("SYSTEM=" + dir + "/"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_directory(dir + "/DOORS"));
  EXPECT_TRUE(fs::is_directory(dir + "/CAPTURE"));

  // SCOPED_TRACE below adds the node number to each failure message, without which the same check
  // failing for nine nodes could not be told apart.
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    door::BbsConfigRecord c = Config(dir + "/CONFIG." + std::to_string(n));
    // Named from the door's directory, DIR/DOORS, so the tree can move.
    EXPECT_EQ(c.dropFileDir, "..\\NODE" + std::to_string(n));
    EXPECT_EQ(c.captureDir, "..\\CAPTURE");
    // Ports go round from 1 to 8: node 8 gets (8 - 1) % 8 + 1 = 8 and node 9 gets (9 - 1) % 8 + 1
    // = 1.
    EXPECT_EQ(c.comPort, (n - 1) % 8 + 1);
    // The next three checks say that init leaves the port's interrupt, base address and vector
    // unset: zero for the number, empty for the texts.
    EXPECT_EQ(c.comIrq, 0);
    EXPECT_EQ(c.comBaseText, "");
    EXPECT_EQ(c.comVectorText, "");
    EXPECT_EQ(c.barForeground, 15);
    EXPECT_EQ(c.barBackground, 1);
    EXPECT_EQ(c.wantsChatForeground, 14);
    EXPECT_EQ(c.localMono, 0);
    EXPECT_EQ(c.fkeyMacros[0], "@X0EHello from the sysop!@X07\r\n");
    // Every function key has a macro that fits the field's 65 characters and holds at least one @X
    // colour code, so none of the samples is blank.
    for (const std::string& m : c.fkeyMacros) {
      EXPECT_FALSE(m.empty());
      EXPECT_LE(m.size(), 65u);
      EXPECT_NE(m.find("@X"), std::string::npos) << m;
    }
    // The node number appears twice in the path, in the directory and in the file's extension, as
    // in NODE9/SXDOOR.9.
    door::DropFileRecord d = Drop(dir + "/NODE" + std::to_string(n) + "/SXDOOR." + std::to_string(n));
    EXPECT_FALSE(d.callerName.empty());
    EXPECT_EQ(d.statusBarOn, 1);
    EXPECT_EQ(d.captureOn, 0);
    EXPECT_EQ(d.carrierDropped, 0);
    // Node 1 is the sample of a local login: an hour left (3600 seconds), an ANSI terminal and
    // speed 0, as no line is involved. The other nodes are remote callers, for whom only plausible
    // lower bounds are checked.
    if (n == 1) {
      EXPECT_EQ(d.localLogin, 1);
      EXPECT_EQ(d.secondsLeft, 3600);
      EXPECT_EQ(d.termType, "ANS");
      EXPECT_EQ(d.baudRate, 0);
    } else {
      EXPECT_EQ(d.localLogin, 0);
      EXPECT_GE(d.baudRate, 2400);
      EXPECT_GT(d.secondsLeft, 0);
    }
  }

  // The sample calls exercise the bulletin's columns.
  auto calls = Calls(dir + "/DATA/LASTCALL.DAT");
  // ASSERT here, because the loop and the checks after it mean little with another number of
  // records.
  ASSERT_EQ(calls.size(), 12u);
  // Calls would overlook a part record at the end, so the size is checked on its own: 12 * 170 =
  // 2040 bytes.
  EXPECT_EQ(Bytes(dir + "/DATA/LASTCALL.DAT").size(), 12 * door::kCallRecordSize);
  std::set<std::string> bauds;
  // Counters for the properties the samples must show between them. No single record has to have
  // them all, so they are gathered in the loop and judged after it.
  int longNames = 0, longGroups = 0, flags[6] = {};
  bool threeDigits = false;
  // The starting values lie outside what a name can reach, so the first record replaces both: any
  // length is below 99, and any name that is not empty is above 0.
  size_t shortest = 99, longest = 0;
  for (auto& c : calls) {
    shortest = std::min(shortest, c.userName.size());
    longest = std::max(longest, c.userName.size());
    // The comparison adds 1 or 0, so this counts the names of 16 characters or more.
    longNames += c.userName.size() >= 16;
    longGroups += c.groupLocation.size() >= 20;
    bauds.insert(c.baudText);
    // One sum for each of the six actions. A sum of at least 1 after the loop means that some
    // sample call shows that action.
    flags[0] += c.wantedChat, flags[1] += c.chatSysop, flags[2] += c.lostCarrier;
    flags[3] += c.uploaded, flags[4] += c.downloaded, flags[5] += c.readMessages;
    threeDigits = threeDigits || c.downloadCount >= 100;
    EXPECT_LE(c.timeOn.size(), 8u);
    EXPECT_TRUE(c.timeOn.ends_with("am") || c.timeOn.ends_with("pm")) << c.timeOn;
  }
  // The two extremes are exact: 30 is also the longest name addcall takes, so the samples reach
  // the full width of the field.
  EXPECT_EQ(shortest, 5u);
  EXPECT_EQ(longest, 30u);
  EXPECT_GE(longNames, 2);
  EXPECT_GE(longGroups, 2);
  for (int f : flags) EXPECT_GE(f, 1);
  EXPECT_TRUE(threeDigits);
  // Each of these texts must occur, from a slow modem through the six-digit 115200 to a local
  // login, which has a word in place of a speed.
  for (const char* b : {"2400", "14400", "115200", "Local"}) EXPECT_TRUE(bauds.count(b)) << b;
}

TEST(SysxInit, RefusesAnExistingTreeUnlessForced) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string cfg = t.path + "/CONFIG.1";
  // Marks the configuration as edited. Init gives node 1 port 1, so a 5 read later shows the old
  // file and a 1 a newly written one.
  ASSERT_EQ(Sysx({"set", cfg, "comPort=5"}).code, 0);
  // A file init did not make, put inside one of its directories to see whether --force touches it.
  PutBytes(t.path + "/DOORS/MINE.TXT", {'h', 'i'});

  Ran again = Sysx({"init", t.path});
  EXPECT_EQ(again.code, sysx::kExitFailed);
  EXPECT_NE(again.err.find("already holds a BBS tree"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  // The refusal must come before any writing: the edited port is still there.
  EXPECT_EQ(Config(cfg).comPort, 5);

  Ran forced = Sysx({"init", t.path, "--force", "--nodes", "2"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  // Back to 1, so --force really wrote the configuration again and did not just fill in what was
  // absent.
  EXPECT_EQ(Config(cfg).comPort, 1);
  EXPECT_TRUE(fs::exists(t.path + "/CONFIG.2"));
  EXPECT_EQ(Bytes(t.path + "/DOORS/MINE.TXT").size(), 2u);  // not ours: left alone
  // What it wrote over is said, and kept.
  EXPECT_NE(forced.out.find("Replacing 4 files of the tree in " + t.path + ":\n  CONFIG.1\n"), std::string::npos)
      << forced.out;
  // The count of calls tells the sysop what the overwritten log held. Here it is the 12 sample
  // calls of the first init.
  EXPECT_NE(forced.out.find("  DATA/LASTCALL.DAT (the log: 12 calls)\n"), std::string::npos) << forced.out;
  size_t at = forced.out.find("A copy of each is kept in ");
  ASSERT_NE(at, std::string::npos) << forced.out;
  // The directory's name is cut out of the message: it starts 26 characters on, the length of "A
  // copy of each is kept in ", and runs up to the end of that line. Changing the message's wording
  // means changing the 26 too.
  std::string kept = forced.out.substr(at + 26, forced.out.find('\n', at) - at - 26);
  // A 5 in the kept copy shows that it was taken before the new file was written; a copy made
  // afterwards would hold 1.
  EXPECT_EQ(Config(kept + "/CONFIG.1").comPort, 5);
  EXPECT_EQ(Calls(kept + "/DATA/LASTCALL.DAT").size(), 12u);
}

// Nodes are added after the highest, each made like it; the log, the
// settings and the nodes there were stay as they were.
TEST(SysxNodesAdd, NewNodesKeepTheLogAndTheConfigurations) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path, "--nodes", "3"}).code, 0);
  // One more call than the 12 samples, so a log written afresh would differ from this one in
  // length as well as in bytes.
  ASSERT_EQ(Sysx({"addcall", t.path, "--name", "Real Caller"}).code, 0);
  ASSERT_EQ(Sysx({"set", t.path + "/CONFIG.1", "comPort=5"}).code, 0);
  // Node 3 is the highest, the one new nodes are modelled on, so this macro should turn up in
  // nodes 4 to 6. Port 5 on node 1, set above, should not spread.
  ASSERT_EQ(Sysx({"set", t.path + "/CONFIG.3", "fkeyMacro1=Hi there!"}).code, 0);
  ASSERT_EQ(Sysx({"set", t.path + "/SYSX.CFG", "board-name=Kept"}).code, 0);
  // Taken after the edits and before any node is added; these three files must still match byte
  // for byte at the end.
  std::vector<uint8_t> log = Bytes(t.path + "/DATA/LASTCALL.DAT"), cfg3 = Bytes(t.path + "/CONFIG.3"),
                       settings = Bytes(t.path + "/SYSX.CFG");

  // init over the tree points the way.
  Ran refused = Sysx({"init", t.path, "--nodes", "6"});
  EXPECT_EQ(refused.code, sysx::kExitFailed);
  // The hint gives the number to add, not the total asked for: 6 wanted less 3 there makes 3.
  EXPECT_NE(refused.err.find("sysx nodes add " + t.path + " 3;"), std::string::npos) << refused.err;

  Ran added = Sysx({"nodes", "add", t.path, "2"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find("Added nodes 4 to 5 to " + t.path + " (now 5 nodes)"), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("the log (13 calls)"), std::string::npos) << added.out;
  // The second way to the same end, as an option of init. It adds node 6 after the 4 and 5 made
  // above.
  ASSERT_EQ(Sysx({"init", t.path, "--add-nodes", "1"}).code, 0);
  EXPECT_EQ(Bytes(t.path + "/DATA/LASTCALL.DAT"), log);
  EXPECT_EQ(Bytes(t.path + "/CONFIG.3"), cfg3);
  EXPECT_EQ(Bytes(t.path + "/SYSX.CFG"), settings);
  EXPECT_EQ(Config(t.path + "/CONFIG.1").comPort, 5);
  // New nodes are copies of node 3 except where the number matters: the macro is carried over,
  // while the port and the drop file directory are worked out again, giving node 6 port (6 - 1) %
  // 8 + 1 = 6 and ..\NODE6.
  for (int n : {4, 5, 6}) {
    std::string c = t.path + "/CONFIG." + std::to_string(n);
    EXPECT_EQ(Config(c).comPort, (n - 1) % 8 + 1) << n;
    EXPECT_EQ(Config(c).dropFileDir, "..\\NODE" + std::to_string(n)) << n;
    EXPECT_EQ(Config(c).fkeyMacros[0], "Hi there!") << n;
    EXPECT_TRUE(fs::exists(t.path + "/NODE" + std::to_string(n) + "/SXDOOR." + std::to_string(n))) << n;
  }

  TempDir empty;
  Ran none = Sysx({"nodes", "add", empty.path, "1"});
  EXPECT_EQ(none.code, sysx::kExitFailed);
  EXPECT_NE(none.err.find("no BBS tree at " + empty.path), std::string::npos) << none.err;
  // Six nodes are there by now, and 6 + 250 = 256 is one over the limit of 255. This counts as
  // wrong usage, unlike the missing tree above, which is a failure.
  EXPECT_EQ(Sysx({"nodes", "add", t.path, "250"}).code, sysx::kExitUsage);
  // Listing the doors of a directory that is no tree says so.
  Ran list = Sysx({"nodes", empty.path});
  EXPECT_EQ(list.code, sysx::kExitFailed);
  EXPECT_NE(list.err.find(empty.path + " is not a BBS tree"), std::string::npos) << list.err;
}

// The configurations name no absolute place, so a tree however deep is made,
// and the only limit left, SYSTEM's 80 characters, is pointed out.
TEST(SysxInit, ADeepTreeIsMadeAndTheLimitOfSystemIsNamed) {
  TempDir t;
  // The last part of the path alone is 120 characters, so the full path is over SYSTEM's 80
  // wherever the temporary directory lies.
  std::string deep = t.path + "/" + std::string(120, 'd');
  Ran r = Sysx({"init", deep});
  // Too long a path is no failure: the tree is made and the code is 0, and the remark about SYSTEM
  // comes on err, with a relative path as the way round.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Config(deep + "/CONFIG.1").dropFileDir, "..\\NODE1");
  EXPECT_NE(r.err.find("SYSTEM=../"), std::string::npos) << r.err;
}

TEST(SysxInit, AFailureOnTheWayLeavesNothingBehind) {
  {  // a node directory that cannot be made, after others were
    TempDir t;
    // A plain file stands where node 2's directory has to go, so init gets part of the way and
    // then fails.
    PutBytes(t.path + "/NODE2", {'x'});
    Ran r = Sysx({"init", t.path, "--nodes", "3"});
    EXPECT_EQ(r.code, sysx::kExitFailed);
    EXPECT_NE(r.err.find("NODE2"), std::string::npos) << r.err;
    // Whatever was made before the failure is taken away again, while the file that stood in the
    // way, which init did not make, stays.
    EXPECT_EQ(Listing(t.path), (std::set<std::string>{"NODE2"}));
  }
  {  // a directory under a file
    TempDir t;
    // A directory cannot be made below a plain file, so here init fails before it has any tree to
    // write in.
    PutBytes(t.path + "/file", {'x'});
    Ran r = Sysx({"init", t.path + "/file/bbs"});
    EXPECT_EQ(r.code, sysx::kExitFailed);
    EXPECT_NE(r.err.find("cannot make the directory"), std::string::npos) << r.err;
    EXPECT_EQ(Listing(t.path), (std::set<std::string>{"file"}));
  }
  {  // bad node counts
    TempDir t;
    // 0 and 256 lie just outside the range on either side; "x" is no number and "-1" is negative.
    // All four get the usage code and the same words about the range.
    for (const char* n : {"0", "256", "x", "-1"}) {
      Ran r = Sysx({"init", t.path, "--nodes", n});
      EXPECT_EQ(r.code, sysx::kExitUsage) << n;
      EXPECT_NE(r.err.find("1 to 255"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(Listing(t.path).empty());
  }
}

// ---- set

TEST(SysxSet, ChangesOnlyTheNamedFieldsOfADropFileFullOfRandomBytes) {
  TempDir t;
  std::string path = t.path + "/SXDOOR.4";
  // A fixed seed, so a failure comes back with the same bytes. The standard lays down what mt19937
  // yields, so this holds across platforms too.
  std::mt19937 rng(1453);
  std::vector<uint8_t> before(door::kDropFileSize);
  for (auto& b : before) b = uint8_t(rng());
  // Byte 0 is the length of callerName, with the letters from byte 1 on.
  before[0] = 30;  // a long name, so the new short one leaves its tail bytes
  PutBytes(path, before);

  // One assignment for each way of storing a value: a text, a negative integer, a hexadecimal
  // integer (0x1C200 is 115200), a byte at its largest value, and a real that binary holds
  // exactly.
  Ran r = Sysx({"set", path, "callerName=Bob", "secondsLeft=-2", "baudRate=0x1C200", "flagF=255", "ulAmount=1.5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("callerName = \"Bob\""), std::string::npos) << r.out;
  std::vector<uint8_t> after = Bytes(path);
  ASSERT_EQ(after.size(), before.size());
  std::set<size_t> changedAt;
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) changedAt.insert(i);
  // The bytes the five fields may touch. 0 to 3 are the length and the letters of "Bob"; bytes 4
  // to 30 keep the old name's tail. The two runs of four are the integers, and 758 is the single
  // byte of flagF.
  std::set<size_t> allowed = {0, 1, 2, 3, 368, 369, 370, 371, 1114, 1115, 1116, 1117, 758};
  // The eight bytes, 235 to 242, of the real number ulAmount.
  for (size_t i = 235; i < 243; ++i) allowed.insert(i);
  // Checked as a subset, not for equality: a random byte may already have held its new value and
  // then does not show as changed. That the values did arrive is checked by decoding the file
  // below.
  for (size_t i : changedAt) EXPECT_TRUE(allowed.count(i)) << "byte " << i << " changed";

  door::DropFileRecord d = Drop(path);
  EXPECT_EQ(d.callerName, "Bob");
  EXPECT_EQ(d.secondsLeft, -2);
  EXPECT_EQ(d.baudRate, 115200);
  EXPECT_EQ(d.flagF, 255);
  EXPECT_EQ(d.ulAmount, 1.5);
}

TEST(SysxSet, EveryKindOfConfigFieldRoundTripsThroughShow) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string cfg = t.path + "/CONFIG.1";
  // "comirq" is found although the field is spelt comIrq, so names match whatever their case. $2F8
  // stays as typed because comBaseText is a text; in a number field the $ would mean hexadecimal.
  // --escapes works on the assignments on both sides of it.
  Ran r = Sysx({"set", cfg, "comBaseText=$2F8", "comirq=3", "fkeyMacro20=@X1EBye\\x01", "--escapes",
                "captureDir=C:\\\\CAP"});
  ASSERT_EQ(r.code, 0) << r.err;
  door::BbsConfigRecord c = Config(cfg);
  EXPECT_EQ(c.comBaseText, "$2F8");
  EXPECT_EQ(c.comIrq, 3);
  // Macros are numbered from 1 in field names and from 0 in the array, so fkeyMacro20 is element
  // 19. The four characters \x01 were stored as one byte.
  EXPECT_EQ(c.fkeyMacros[19], std::string("@X1EBye\x01"));
  EXPECT_EQ(c.captureDir, "C:\\CAP");

  Ran shown = Sysx({"show", cfg});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // show writes texts in the escaped form that set reads with --escapes: the control byte is \x01
  // again and the single backslash is doubled.
  EXPECT_NE(shown.out.find("comBaseText         \"$2F8\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("fkeyMacro20         \"@X1EBye\\x01\"  (Ctrl-F10)"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("captureDir          \"C:\\\\CAP\""), std::string::npos) << shown.out;
  Ran json = Sysx({"show", cfg, "--json"});
  ASSERT_EQ(json.code, 0);
  EXPECT_NE(json.out.find("\"fkeyMacro20\": \"@X1EBye\\u0001\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"comIrq\": 3,"), std::string::npos) << json.out;
}

// Values a record can hold that the door refuses or reads otherwise: set
// stores them and warns with what the door will do; show marks them.
TEST(SysxSet, WarnsWhereTheDoorWillRefuseOrMisreadAValue) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path, "--nodes", "2"}).code, 0);
  std::string cfg = t.path + "/CONFIG.2", drop = t.path + "/NODE2/SXDOOR.2";
  // One assignment and the part of the warning that must follow it.
  struct Case {
    std::string file, assignment, warning;  // "" for no warning
  } cases[] = {
      {cfg, "comPort=9", "the door has COM1 to COM8 only"},
      {cfg, "comPort=0", "the door has COM1 to COM8 only"},
      {cfg, "comPort=8", ""},
      {drop, "baudRate=230400", "refuses this speed: the line keeps the speed the port had"},
      {drop, "baudRate=100", "refuses this speed"},
      {drop, "baudRate=56000", "the line runs at 57600 bps"},
      {drop, "baudRate=38400", ""},
      {drop, "baudRate=0", ""},
      {drop, "termType=AVT", "this caller gets plain text"},
      {drop, "termType=ANS", ""},
  };
  // The cases work on the same two files, so their order counts. Each group ends with a good
  // value, which clears the field's warning: comPort is back at 8 before baudRate is tried, and
  // baudRate at 0 before termType. Otherwise the empty doorWarnings expected below would hold an
  // earlier case's warning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    Ran r = Sysx({"set", c.file, c.assignment});
    // Code 0 even for a value the door refuses: the record can hold it, so it is stored, and the
    // warning is only advice.
    ASSERT_EQ(r.code, 0) << r.err;
    std::string field = c.assignment.substr(0, c.assignment.find('='));
    Ran shown = Sysx({"show", c.file});
    Ran json = Sysx({"show", c.file, "--json"});
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
      // Both searches finding the same place means that the object is empty: the shorter text
      // matches where doorWarnings begins, the longer one only if {} follows.
      EXPECT_EQ(json.out.find("\"doorWarnings\": {}"), json.out.find("\"doorWarnings\""));
      continue;
    }
    // rfind with position 0 can match only at the very start, so this tests that err begins with
    // the warning.
    EXPECT_EQ(r.err.rfind("sysx: warning: " + field + " = ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    size_t line = shown.out.find("  " + field + " ");
    ASSERT_NE(line, std::string::npos) << shown.out;
    // Only the field's own row is kept, from its name to the end of the line, so a mark on some
    // other row cannot satisfy the checks below.
    std::string row = shown.out.substr(line, shown.out.find('\n', line) - line);
    EXPECT_NE(row.find("  ! "), std::string::npos) << row;
    EXPECT_NE(row.find(c.warning), std::string::npos) << row;
    // The field must come first in the object, right after the brace. That works because no
    // earlier case left a warning behind.
    EXPECT_NE(json.out.find("\"doorWarnings\": {\"" + field + "\": \""), std::string::npos) << json.out;
  }
}

TEST(SysxSet, RefusesBadValuesAndChangesNothing) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string drop = t.path + "/NODE1/SXDOOR.1";
  std::string cfg = t.path + "/CONFIG.1";
  // A file, an assignment it must refuse, a piece of the message, and the exit code.
  struct Case {
    std::string file, assignment, message;
    int code;
  };
  // Many values sit one past a limit: 31 characters for 30, 256 for a byte, 2147483648 for a
  // signed 32-bit field. Others would look valid if narrowed before the range check:
  // 0xffffffffffffffff would become -1, and the low 32 bits of -0x8000000000000000 are 0. A
  // missing = is wrong usage, since it is no assignment at all; the rest are failures.
  const Case cases[] = {
      {drop, "nosuchField=1", "has no field \"nosuchField\"", sysx::kExitFailed},
      {drop, "termType=ANSI", "termType: \"ANSI\" is 4 characters; the field holds at most 3", sysx::kExitFailed},
      {drop, "callerName=" + std::string(31, 'n'), "at most 30", sysx::kExitFailed},
      {drop, "securityLevel=256", "securityLevel: 256 is out of range; it is a byte, 0 to 255", sysx::kExitFailed},
      {drop, "localLogin=-1", "0 to 255", sysx::kExitFailed},
      {drop, "secondsLeft=2147483648", "-2147483648 to 2147483647", sysx::kExitFailed},
      {drop, "secondsLeft=0xffffffffffffffff", "secondsLeft: 0xffffffffffffffff is out of range", sysx::kExitFailed},
      {drop, "secondsLeft=-0x8000000000000000", "is out of range", sysx::kExitFailed},
      {drop, "secondsLeft=-9223372036854775808", "is out of range", sysx::kExitFailed},
      {drop, "secondsLeft=123456789012345678901234567890", "is out of range", sysx::kExitFailed},
      {drop, "baudRate=$80000000", "is out of range", sysx::kExitFailed},
      {drop, "secondsLeft=12x", "secondsLeft: \"12x\" is not a whole number", sysx::kExitFailed},
      {drop, "secondsLeft=", "is not a whole number", sysx::kExitFailed},
      {drop, "dlAmount=lots", "dlAmount: \"lots\" is not a number", sysx::kExitFailed},
      {drop, "dlAmount=1e999", "out of range", sysx::kExitFailed},
      {cfg, "comPort=300", "comPort: 300 is out of range", sysx::kExitFailed},
      {cfg, "comVectorText=12345", "at most 3", sysx::kExitFailed},
      {cfg, "fkeyMacro1=" + std::string(66, 'm'), "at most 65", sysx::kExitFailed},
      {drop, "callerName", "is not FIELD=VALUE", sysx::kExitUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    // Read again for each case, so a case is compared with the file as it found it.
    std::vector<uint8_t> before = Bytes(c.file);
    // A good assignment first: all are checked before anything is written.
    Ran r = Sysx({"set", c.file, c.file == drop ? "callerName=Changed" : "comIrq=7", c.assignment});
    // The good assignment that came first depends on the file, since a drop file has callerName
    // and a configuration has comIrq. It must be a valid one, or the refusal could be due to it
    // and not to the case's own value.
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Equal bytes show that the good assignment was not written either: a set is done whole or not
    // at all.
    EXPECT_EQ(Bytes(c.file), before);
  }
  EXPECT_EQ(Listing(t.path + "/NODE1"), (std::set<std::string>{"SXDOOR.1"}));  // no temporary left
}

// A drop file the sysop made a symbolic link, with its own mode and owner:
// set (and serve, which writes it the same way) writes the link's target
// and leaves link, mode and owner as they were.
TEST(SysxSet, ALinkedFileStaysALinkWithItsModeAndOwner) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string link = t.path + "/NODE1/SXDOOR.1";
  std::string target = t.path + "/DATA/node1.drop";
  // The real file moves to DATA and a link takes its old name. The link's path is relative to the
  // directory the link is in, so ../DATA leads from NODE1 to the tree's DATA.
  ASSERT_EQ(rename(link.c_str(), target.c_str()), 0);
  ASSERT_EQ(symlink("../DATA/node1.drop", link.c_str()), 0);
  // chmod sets the mode exactly, without the umask taking bits away, so the comparison below can
  // be exact too.
  ASSERT_EQ(chmod(target.c_str(), 0660), 0);
  // Only root may give a file to another user, so the owner is changed and checked in that case
  // alone. The ids need no accounts behind them.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 4321, 4322), 0);
  }

  Ran r = Sysx({"set", link, "secondsLeft=77"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Renaming a new file over the link's name would have put a plain file here and left the target
  // with its old content.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Drop(target).secondsLeft, 77);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask keeps the permission bits and drops those for the file's type, which st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // The target's own directory is checked as well, as a temporary file left over from the writing
  // could be lying there.
  EXPECT_EQ(Listing(t.path + "/DATA"), (std::set<std::string>{"LASTCALL.DAT", "node1.drop"}));
}

// Declared ahead because the next test calls it; the definition comes after the tests on wrong
// sizes and types.
int Unprivileged(const std::function<int()>& fn);

// A drop file with a second name keeps it; one whose owner sysx may not
// give a copy (here root's, written by nobody) is written in place and
// stays root's, as the door writes it.
TEST(SysxSet, AFileWithHardLinksOrAnOwnerNotOursIsWrittenInPlace) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string drop = t.path + "/NODE1/SXDOOR.1", also = t.path + "/DATA/node1.also";
  fs::create_hard_link(drop, also);
  // The file has two names now. Renaming a new file over one of them would leave the other with
  // the old bytes and bring the link count down to 1; writing in place changes what both names
  // show.
  ASSERT_EQ(Sysx({"set", drop, "secondsLeft=55"}).code, 0);
  EXPECT_EQ(fs::hard_link_count(drop), 2u);
  EXPECT_EQ(Drop(also).secondsLeft, 55);

  // The part on hard links has run by now whoever the user is; only what follows needs root.
  if (geteuid() != 0) VTEST_SKIP() << "the owner case needs root to make a file of another user";
  // With the second name gone, the foreign owner is the one reason left for writing in place.
  fs::remove(also);
  // Nobody must be able to get through the tree, make files in NODE1 and write the drop file. With
  // all of that allowed, sysx could put a new file in its place, and the checks below tell whether
  // it did.
  fs::permissions(t.path, fs::perms(0755));
  fs::permissions(t.path + "/NODE1", fs::perms(0777));
  fs::permissions(drop, fs::perms(0666));
  // The set runs in a child process, but its work is on disk, so the parent can look at the file
  // once the child has ended.
  int code = Unprivileged([&] { return Sysx({"set", drop, "secondsLeft=66"}).code; });
  EXPECT_EQ(code, 0);
  struct stat st;
  ASSERT_EQ(stat(drop.c_str(), &st), 0);
  // A file put in its place would belong to the user who wrote it, not to user 0.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(Drop(drop).secondsLeft, 66);
}

TEST(SysxSet, RefusesFilesOfTheWrongSizeOrType) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string drop = t.path + "/NODE1/SXDOOR.1";
  std::vector<uint8_t> whole = Bytes(drop);
  // One byte short, one byte over, and empty: only the exact size of 1453 bytes counts as a drop
  // file.
  for (size_t size : {door::kDropFileSize - 1, door::kDropFileSize + 1, size_t(0)}) {
    std::vector<uint8_t> b = whole;
    b.resize(size, 0);
    PutBytes(drop, b);
    for (const char* cmd : {"set", "show"}) {
      // The two commands need different arguments. The comparison goes through std::string because
      // == on two char pointers would compare addresses.
      Ran r = cmd == std::string("set") ? Sysx({"set", drop, "secondsLeft=5"}) : Sysx({"show", drop});
      EXPECT_EQ(r.code, sysx::kExitFailed) << cmd << " " << size;
      EXPECT_NE(r.err.find("is " + std::to_string(size) + " bytes; a drop file is 1453 bytes"), std::string::npos)
          << r.err;
      // The wrong size stays as it is: set neither pads a short file nor cuts a long one.
      EXPECT_EQ(Bytes(drop), b);
    }
  }
  // set does not change records of the log; the message points to addcall, the command that writes
  // there.
  Ran log = Sysx({"set", t.path + "/DATA/LASTCALL.DAT", "userName=x"});
  EXPECT_EQ(log.code, sysx::kExitUsage);
  EXPECT_NE(log.err.find("addcall"), std::string::npos) << log.err;
  Ran missing = Sysx({"set", t.path + "/CONFIG.7", "comPort=1"});
  EXPECT_EQ(missing.code, sysx::kExitFailed);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
  // CONFIG.7 has a name that gives its type away and nothing.bin has not, yet both get the same
  // answer: that the file is absent is reported before the type is asked about.
  for (const std::string& absent : {t.path + "/CONFIG.7", t.path + "/nothing.bin"}) {
    Ran r = Sysx({"show", absent});  // missing, whatever its name says
    EXPECT_EQ(r.code, sysx::kExitFailed) << absent;
    EXPECT_NE(r.err.find(absent + ": No such file"), std::string::npos) << r.err;
  }
  // A proper drop file under a name that says nothing about its type. The content alone does not
  // settle it, so show asks for --type, and with it reads the same bytes without trouble.
  PutBytes(t.path + "/odd.bin", whole);
  Ran unknown = Sysx({"show", t.path + "/odd.bin"});
  EXPECT_EQ(unknown.code, sysx::kExitUsage);
  EXPECT_NE(unknown.err.find("--type"), std::string::npos) << unknown.err;
  PutBytes(drop, whole);
  EXPECT_EQ(Sysx({"show", t.path + "/odd.bin", "--type", "dropfile"}).code, 0);
  EXPECT_EQ(Sysx({"show", t.path + "/odd.bin", "--type", "nonsense"}).code, sysx::kExitUsage);
}

// Runs fn in a child process that cannot write where only the owner may
// (as root, it drops to the "nobody" user first); fn's exit code.
int Unprivileged(const std::function<int()>& fn) {
  // A child process, because a process that has given up root this way cannot get it back, and the
  // tests after this one may need it. The child has its own copy of memory, so failed checks or
  // variables set in fn do not reach the parent; only the exit code does.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused. Code 99
    // marks a child that could not drop its rights, so it does not pass for a result of fn.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    // _exit ends the child at once, without exit handlers or buffered output being run a second
    // time, and without returning into the test it was forked from. Only the low 8 bits get
    // through, so fn's result must be from 0 to 255.
    _exit(fn());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // -1 stands for a child that did not end by exiting, such as one killed by a signal; no exit
  // code can be mistaken for it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(SysxFiles, AnUnwritableDirectoryIsReportedAndNothingIsWritten) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path + "/bbs"}).code, 0);
  std::string node = t.path + "/bbs/NODE1";
  std::string drop = node + "/SXDOOR.1";
  // The top stays open to everyone so that the child can reach the tree. The tree's root and NODE1
  // lose their write permission, while the drop file itself may be written by all: that alone is
  // not enough for set here.
  fs::permissions(t.path, fs::perms(0755));
  fs::permissions(t.path + "/bbs", fs::perms(0555));
  fs::permissions(node, fs::perms(0555));
  fs::permissions(drop, fs::perms(0666));
  // The state before the attempts; after all three, both the bytes and the list of names must be
  // the same.
  std::vector<uint8_t> before = Bytes(drop);
  std::set<std::string> listing = Listing(t.path);

  // Each result is 10 * (exit code) + (1 when the message names the problem).
  int set = Unprivileged([&] {
    Ran r = Sysx({"set", drop, "secondsLeft=1"});
    // The child's err stays in the child, so its check is packed into the exit code: failure code
    // 1 with the message found gives 1 * 10 + 1 = 11, without it 10.
    return r.code * 10 + (r.err.find("cannot write " + drop + ": Permission denied") != std::string::npos);
  });
  EXPECT_EQ(set, 11);
  int addcall = Unprivileged([&] {
    Ran r = Sysx({"addcall", t.path + "/bbs", "--name", "Nobody"});
    return r.code * 10 + (r.err.find("Permission denied") != std::string::npos);
  });
  EXPECT_EQ(addcall, 11);
  int init = Unprivileged([&] {
    // Making a new directory needs write permission on the one above, which bbs no longer gives.
    Ran r = Sysx({"init", t.path + "/bbs/sub"});
    return r.code * 10 + (r.err.find("cannot make the directory") != std::string::npos);
  });
  EXPECT_EQ(init, 11);
  EXPECT_EQ(Bytes(drop), before);
  EXPECT_EQ(Listing(t.path), listing);
  // Write permission is given back, because entries cannot be removed from a directory that lacks
  // it, and the temporary tree has to be cleared away.
  fs::permissions(t.path + "/bbs", fs::perms(0755));
  fs::permissions(node, fs::perms(0755));
}

// ---- show of the log, and addcall

TEST(SysxShow, ALogWithAPartRecordShowsTheWholeOnesAndFails) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string log = t.path + "/DATA/LASTCALL.DAT";
  std::vector<uint8_t> b = Bytes(log);
  // Two whole records and 5 bytes of a third: 2 * 170 + 5 = 345.
  b.resize(2 * door::kCallRecordSize + 5);
  // Byte 1 is the length of the first record's name and the letters follow, so this makes a name
  // of three bytes, two of which cannot be printed as they are.
  b[1] = 3, b[2] = 'A', b[3] = 0x01, b[4] = 0xB0;  // a name with unprintable bytes
  PutBytes(log, b);
  Ran r = Sysx({"show", log});
  // A failure although the whole records are shown: the reader gets what can be read, and a script
  // still learns that the log is damaged.
  EXPECT_EQ(r.code, sysx::kExitFailed);
  EXPECT_NE(r.out.find("record 0 (offset 0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record 1 (offset 170), bulletin row 1"), std::string::npos) << r.out;
  // The 5 bytes over are not passed off as a record.
  EXPECT_EQ(r.out.find("record 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("userName            \"A\\x01\\xB0\""), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("2 whole records and 5 bytes over"), std::string::npos) << r.err;

  // A record appended here would start at byte 345, not at a multiple of 170, and everything from
  // there on would be read out of step. So addcall refuses and leaves the log as it is.
  Ran a = Sysx({"addcall", t.path, "--name", "Nope"});
  EXPECT_EQ(a.code, sysx::kExitFailed);
  EXPECT_NE(a.err.find("not a whole number of 170-byte records"), std::string::npos) << a.err;
  EXPECT_EQ(Bytes(log), b);
}

TEST(SysxAddCall, AppendsARecordThatShowReadsBack) {
  TempDir t;
  // Only an empty directory, with no init: addcall has to make DATA and the log itself.
  ASSERT_EQ(fs::create_directory(t.path + "/bbs"), true);
  std::string dir = t.path + "/bbs";
  Ran r = Sysx({"addcall", dir, "--name", "Fresh Caller", "--group", "Somewhere, XY", "--on", "9:05am", "--off",
                "10:15am", "--baud", "14400", "--actions", "wC-uR", "--ul", "-12", "--dl", "32767"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Sysx({"addcall", dir, "--name", "D", "--actions", "-"}).code, 0);  // the least a name can be
  ASSERT_EQ(Sysx({"addcall", dir, "--name", "All Flags", "--actions", "WCLUDR"}).code, 0);

  auto calls = Calls(dir + "/DATA/LASTCALL.DAT");
  ASSERT_EQ(calls.size(), 3u);
  // The reference stays valid because the vector is not changed after this.
  const door::LastCallRecord& c = calls[0];
  EXPECT_EQ(c.userName, "Fresh Caller");
  EXPECT_EQ(c.groupLocation, "Somewhere, XY");
  EXPECT_EQ(c.timeOn, "9:05am");
  EXPECT_EQ(c.timeOff, "10:15am");
  EXPECT_EQ(c.baudText, "14400");
  // Letters are taken in either case and a dash sets nothing. ActionText gives six fixed places, W
  // C L U D R, with a dash for each action not taken, so "wC-uR" comes back as WC-U-R.
  EXPECT_EQ(sysx::ActionText(c), "WC-U-R");
  EXPECT_EQ(c.uploadCount, -12);
  // The largest value of a signed 16-bit count; the -12 above shows that counts may be negative.
  EXPECT_EQ(c.downloadCount, 32767);
  EXPECT_EQ(calls[1].userName, "D");
  // Without --baud the call is logged as a local one.
  EXPECT_EQ(calls[1].baudText, "Local");
  EXPECT_EQ(sysx::ActionText(calls[1]), "------");
  EXPECT_EQ(sysx::ActionText(calls[2]), "WCLUDR");

  Ran shown = Sysx({"show", dir + "/DATA/LASTCALL.DAT", "--json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("{\"record\": 0, \"offset\": 0, \"userName\": \"Fresh Caller\""), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("\"uploadCount\": -12, \"actions\": \"WC-U-R\"}"), std::string::npos) << shown.out;
}

// The log keeps the newest max-calls calls of the tree's SYSX.CFG (init
// writes the default), the oldest whole records going first; a log with a
// second name keeps it, whether a call is appended or the log is cut.
TEST(SysxAddCall, TheLogKeepsTheTreesBoundOfCallsAndItsLinks) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string log = t.path + "/DATA/LASTCALL.DAT", cfg = t.path + "/SYSX.CFG";
  std::vector<uint8_t> written = Bytes(cfg);
  EXPECT_NE(std::string(written.begin(), written.end()).find("\nmax-calls = 1000\n"), std::string::npos);
  // The second name lets the test see whether the log is changed in place, both when it grows and
  // when it is cut.
  fs::create_hard_link(log, t.path + "/calls.also");
  std::vector<door::LastCallRecord> sample = Calls(log);
  ASSERT_EQ(sample.size(), 12u);

  // 13 calls are well under the default of 1000, so this one is simply appended.
  ASSERT_EQ(Sysx({"addcall", t.path, "--name", "Thirteenth"}).code, 0);
  EXPECT_EQ(Calls(log).size(), 13u);
  // Lowers the bound to 12 while the log holds 13. Nothing is cut at this moment; the next addcall
  // does it.
  PutBytes(cfg, {'m', 'a', 'x', '-', 'c', 'a', 'l', 'l', 's', '=', '1', '2', '\n'});
  ASSERT_EQ(Sysx({"addcall", t.path, "--name", "Fourteenth"}).code, 0);
  std::vector<door::LastCallRecord> kept = Calls(log);
  ASSERT_EQ(kept.size(), 12u);
  // 13 calls and the new one make 14, so the oldest two go, and what was third is now first.
  // Samples 2 to 11 fill places 0 to 9, with the two added calls at 10 and 11.
  EXPECT_EQ(kept.front().userName, sample[2].userName);
  EXPECT_EQ(kept[10].userName, "Thirteenth");
  EXPECT_EQ(kept.back().userName, "Fourteenth");
  EXPECT_EQ(fs::hard_link_count(log), 2u);
  // Both names show the same bytes, so cutting the log did not put a new file under one of them.
  EXPECT_EQ(Bytes(t.path + "/calls.also"), Bytes(log));

  // Without the file, the default; a file serve cannot read is said so.
  fs::remove(cfg);
  ASSERT_EQ(Sysx({"addcall", t.path, "--name", "Fifteenth"}).code, 0);
  // The bound is 1000 again, so the 12 calls grow to 13; with a bound of 12 still in force the
  // count would have stayed.
  EXPECT_EQ(Calls(log).size(), 13u);
  // A value that is no number, a misspelt name, a line without =, and a negative number. Each
  // stops addcall, with the file and the line named, instead of falling back on the default.
  for (const char* bad : {"max-calls = many\n", "max-call = 5\n", "max-calls 5\n", "max-calls = -1\n"}) {
    PutBytes(cfg, std::vector<uint8_t>(bad, bad + strlen(bad)));
    Ran r = Sysx({"addcall", t.path, "--name", "Refused"});
    EXPECT_EQ(r.code, sysx::kExitFailed) << bad;
    EXPECT_NE(r.err.find(cfg + " line 1: "), std::string::npos) << r.err;
  }
  // None of the four refused calls was added on the way to its error.
  EXPECT_EQ(Calls(log).size(), 13u);
}

// The tree's settings are set and shown by name: a set replaces the line
// that gave the setting, keeps the comments, and is refused whole when one
// value will not do; show says where each setting comes from.
TEST(SysxSettings, SetAndShowTheTreesSettings) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path, "--no-calls"}).code, 0);
  std::string cfg = t.path + "/SYSX.CFG";
  Ran shown = Sysx({"show", cfg});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // A setting given in the file is shown with its line, one not given with (default). The line
  // number itself is left open, so a change in the comments init writes does not break the test.
  EXPECT_NE(shown.out.find("  board-name       A New System/X Board  (line "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  baud             115200  (default)\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  listen           (no telnet)  (default)\n"), std::string::npos) << shown.out;

  // The value has a # and a letter outside ASCII: within a value # starts no comment, and the two
  // UTF-8 bytes are kept as they are, unlike texts in the door's records, which go into code page
  // 437.
  Ran set = Sysx({"set", cfg, "board-name=The Caf\xc3\xa9 #1", "listen=0.0.0.0:2323"});
  ASSERT_EQ(set.code, 0) << set.err;
  std::vector<uint8_t> bytes = Bytes(cfg);
  std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("\nboard-name = The Caf\xc3\xa9 #1\n"), std::string::npos) << text;
  // The old name is gone from the text, so the line was replaced and not followed by a second one.
  EXPECT_EQ(text.find("A New System/X Board"), std::string::npos) << text;
  EXPECT_NE(text.find("# The board's name"), std::string::npos) << "comments kept: " << text;
  shown = Sysx({"show", cfg});
  EXPECT_NE(shown.out.find("  board-name       The Caf\xc3\xa9 #1  (line "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  listen           0.0.0.0:2323  (line "), std::string::npos) << shown.out;

  // A bad value, an unknown name, and an empty value for a setting that needs one.
  for (const char* bad : {"max-calls=lots", "boardname=X", "board-name="}) {
    Ran r = Sysx({"set", cfg, "welcome=Changed", bad});
    EXPECT_EQ(r.code, sysx::kExitFailed) << bad;
    EXPECT_FALSE(r.err.empty()) << bad;
    // The good welcome=Changed came first in each attempt and must not have been written either.
    EXPECT_EQ(Bytes(cfg), bytes) << bad;
  }
}

TEST(SysxAddCall, RefusesBadInputAndLeavesTheLogAlone) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string log = t.path + "/DATA/LASTCALL.DAT";
  std::vector<uint8_t> before = Bytes(log);
  // Arguments that follow the directory, and a piece of the message they must bring.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Texts one character over their fields (31, 40 and 9), a count beyond 16 bits, an action letter
  // that does not exist, and the ways of giving no name: option absent, value absent, empty, or
  // only blanks.
  const Case cases[] = {
      {{"--name", std::string(31, 'n')}, "name: "},
      {{"--name", "x", "--group", std::string(40, 'g')}, "at most 39"},
      {{"--name", "x", "--on", "123456789"}, "at most 8"},
      {{"--name", "x", "--actions", "WXZ"}, "not one of W C L U D R"},
      {{"--name", "x", "--ul", "40000"}, "ul: 40000 is out of range"},
      {{"--name", "x", "--dl", "many"}, "dl: \"many\" is not a whole number"},
      {{"--group", "x"}, "needs --name"},
      {{"--name"}, "--name needs a value"},
      {{"--name", ""}, "--name: give the caller's name"},
      {{"--name", "   "}, "--name: give the caller's name"},
      {{"--name", "x", "--colour", "red"}, "unknown option --colour"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"addcall", t.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Sysx(args);
    // Any code but 0 will do, since the table mixes wrong usage with refused values; the message
    // tells which case was met.
    EXPECT_NE(r.code, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Bytes(log), before);
  }
  // addcall makes DATA in a directory that exists, but not the directory itself, so a mistyped
  // path does not start a new log somewhere else.
  Ran nodir = Sysx({"addcall", t.path + "/missing", "--name", "x"});
  EXPECT_EQ(nodir.code, sysx::kExitFailed);
  EXPECT_NE(nodir.err.find("no BBS directory"), std::string::npos) << nodir.err;
}

// ---- small pieces

TEST(SysxText, ClockTimesAsTheLogHoldsThem) {
  struct Case {
    int hour, minute;
    const char* text;
  };
  // The turns of a 12-hour clock: hour 0 is 12am, hour 12 is 12pm, and from 13 on 12 is taken off.
  // Minutes have two digits, hours no leading zero.
  for (const Case& c : {Case{0, 5, "12:05am"}, Case{9, 7, "9:07am"}, Case{10, 42, "10:42am"}, Case{12, 0, "12:00pm"},
                        Case{13, 30, "1:30pm"}, Case{23, 59, "11:59pm"}}) {
    // The braces set all the other fields to zero, so only the hour and the minute can affect the
    // text.
    std::tm tm{};
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    EXPECT_EQ(sysx::ClockText(tm), c.text);
  }
}

// The speed as the bulletin's 5-character column shows it.
TEST(SysxText, SpeedsFitTheBulletinsColumn) {
  // Speeds of up to five digits are shown in full. 115200 has six and becomes 115k, and 0, where
  // there is no serial speed, is shown as TCP.
  const std::pair<int32_t, const char*> cases[] = {
      {110, "110"}, {2400, "2400"}, {38400, "38400"}, {57600, "57600"}, {115200, "115k"}, {0, "TCP"}};
  for (const auto& [baud, text] : cases) {
    EXPECT_EQ(sysx::SpeedText(baud), text) << baud;
    EXPECT_LE(sysx::SpeedText(baud).size(), sysx::kBulletinSpeedWidth);
  }
}

TEST(SysxText, AnsiTerminalTypes) {
  // Names match in either case and also with endings such as -256color or .xterm.
  for (const char* yes : {"xterm", "XTERM-256COLOR", "ansi", "ANSI-BBS", "vt100", "VT220", "screen", "screen.xterm",
                          "tmux-256color", "linux", "rxvt-unicode", "putty", "syncterm"})
    EXPECT_TRUE(sysx::IsAnsiTerminal(yes)) << yes;
  // The family name is not enough: vt52 is turned down although vt100 and vt220 pass, as that
  // terminal has its own control sequences and not the ANSI ones.
  for (const char* no : {"", "dumb", "unknown", "network", "vt52", "tty33"}) EXPECT_FALSE(sysx::IsAnsiTerminal(no)) << no;
}

TEST(SysxText, EscapesRoundTrip) {
  // The length of 6 counts the bytes after the compiler has read the literal: a, backslash, quote,
  // b, 01 and FF.
  std::string bytes = std::string("a\\\"b\x01\xff", 6);
  // A backslash and a quote get a backslash before them, and the two unprintable bytes become \x
  // with two hexadecimal digits.
  EXPECT_EQ(sysx::EscapeBytes(bytes), "a\\\\\\\"b\\x01\\xFF");
  EXPECT_EQ(sysx::UnescapeBytes(sysx::EscapeBytes(bytes)), bytes);
  // \B is no escape and \x4 has one digit where two are needed, so a DOS path typed without
  // doubled backslashes comes through as it was.
  EXPECT_EQ(sysx::UnescapeBytes("C:\\BBS\\x4"), "C:\\BBS\\x4");  // not escapes: kept
}

// ---- characters: which callers get UTF-8, and texts typed in UTF-8 kept
// in code page 437 and shown back in UTF-8

struct ChoiceCase {
  sysx::CharsetChoice choice;
  const char* type;
  // The variables sent by the client, as pairs of name and value; {} stands for a client that sent
  // none.
  sysx::ClientEnvironment environment;
  sysx::Charset expected;
};

TEST(SysxCharset, EachCallerGetsTheCharactersOfTheirTerminal) {
  // The rows show an order of precedence: a fixed choice first, then a terminal type that settles
  // the matter, then the client's locale, and code page 437 when none of them tells. The USER row
  // shows that "utf8" counts only in a locale variable.
  const ChoiceCase cases[] = {
      {sysx::CharsetChoice::Auto, "xterm", {}, sysx::Charset::Utf8},
      {sysx::CharsetChoice::Auto, "XTERM-256COLOR", {}, sysx::Charset::Utf8},
      {sysx::CharsetChoice::Auto, "screen.xterm-256color", {}, sysx::Charset::Utf8},
      {sysx::CharsetChoice::Auto, "tmux-256color", {}, sysx::Charset::Utf8},
      {sysx::CharsetChoice::Auto, "linux", {}, sysx::Charset::Utf8},
      {sysx::CharsetChoice::Auto, "vt220", {}, sysx::Charset::Utf8},
      {sysx::CharsetChoice::Auto, "ANSI", {}, sysx::Charset::Cp437},
      {sysx::CharsetChoice::Auto, "ansi-bbs", {}, sysx::Charset::Cp437},
      {sysx::CharsetChoice::Auto, "syncterm", {}, sysx::Charset::Cp437},
      {sysx::CharsetChoice::Auto, "PCANSI", {}, sysx::Charset::Cp437},
      {sysx::CharsetChoice::Auto, "", {}, sysx::Charset::Cp437},  // no answer
      {sysx::CharsetChoice::Auto, "dumb", {}, sysx::Charset::Cp437},
      // The client's locale, when its terminal type does not tell.
      {sysx::CharsetChoice::Auto, "", {{"LANG", "de_DE.UTF-8"}}, sysx::Charset::Utf8},
      {sysx::CharsetChoice::Auto, "network", {{"LC_ALL", "en_US.utf8"}}, sysx::Charset::Utf8},
      {sysx::CharsetChoice::Auto, "", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, sysx::Charset::Cp437},  // LC_ALL wins
      {sysx::CharsetChoice::Auto, "", {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, sysx::Charset::Utf8},         // empty: unset
      {sysx::CharsetChoice::Auto, "", {{"USER", "utf8"}}, sysx::Charset::Cp437},
      // A PC terminal type is the stronger sign.
      {sysx::CharsetChoice::Auto, "syncterm", {{"LANG", "en_US.UTF-8"}}, sysx::Charset::Cp437},
      // A fixed choice holds for everyone.
      {sysx::CharsetChoice::Cp437, "xterm", {{"LANG", "C.UTF-8"}}, sysx::Charset::Cp437},
      {sysx::CharsetChoice::Utf8, "ansi", {}, sysx::Charset::Utf8},
  };
  for (const ChoiceCase& c : cases) {
    // Builds a text of the variables for the failure message, since the terminal type alone does
    // not identify a row.
    std::string env;
    for (const auto& [k, v] : c.environment) env += k + "=" + v + " ";
    EXPECT_EQ(sysx::ChooseCharset(c.choice, c.type, c.environment), c.expected) << "\"" << c.type << "\" " << env;
  }
  // The word is taken in either case, and one that is not known throws instead of quietly meaning
  // Auto.
  EXPECT_EQ(sysx::ParseCharsetChoice("AUTO"), sysx::CharsetChoice::Auto);
  EXPECT_EQ(sysx::ParseCharsetChoice("utf8"), sysx::CharsetChoice::Utf8);
  EXPECT_EQ(sysx::ParseCharsetChoice("cp437"), sysx::CharsetChoice::Cp437);
  EXPECT_THROW(sysx::ParseCharsetChoice("latin1"), sysx::UsageFailure);
}

TEST(SysxCharset, AUtf8NameRoundTripsThroughAddcallAndShow) {
  TempDir t;
  std::string log = t.path + "/DATA/LASTCALL.DAT";
  // No init before this: addcall starts the log itself, so the new call is record 0.
  Ran added = Sysx({"addcall", t.path, "--name", "Zoë Ünicode", "--group", "Köln ½ ─┼"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.err, "") << "every character has a place in code page 437";
  EXPECT_NE(added.out.find("\"Zoë Ünicode\""), std::string::npos) << added.out;
  auto calls = Calls(log);
  ASSERT_EQ(calls.size(), 1u);
  // In code page 437 89h is ë and 9Ah is Ü. In UTF-8 each would take two bytes and push the
  // columns after it to the right.
  EXPECT_EQ(calls[0].userName, "Zo\x89 \x9anicode") << "one byte a letter, so the bulletin's columns hold";
  EXPECT_EQ(calls[0].groupLocation, "K\x94ln \xab \xc4\xc5");

  Ran shown = Sysx({"show", log});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // Both forms are shown: the stored bytes, which could be typed back with --escapes, and the
  // letters they stand for.
  EXPECT_NE(shown.out.find("userName            \"Zo\\x89 \\x9Anicode\"  (shows as \"Zoë Ünicode\")"),
            std::string::npos)
      << shown.out;
  Ran json = Sysx({"show", log, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"userName\": \"Zoë Ünicode\", \"groupLocation\": \"Köln ½ ─┼\""), std::string::npos)
      << json.out;

  // A character the code page lacks is a '?' and a warning; so is a byte
  // that is not UTF-8.
  Ran euro = Sysx({"addcall", t.path, "--name", "Euro € Man", "--group", "bad \xff byte"});
  ASSERT_EQ(euro.code, 0) << euro.err;
  // The euro sign is three bytes in UTF-8 but counts as one character, and one '?' takes its
  // place.
  EXPECT_NE(euro.err.find("warning: --name: 1 character"), std::string::npos) << euro.err;
  EXPECT_NE(euro.err.find("warning: --group: 1 character"), std::string::npos) << euro.err;
  calls = Calls(log);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].userName, "Euro ? Man");
  EXPECT_EQ(calls[1].groupLocation, "bad ? byte");

  // A name none of whose letters the code page has would be all '?': it is
  // refused, and nothing is added.
  Ran cjk = Sysx({"addcall", t.path, "--name", "山田 太郎"});
  EXPECT_EQ(cjk.code, sysx::kExitUsage);
  EXPECT_NE(cjk.err.find("has no letter that code page 437 has"), std::string::npos) << cjk.err;
  // Still the two calls from before.
  EXPECT_EQ(Calls(log).size(), 2u);
}

TEST(SysxCharset, SetStoresUtf8TextsInCodePage437AndEscapesAsBytes) {
  TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string drop = t.path + "/NODE1/SXDOOR.1";
  // Two kinds of input in one command: UTF-8 letters to be converted, and with --escapes a byte
  // given by its value, which must not be converted again.
  Ran r = Sysx({"set", drop, "callerName=Ça va ½", "callerInfo=\\x89 ↑", "--escapes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: callerInfo: 1 character"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("callerName = \"\\x80a va \\xAB\" (shows as \"Ça va ½\")"), std::string::npos) << r.out;
  door::DropFileRecord rec;
  std::ifstream f(drop, std::ios::binary);
  f.read(reinterpret_cast<char*>(rec.raw.data()), std::streamsize(rec.raw.size()));
  door::DecodeDropFile(rec);
  // The literal is split after \x80 because the a that follows is a hexadecimal digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(rec.callerName, "\x80" "a va \xab");
  // An escape names the byte itself; the arrow, the glyph of 18h, is no text.
  EXPECT_EQ(rec.callerInfo, "\x89 ?");
}

TEST(SysxCharset, TextsShownToASysop) {
  // For reading on a screen: control bytes as \x01, quote and backslash escaped, the rest as
  // UTF-8. FFh is code page 437's no-break space, so it comes out as U+00A0.
  EXPECT_EQ(sysx::ShownCp437(std::string("A\x01\"\\\x89\xff", 6)), "A\\x01\\\"\\\\ë\u00a0");
  EXPECT_EQ(sysx::JsonCp437(std::string("A\x01\"\\\x89\x7f", 6)), "\"A\\u0001\\\"\\\\ë\\u007f\"");
  // A path: its UTF-8 letters as they are, bytes of another character set
  // (and a cut or overlong form, a surrogate) by value.
  EXPECT_EQ(sysx::JsonString("/srv/bbs/Zürich/€/\xf0\x9f\x93\x9e\"\t"),
            "\"/srv/bbs/Zürich/€/\xf0\x9f\x93\x9e\\\"\\u0009\"");
  // Bytes that do not form valid UTF-8 are written one by one by value: a lone E9, a C3 with no
  // second byte, the overlong C0 80, and ED A0 80, which would be a surrogate.
  EXPECT_EQ(sysx::JsonString("\xe9t\xc3\xc0\x80\xed\xa0\x80"),
            "\"\\u00e9t\\u00c3\\u00c0\\u0080\\u00ed\\u00a0\\u0080\"");
}

// ---- the built program

TEST(SysxProgram, HelpForEveryCommandAndClearUsageErrors) {
  using sysx_test::RunProgram;
  using sysx_test::SysxBinary;
  // These checks run the built binary, so they cover what the in-process tests pass by, such as
  // main and the real exit code. Error messages are looked for in r.out too, as RunProgram's
  // result is read through that one text here.
  for (const char* cmd : {"init", "show", "set", "addcall", "serve"}) {
    auto r = RunProgram({SysxBinary(), cmd, "--help"});
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_NE(r.out.find(std::string("Usage: sysx ") + cmd), std::string::npos) << r.out;
  }
  auto top = RunProgram({SysxBinary(), "--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_NE(top.out.find("serve DIR"), std::string::npos);
  // No command and an unknown one both count as wrong usage, code 2; a failure in doing the work
  // is code 1.
  auto none = RunProgram({SysxBinary()});
  EXPECT_EQ(none.code, 2);
  auto bad = RunProgram({SysxBinary(), "frobnicate"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("sysx: no command \"frobnicate\""), std::string::npos) << bad.out;

  TempDir t;
  auto init = RunProgram({SysxBinary(), "init", t.path, "--nodes", "2"});
  ASSERT_EQ(init.code, 0) << init.out;
  auto show = RunProgram({SysxBinary(), "show", t.path + "/NODE2/SXDOOR.2"});
  EXPECT_EQ(show.code, 0);
  EXPECT_NE(show.out.find("localLogin          0"), std::string::npos) << show.out;

  // serve's own checks, before it listens.
  auto noListen = RunProgram({SysxBinary(), "serve", t.path});
  EXPECT_EQ(noListen.code, 2);
  EXPECT_NE(noListen.out.find("--listen"), std::string::npos);
  // The door's path is checked before serving starts, so a wrong one shows up at once and not with
  // the first caller. Port 0 is accepted and asks the system for a free port.
  auto noDoor = RunProgram({SysxBinary(), "serve", t.path, "--listen", "127.0.0.1:0", "--door", t.path + "/none"});
  EXPECT_EQ(noDoor.code, 1);
  EXPECT_NE(noDoor.out.find("cannot run the door"), std::string::npos) << noDoor.out;
  // /bin/true is a program that can be run, so the check on the door passes and the one on the
  // address is what fails.
  auto badListen = RunProgram({SysxBinary(), "serve", t.path, "--listen", "nowhere", "--door", "/bin/true"});
  EXPECT_EQ(badListen.code, 2);
  // Cut to 16 bits, some of these would be usable ports: 65537 would be 1, 99999 would be 34463
  // and -1 would be 65535. So the range is checked on the number as typed, and "23x" is refused
  // for what follows the digits.
  for (const char* where : {"127.0.0.1:99999", "127.0.0.1:65537", "127.0.0.1:-1", "127.0.0.1:23x"}) {
    auto badPort = RunProgram({SysxBinary(), "serve", t.path, "--listen", where, "--door", "/bin/true"});
    EXPECT_EQ(badPort.code, 2) << where;
    EXPECT_NE(badPort.out.find("from 1 to 65535"), std::string::npos) << badPort.out;
  }
  // 109 and 115201 lie right beside 110 and 115200, the lowest and highest speeds in the column
  // test above; the message repeats the value as typed.
  for (const char* baud : {"50", "109", "115201", "-1", "fast"}) {
    auto badBaud =
        RunProgram({SysxBinary(), "serve", t.path, "--listen", "127.0.0.1:0", "--door", "/bin/true", "--baud", baud});
    EXPECT_EQ(badBaud.code, 2) << baud;
    EXPECT_NE(badBaud.out.find("--baud " + std::string(baud) + ": "), std::string::npos) << badBaud.out;
  }
  // Everything else in this command is acceptable, so the missing directory alone decides. It is a
  // failure, code 1, not wrong usage.
  auto noTree = RunProgram({SysxBinary(), "serve", t.path + "/x", "--listen", "127.0.0.1:0", "--door", "/bin/true"});
  EXPECT_EQ(noTree.code, 1);
  EXPECT_NE(noTree.out.find("no BBS directory"), std::string::npos) << noTree.out;
}

}  // namespace
