// The DOS files over the machine's file-system edge: what each host failure
// means to a DOS program, and the screen dump that ends a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/bbs_tree.h"
#include "tests/support/faulty_files.h"
#include "tests/support/machine_probe.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using pc::FsError;

using vtest::TempDir;

struct HostFailure {
  const char* name;
  const char* operation;  // "" for none
  FsError error;
  int exitCode;
};

void PrintTo(const HostFailure& f, std::ostream* os) { *os << f.name; }

// A program that opens a file of 4-byte records, sizes it, reads one,
// writes it back and closes it; one host operation fails.
const HostFailure kHostFailures[] = {
    {"NoFailure", "", FsError::kNone, 0},
    {"MissingFile", "open", FsError::kNotFound, pc::kDosFileNotFound},
    {"MissingDirectory", "open", FsError::kNoPath, pc::kDosPathNotFound},
    {"NoFreeHandle", "open", FsError::kTooManyFiles, pc::kDosTooManyFiles},
    {"ADirectory", "open", FsError::kIsDirectory, pc::kDosAccessDenied},
    {"ReadFault", "read", FsError::kIoFault, pc::kDosReadFault},
    {"SizeFault", "size", FsError::kIoFault, pc::kDosReadFault},
    {"WriteDenied", "write", FsError::kAccessDenied, pc::kDosAccessDenied},
    {"DiskFull", "write", FsError::kNoSpace, pc::kDosWriteFault},
    {"WriteFault", "write", FsError::kIoFault, pc::kDosWriteFault},
    {"CloseFault", "close", FsError::kIoFault, pc::kDosWriteFault},
};

class HostFailures : public ::testing::TestWithParam<HostFailure> {};

TEST_P(HostFailures, EndWithTheirDosError) {
  const HostFailure& f = GetParam();
  TempDir dir;
  std::ofstream(dir.path + "/Data.Dat", std::ios::binary) << "abcdefgh";
  pc::MachineConfig cfg;
  cfg.workDir = dir.path;
  pc::Machine m(cfg);
  m.MakeCurrent();
  vtest::RecordingProbe probe(m);
  vtest::FaultyFiles& files = vtest::FaultyFiles::Attach(m);
  if (*f.operation) files.FailNext(f.operation, f.error);
  int code = pc::RunProgram([] {
    pc::RecordFile file;
    uint8_t record[4];
    pc::OpenRecordFile(file, "DATA.DAT", 4, pc::kOpenReadWriteCompat);
    pc::SeekRecord(file, pc::RecordFileSize(file) - 1);
    pc::ReadRecord(file, record);
    pc::SeekRecord(file, 0);
    pc::WriteRecord(file, record);
    pc::CloseRecordFile(file);
  });
  EXPECT_EQ(code, f.exitCode);
  if (f.exitCode) {
    EXPECT_EQ(probe.consoleLog.rfind("Runtime error " + std::to_string(f.exitCode), 0), 0u) << probe.consoleLog;
    EXPECT_NE(probe.consoleLog.find(" at DATA.DAT"), std::string::npos) << probe.consoleLog;
  } else {
    EXPECT_EQ(vtest::ReadText(dir.path + "/Data.Dat"), "efghefgh");
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HostFailures, ::testing::ValuesIn(kHostFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- screen dump

TEST(ScreenDump, WritesTheScreenAndItsAttributes) {
  TempDir dir;
  pc::Machine m(pc::MachineConfig{});
  vtest::FaultyFiles::Attach(m);
  vtest::StateOf(m).colourMemory[0] = 0xC9;  // a double-line corner
  vtest::StateOf(m).colourMemory[1] = 0x1E;
  std::string error;
  ASSERT_TRUE(m.DumpScreen(dir.path + "/screen", error)) << error;
  std::string text = vtest::ReadText(dir.path + "/screen"), attrs = vtest::ReadText(dir.path + "/screen.attr");
  EXPECT_EQ(text, m.ScreenUtf8());
  EXPECT_EQ(text.substr(0, 4), "\xE2\x95\x94 ");
  EXPECT_EQ(attrs.substr(0, 4), "1E07");
  EXPECT_EQ(attrs.size(), 25u * 161);
}

// A dump that fails leaves nothing, so the dump of an earlier run cannot
// pass for this one's; the caller learns why.
TEST(ScreenDump, AFailedDumpLeavesNoStaleOne) {
  TempDir dir;
  const std::string path = dir.path + "/screen";
  std::ofstream(path) << "an earlier run\n";
  std::ofstream(path + ".attr") << "07\n";
  pc::Machine m(pc::MachineConfig{});
  vtest::FaultyFiles& files = vtest::FaultyFiles::Attach(m);
  files.FailNext("write", FsError::kNoSpace);
  std::string error;
  EXPECT_FALSE(m.DumpScreen(path, error));
  EXPECT_EQ(error, path + ": no space left");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".attr"));

  fs::create_directory(path + ".attr");  // the second file cannot be made
  EXPECT_FALSE(m.DumpScreen(path, error));
  EXPECT_EQ(error, path + ".attr: is a directory");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
