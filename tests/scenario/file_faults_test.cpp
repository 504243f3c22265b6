// The door's files when the host's file system is not kind: the drop file
// written back as the sysop set it up (a link, its mode, a directory the
// door may not write), a copy left by a killed run, every file operation of
// a whole run failing in turn, and the error line naming the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "records/bbs_records.h"
#include "door/session/pause_prompt.h"
#include "platform/dos_names.h"
#include "platform/pc.h"
#include "tests/support/door_harness.h"
#include "tests/support/bbs_tree.h"
#include "tests/support/faulty_files.h"

namespace {

namespace fs = std::filesystem;
using pc::FsError;
using vtest::DoorWorld;

std::vector<uint8_t> WithSecondsLeft(std::vector<uint8_t> rec, int32_t seconds) {
  door::WriteI32(rec.data(), 368, seconds);
  return rec;
}

fs::path Replacement(const fs::path& p) { return p.string() + ".$$$"; }

// A session that ends at once at the pause prompt: the drop file comes back
// with an hour left.
int RunToThePrompt(DoorWorld& w) {
  w.Text("\r");
  return w.RunSession([] { door::PausePrompt(); });
}

// ---------------------------------------------------------------- the drop file as set up

TEST(DurableWriteBack, ALinkedDropFileStaysALinkAndItsTargetGetsTheRecord) {
  DoorWorld w(11);
  fs::create_directories(w.bbs / "REAL");
  fs::create_symlink("../REAL/sxdoor.dat", w.DropPath());
  EXPECT_EQ(RunToThePrompt(w), 0);  // WriteFiles wrote the record through the link
  ASSERT_TRUE(fs::is_symlink(w.DropPath()));
  EXPECT_EQ(fs::read_symlink(w.DropPath()), "../REAL/sxdoor.dat");
  EXPECT_EQ(vtest::ReadBytes(w.bbs / "REAL" / "sxdoor.dat"), WithSecondsLeft(w.drop, 3600));
  EXPECT_FALSE(fs::exists(Replacement(w.bbs / "REAL" / "sxdoor.dat")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Replacement(w.DropPath()))));
}

TEST(DurableWriteBack, ADropFileWithASecondNameGetsTheRecordUnderBoth) {
  DoorWorld w(18);
  w.WriteFiles();
  const fs::path other = w.bbs / "SXDOOR.BBS";
  fs::create_hard_link(w.DropPath(), other);
  EXPECT_EQ(RunToThePrompt(w), 0);
  EXPECT_EQ(fs::hard_link_count(w.DropPath()), 2u);
  EXPECT_EQ(vtest::ReadBytes(other), WithSecondsLeft(w.drop, 3600));
  EXPECT_EQ(vtest::ReadBytes(w.DropPath()), vtest::ReadBytes(other));
}

TEST(DurableWriteBack, KeepsTheDropFilesModeOwnerAndGroup) {
  DoorWorld w(12);
  w.WriteFiles();
  ASSERT_EQ(::chmod(w.DropPath().c_str(), 0660), 0);
  // Only root may give a file away; anyone else keeps owner and group as
  // they are, which the door then must not change either.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(w.DropPath().c_str(), 4321, 4322), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(w.DropPath().c_str(), &before), 0);
  EXPECT_EQ(RunToThePrompt(w), 0);
  struct stat after {};
  ASSERT_EQ(::stat(w.DropPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0660u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(vtest::ReadBytes(w.DropPath()), WithSecondsLeft(w.drop, 3600));
}

// A drop-file directory the door may not add a file to, with the drop file
// itself writable: the record goes over the old one in place.
TEST(DurableWriteBack, AReadOnlyDirectoryGetsTheRecordInPlace) {
  DoorWorld w(13);
  w.dropFileSize = 1600;  // the bytes beyond the record stay
  w.WriteFiles();
  const std::vector<uint8_t> before = vtest::ReadBytes(w.DropPath());
  ASSERT_EQ(::chmod(w.nodes.c_str(), 0555), 0);
  // Root writes any directory; the file system then says no for it.
  if (::geteuid() == 0) w.files().FailEvery("open", ".$$$", FsError::kAccessDenied);
  int code = RunToThePrompt(w);
  ::chmod(w.nodes.c_str(), 0755);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(vtest::ReadBytes(w.DropPath()), WithSecondsLeft(before, 3600));
  EXPECT_FALSE(fs::exists(Replacement(w.DropPath())));
}

// A run killed in the middle of its write-back leaves its copy beside the
// drop file. The next run on the node takes it away, even when that run
// ends before its own write-back, and never reads it as the drop file.
TEST(DurableWriteBack, ACopyLeftByAKilledRunIsTakenAwayAndNeverRead) {
  {
    DoorWorld w(14);
    w.WriteFiles();
    std::ofstream(Replacement(w.DropPath())) << "half a record";
    w.SetDrop("captureOn", 1);
    fs::remove(w.capDir);  // the run stops with error 3 before its write-back
    EXPECT_EQ(RunToThePrompt(w), 3);
    EXPECT_FALSE(fs::exists(Replacement(w.DropPath())));
  }
  {
    DoorWorld w(15);
    w.writeDrop = false;
    w.WriteFiles();
    std::ofstream(Replacement(w.DropPath())) << std::string(door::kDropFileSize, 'x');
    EXPECT_EQ(RunToThePrompt(w), 0);
    EXPECT_TRUE(w.ScreenHas("File Not Found: C:\\BBS\\NODES\\SXDOOR.1"));
    EXPECT_FALSE(fs::exists(w.DropPath()));
  }
}

// A door run as another user than the BBS may not give a new file the old
// owner: it writes the old file in place, which keeps owner, group and mode.
TEST(DurableWriteBack, WritesInPlaceWhereItCannotGiveTheFileItsOwner) {
  DoorWorld w(17);
  w.WriteFiles();
  struct stat before {};
  ASSERT_EQ(::stat(w.DropPath().c_str(), &before), 0);
  w.files().FailEvery("chown", ".$$$", FsError::kAccessDenied);
  EXPECT_EQ(RunToThePrompt(w), 0);
  struct stat after {};
  ASSERT_EQ(::stat(w.DropPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(vtest::ReadBytes(w.DropPath()), WithSecondsLeft(w.drop, 3600));
  EXPECT_FALSE(fs::exists(Replacement(w.DropPath())));
}

// ---------------------------------------------------------------- the error line

TEST(RunTimeErrorLine, NamesTheFileItFailedOn) {
  DoorWorld w(16);
  fs::remove_all(w.bbs / "DATA");
  EXPECT_EQ(w.Run(), 3);
  EXPECT_NE(w.ConsoleLog().find("Runtime error 3 (path not found) at ..\\DATA\\LASTCALL.DAT"), std::string::npos)
      << w.ConsoleLog();
}

}  // namespace

// ---------------------------------------------------------------- every operation failing

namespace sweep {

// A whole run that touches every kind of file: start-up reads the
// configuration and the drop file and opens capture on a file that ends in
// Ctrl-Z, the bulletin reads the log through, the session is captured (and
// capture turned off and on at the prompt), the shutdown closes capture and
// writes the drop file back, with the bytes it holds beyond the record.
const char kEarlier[] = "an earlier session\r\n";

struct Run {
  int code = -1;
  std::vector<vtest::FaultyFiles::Op> trace;
  std::vector<uint8_t> dropBefore, dropAfter;
  std::string capture, console;
  bool replacementLeft = false;
};

Run RunWholeDoor(size_t failAt, FsError error) {
  DoorWorld w(21);
  w.SetDrop("captureOn", 1);
  w.dropFileSize = door::kDropFileSize + 5000;  // a tail the write-back copies in two pieces
  w.WriteFiles();
  std::ofstream(w.CapturePath(), std::ios::binary) << kEarlier << '\x1A';
  Run r;
  r.dropBefore = vtest::ReadBytes(w.DropPath());
  // At the pause prompt the sysop turns capture off and on again, which
  // closes the file and appends to it anew; two seconds in, Enter.
  w.At(0.5, [&] { w.Ext(vtest::scan::AltQ); });
  w.At(1.0, [&] { w.Ext(vtest::scan::AltQ); });
  w.At(2.0, [&] { w.Text("\r"); });
  w.files().SkipDiskSyncs();  // a hundred and more runs; the disk is the e2e tests' to prove
  if (failAt) w.files().FailAt(failAt, error);
  r.code = w.Run();
  r.trace = w.files().Trace();
  r.dropAfter = vtest::ReadBytes(w.DropPath());
  r.capture = vtest::ReadText(w.CapturePath());
  r.console = w.ConsoleLog();
  r.replacementLeft = fs::exists(fs::symlink_status(Replacement(w.DropPath())));
  return r;
}

}  // namespace sweep

// What each kind of host operation is made to answer, and the run-time
// error that must end the run. Lookups, reads and sizes fail as a disk
// that cannot be read; opens find no free handle; writes find the disk full.
struct FaultKind {
  const char* what;
  FsError error;
  int exitCode;
};
const FaultKind kFaultKinds[] = {
    {"stat", FsError::kIoFault, pc::kDosReadFault},     {"lstat", FsError::kIoFault, pc::kDosReadFault},
    {"list", FsError::kIoFault, pc::kDosReadFault},     {"open", FsError::kTooManyFiles, pc::kDosTooManyFiles},
    {"read", FsError::kIoFault, pc::kDosReadFault},     {"size", FsError::kIoFault, pc::kDosReadFault},
    {"write", FsError::kNoSpace, pc::kDosWriteFault},   {"truncate", FsError::kIoFault, pc::kDosWriteFault},
    {"close", FsError::kIoFault, pc::kDosWriteFault},   {"links", FsError::kNoPath, pc::kDosPathNotFound},
    {"chown", FsError::kIoFault, pc::kDosWriteFault}, {"sync", FsError::kIoFault, pc::kDosWriteFault},
    {"rename", FsError::kAccessDenied, pc::kDosAccessDenied}, {"syncdir", FsError::kIoFault, pc::kDosWriteFault},
    {"remove", FsError::kAccessDenied, pc::kDosAccessDenied},
};

const FaultKind& KindOf(const std::string& what) {
  for (const FaultKind& k : kFaultKinds)
    if (what == k.what) return k;
  throw std::invalid_argument("no fault kind for " + what);
}

// Where a failure is not the end of the run: a look-up that fails while the
// door only asks whether a file exists counts as "there" and the open that
// follows looks again; taking away a copy left by a killed run is done as
// far as it goes. Such a failure leaves no trace: the run is the good one.
bool MayBeAbsorbed(const std::string& what) {
  return what == "stat" || what == "lstat" || what == "list" || what == "links" || what == "remove";
}

// Every file operation of a whole run, each failing once in a run of its
// own: the run ends with the operation's run-time error and names the file,
// the drop file is the old one or the new one and whole, the capture file
// keeps what was written before, and no copy of the drop file is left.
TEST(FileFaults, EveryOperationOfARunFailingInTurn) {
  const sweep::Run good = sweep::RunWholeDoor(0, FsError::kNone);
  ASSERT_EQ(good.code, 0);
  RecordProperty("operations", int(good.trace.size()));
  ASSERT_EQ(good.capture.rfind(sweep::kEarlier, 0), 0u);
  ASSERT_TRUE(good.dropAfter != good.dropBefore);  // time went by
  const std::string untouchedCapture = std::string(sweep::kEarlier) + '\x1A';
  size_t absorbed = 0;
  for (size_t n = 1; n <= good.trace.size(); ++n) {
    const vtest::FaultyFiles::Op& op = good.trace[n - 1];
    const FaultKind& kind = KindOf(op.what);
    const sweep::Run r = sweep::RunWholeDoor(n, kind.error);
    SCOPED_TRACE("operation " + std::to_string(n) + ": " + op.what + " " + op.path);
    ASSERT_TRUE(r.trace.size() >= n && r.trace[n - 1].failed && r.trace[n - 1].what == op.what)
        << r.trace.size() << " " << (r.trace.size() >= n ? r.trace[n - 1].what + " " + r.trace[n - 1].path : "");
    EXPECT_FALSE(r.replacementLeft);
    if (r.code == 0) {
      ++absorbed;
      EXPECT_TRUE(MayBeAbsorbed(op.what));
      EXPECT_TRUE(r.dropAfter == good.dropAfter);
      EXPECT_TRUE(r.capture == good.capture);
      continue;
    }
    EXPECT_EQ(r.code, kind.exitCode);
    EXPECT_NE(r.console.find("Runtime error " + std::to_string(kind.exitCode) + " ("), std::string::npos) << r.console;
    EXPECT_NE(r.console.find(") at "), std::string::npos) << r.console;
    EXPECT_TRUE(r.dropAfter == r.dropBefore || r.dropAfter == good.dropAfter);
    // Only a failure after the new record is in place leaves it there.
    if (op.what != "syncdir") {
      EXPECT_TRUE(r.dropAfter == r.dropBefore);
    }
    EXPECT_TRUE(r.capture == untouchedCapture ||
                (r.capture.rfind(sweep::kEarlier, 0) == 0 && good.capture.rfind(r.capture, 0) == 0))
        << r.capture.size() << " bytes of capture";
  }
  // Most failures end the run; the look-ups of the exists tests and the
  // clean-up are the only ones taken in stride.
  EXPECT_LT(absorbed, good.trace.size() / 3);
}
