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

#include "door/session/bbs_records.h"
#include "door/session/pause_prompt.h"
#include "platform/dos_names.h"
#include "platform/pc.h"
#include "tests/support/door_harness.h"
#include "tests/support/faulty_files.h"

namespace {

namespace fs = std::filesystem;
using pc::FsError;
using vtest::DoorWorld;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> Bytes(const fs::path& p) {
  std::string s = ReadAll(p);
  return {s.begin(), s.end()};
}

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
  EXPECT_EQ(Bytes(w.bbs / "REAL" / "sxdoor.dat"), WithSecondsLeft(w.drop, 3600));
  EXPECT_FALSE(fs::exists(Replacement(w.bbs / "REAL" / "sxdoor.dat")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Replacement(w.DropPath()))));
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
  EXPECT_EQ(Bytes(w.DropPath()), WithSecondsLeft(w.drop, 3600));
}

// A drop-file directory the door may not add a file to, with the drop file
// itself writable: the record goes over the old one in place.
TEST(DurableWriteBack, AReadOnlyDirectoryGetsTheRecordInPlace) {
  DoorWorld w(13);
  w.dropFileSize = 1600;  // cut to the record as ever
  w.WriteFiles();
  ASSERT_EQ(::chmod(w.nodes.c_str(), 0555), 0);
  // Root writes any directory; the file system then says no for it.
  if (::geteuid() == 0) w.files().FailEvery("open", ".$$$", FsError::kAccessDenied);
  int code = RunToThePrompt(w);
  ::chmod(w.nodes.c_str(), 0755);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Bytes(w.DropPath()), WithSecondsLeft(w.drop, 3600));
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

// ---------------------------------------------------------------- the error line

TEST(RunTimeErrorLine, NamesTheFileItFailedOn) {
  DoorWorld w(16);
  fs::remove_all(w.bbs / "DATA");
  EXPECT_EQ(w.Run(), 3);
  EXPECT_NE(w.ConsoleLog().find("Runtime error 3 (path not found) at ..\\DATA\\LASTCALL.DAT"), std::string::npos)
      << w.ConsoleLog();
}

}  // namespace
