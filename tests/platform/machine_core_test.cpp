// The machine's core: ticks, the idle jump of virtual time, the exit chain,
// keys, heap and DOS names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/host/host_files.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

pc::MachineConfig Config() {
  pc::MachineConfig c;
  c.startTick = 1000;
  return c;
}

TEST(MachineCore, TicksAdvanceOnlyWhenTheProgramIdles) {
  pc::Machine m(Config());
  m.MakeCurrent();
  EXPECT_EQ(pc::ReadTickCount(), 1000u);
  uint32_t t = 1000;
  while (t < 1019) t = pc::ReadTickCount();  // polling lets time jump to the next tick
  EXPECT_EQ(t, 1019u);
}

TEST(MachineCore, TickCountWrapsAtMidnight) {
  auto c = Config();
  c.startTick = pc::kTicksPerDay - 2;
  pc::Machine m(c);
  m.MakeCurrent();
  uint32_t t = pc::ReadTickCount(), prev = t;
  while (t >= prev) { prev = t; t = pc::ReadTickCount(); }
  EXPECT_EQ(prev, pc::kTicksPerDay - 1);
  EXPECT_EQ(t, 0u);
}

int order = 0;
int firstRan = 0, secondRan = 0;
pc::ExitProcedure savedExit = nullptr;
void SecondExit() { secondRan = ++order; }
void FirstExit() {
  firstRan = ++order;
  pc::ExitProc() = savedExit;
}

TEST(MachineCore, HaltRunsTheExitChainNewestFirst) {
  pc::Machine m(Config());
  m.MakeCurrent();
  order = firstRan = secondRan = 0;
  int code = pc::RunProgram([] {
    pc::ExitProc() = SecondExit;
    savedExit = pc::ExitProc();
    pc::ExitProc() = FirstExit;
    pc::Halt(7);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(firstRan, 1);
  EXPECT_EQ(secondRan, 2);
}

TEST(MachineCore, ExtendedKeysReadAsZeroThenScanCode) {
  pc::Machine m(Config());
  m.MakeCurrent();
  m.PushKey(0, 0x3B);
  m.PushKey('a', 0x1E);
  ASSERT_TRUE(pc::KeyPressed());
  EXPECT_EQ(pc::ReadKey(), 0);
  EXPECT_TRUE(pc::KeyPressed());
  EXPECT_EQ(pc::ReadKey(), 0x3B);
  EXPECT_EQ(pc::ReadKey(), 'a');
  EXPECT_FALSE(pc::KeyPressed());
}

TEST(MachineCore, HeapHasADosSize) {
  auto c = Config();
  c.heapBytes = 1000;
  pc::Machine m(c);
  m.MakeCurrent();
  void* a = pc::HeapAlloc(600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pc::MemAvail(), 400u);
  EXPECT_EQ(pc::HeapAlloc(600), nullptr);
  pc::HeapFree(a, 600);
  EXPECT_EQ(pc::MemAvail(), 1000u);
}

TEST(MachineCore, DosNamesFindComponentsWhateverTheirCase) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "vistorg-names";
  fs::remove_all(dir);
  fs::create_directories(dir / "Bbs" / "data");
  std::ofstream(dir / "Bbs" / "data" / "LastCall.dat") << "x";
  auto c = Config();
  c.workDir = (dir / "Bbs" / "data").string();
  c.env = {{"VISTORG_DRIVE_C", dir.string()}};
  pc::Machine m(c);
  m.MakeCurrent();
  m.files = pc::host::HostFileSystem();
  std::string host;
  EXPECT_EQ(pc::MapDosName("C:\\BBS\\DATA\\LASTCALL.DAT", host, false), 0);
  EXPECT_EQ(host, (dir / "Bbs" / "data" / "LastCall.dat").string());
  EXPECT_EQ(pc::MapDosName("..\\DATA\\lastcall.dat", host, false), 0);
  EXPECT_TRUE(pc::FileExists("c:/bbs/data/LASTCALL.DAT"));
  EXPECT_EQ(pc::MapDosName("C:\\BBS\\NOPE\\X.DAT", host, false), 3);
  EXPECT_EQ(pc::MapDosName("C:\\BBS\\DATA\\X.DAT", host, false), 2);
  EXPECT_EQ(pc::MapDosName("D:\\X.DAT", host, false), 3);
  EXPECT_EQ(pc::MapDosName("C:\\BBS\\DATA\\NEW.DAT", host, true), 0);
  fs::remove_all(dir);
}

}  // namespace
