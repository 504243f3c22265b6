// The machine's core: ticks, the idle jump of virtual time, the exit chain,
// keys, heap and DOS names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "edges/host_files.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/manual_host_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_script.h"
#include "tests/support/machine_probe.h"

namespace {

// Each test boots its own pc::Machine from Config() and makes it current before the first free
// pc:: call, because those functions act on the current machine rather than take one as an
// argument. Keys, ports, heap and files are then set up through the machine object and observed
// through the pc:: side, as a program would see them. Most tests run on virtual time; the one with
// two machines uses hand-driven host clocks instead, so that elapsed time is exact.
pc::MachineConfig Config() {
  pc::MachineConfig c;
  c.startTick = 1000;
  return c;
}

TEST(MachineCore, TicksAdvanceOnlyWhenTheProgramIdles) {
  pc::Machine m(Config());
  m.MakeCurrent();
  EXPECT_EQ(pc::ReadTickCount(), 1000u);
  // The exact match after the loop shows that polling goes tick by tick: a jump past 1019 would
  // end the loop on a larger number.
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
  // Equal readings keep the loop going, so only a smaller one, the wrap, ends it. From two ticks
  // before midnight, prev ends on the day's last tick and t on 0.
  while (t >= prev) { prev = t; t = pc::ReadTickCount(); }
  EXPECT_EQ(prev, pc::kTicksPerDay - 1);
  EXPECT_EQ(t, 0u);
}

// Each exit procedure stores its place in this count, so 1 and 2 give the order and 0 means it
// never ran. Exit procedures are plain functions without captures, hence the file-level state.
int order = 0;
int firstRan = 0, secondRan = 0;
pc::ExitProcedure savedExit = nullptr;
void SecondExit() { secondRan = ++order; }
void FirstExit() {
  firstRan = ++order;
  // FirstExit never calls SecondExit itself; putting the saved procedure back is what hands the
  // chain on.
  pc::ExitProc() = savedExit;
}

TEST(MachineCore, HaltRunsTheExitChainNewestFirst) {
  pc::Machine m(Config());
  m.MakeCurrent();
  order = firstRan = secondRan = 0;
  int code = pc::RunProgram([] {
    pc::ExitProc() = SecondExit;
    // Must be saved before the next line replaces it, or FirstExit would reinstall itself.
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
  // One pushed key takes two reads, so the buffer must still report a key between the zero and the
  // scan code.
  EXPECT_TRUE(pc::KeyPressed());
  EXPECT_EQ(pc::ReadKey(), 0x3B);
  EXPECT_EQ(pc::ReadKey(), 'a');
  EXPECT_FALSE(pc::KeyPressed());
}

TEST(MachineCore, TheKeyboardBufferHolds15KeysAndDropsWhatComesBeyond) {
  pc::Machine m(Config());
  m.MakeCurrent();
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(m.PushKey(uint8_t('a' + i), 0)) << i;
  EXPECT_FALSE(m.PushKey('z', 0));
  std::string read;
  while (pc::KeyPressed()) read.push_back(char(pc::ReadKey()));
  EXPECT_EQ(read, "abcdefghijklmno");
  EXPECT_TRUE(m.PushKey('z', 0));  // room again once the program took its keys
}

// On the host clock each machine counts from its own boot, whatever another
// machine in the same process booted at, and the idle wait sleeps on the
// host until the next tick.
TEST(MachineCore, EachMachineOnTheHostClockCountsFromItsOwnBoot) {
  vtest::ManualHostClock *first = nullptr, *second = nullptr;
  auto a = vtest::MachineOnManualHost(Config(), first, 5'000'000'000ULL);
  first->monotonicNs += 7'000'000'000ULL;
  auto b = vtest::MachineOnManualHost(Config(), second, 90'000'000'000ULL);
  second->monotonicNs += 2'000'000'000ULL;
  // Machine a booted at 5 s on its monotonic clock, which now stands at 12 s; only the 7 s since
  // boot count.
  EXPECT_EQ(a->Now(), first->timeOfDayNs + 7'000'000'000ULL);
  EXPECT_EQ(b->Now(), second->timeOfDayNs + 2'000'000'000ULL);
  b->MakeCurrent();
  uint32_t tick = pc::ReadTickCount();
  b->WaitForEvent();
  ASSERT_EQ(second->waits.size(), 1u);
  EXPECT_EQ(pc::ReadTickCount(), tick + 1);
  EXPECT_EQ(b->Now(), b->NsOfTick(tick + 1));
}

// A device is on the machine while its handle lives: a port device mapped
// over another answers in its place until it goes, and a timed device taken
// off is neither advanced nor asked for its next event.
TEST(MachineCore, ADeviceIsListedWhileItsHandleLives) {
  struct Answer : pc::PortDevice {
    uint8_t value;
    explicit Answer(uint8_t v) : value(v) {}
    uint8_t Read(uint16_t) override { return value; }
    void Write(uint16_t, uint8_t) override {}
  };
  struct Soon : pc::TimedDevice {
    int advanced = 0;
    void Advance(uint64_t) override { ++advanced; }
    uint64_t NextEventNs() override { return 0; }
  };
  pc::Machine m(Config());
  m.MakeCurrent();
  Answer first(0x11), over(0x22);
  // Covers ports 0x300 and 0x301; the second device below overlaps only the latter.
  pc::DeviceHandle firstOn = m.MapPorts(0x300, 2, &first);
  {
    pc::DeviceHandle overOn = m.MapPorts(0x301, 1, &over);
    EXPECT_EQ(pc::inp(0x300), 0x11);
    EXPECT_EQ(pc::inp(0x301), 0x22);
  }
  EXPECT_EQ(pc::inp(0x301), 0x11);
  firstOn.Reset();
  EXPECT_EQ(pc::inp(0x300), 0xFF);
  EXPECT_EQ(pc::DeviceAt(m, 0x300), nullptr);

  Soon soon;
  pc::DeviceHandle timed = m.AddTimed(&soon);
  vtest::AdvanceBy(m, 0.001);
  EXPECT_EQ(soon.advanced, 1);
  pc::DeviceHandle moved = std::move(timed);
  // The move passed the registration on; overwriting its new owner with an empty handle takes the
  // device off, so the count stays at 1.
  moved = pc::DeviceHandle{};
  vtest::AdvanceBy(m, 0.001);
  EXPECT_EQ(soon.advanced, 1);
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
  // Back to the full 1000, so the refused second request took nothing.
  EXPECT_EQ(pc::MemAvail(), 1000u);
}

TEST(MachineCore, DosNamesFindComponentsWhateverTheirCase) {
  namespace fs = std::filesystem;
  vtest::TempDir temp("vistorg-names");
  fs::path dir = temp.path;
  fs::create_directories(dir / "Bbs" / "data");
  std::ofstream(dir / "Bbs" / "data" / "LastCall.dat") << "x";
  auto c = Config();
  c.workDir = (dir / "Bbs" / "data").string();
  c.env = {{"VISTORG_DRIVE_C", dir.string()}};
  pc::Machine m(c);
  m.MakeCurrent();
  m.SetFiles(pc::host::HostFileSystem());
  std::string host;
  EXPECT_EQ(pc::MapDosName("C:\\BBS\\DATA\\LASTCALL.DAT", host, false), 0);
  EXPECT_EQ(host, (dir / "Bbs" / "data" / "LastCall.dat").string());
  // Relative names start from workDir: up from data to Bbs, then down again through DATA, matched
  // without regard to case.
  EXPECT_EQ(pc::MapDosName("..\\DATA\\lastcall.dat", host, false), 0);
  EXPECT_TRUE(pc::FileExists("c:/bbs/data/LASTCALL.DAT"));
  // A missing directory, or a drive with no mapping, gives DOS error 3 (path not found); a missing
  // file in an existing directory gives 2.
  EXPECT_EQ(pc::MapDosName("C:\\BBS\\NOPE\\X.DAT", host, false), 3);
  EXPECT_EQ(pc::MapDosName("C:\\BBS\\DATA\\X.DAT", host, false), 2);
  EXPECT_EQ(pc::MapDosName("D:\\X.DAT", host, false), 3);
  // With the last argument true, a missing final component is accepted, unlike X.DAT above.
  EXPECT_EQ(pc::MapDosName("C:\\BBS\\DATA\\NEW.DAT", host, true), 0);
}

}  // namespace
