// Direct cell writes, the adapter detection with its retrace wait, and the
// hardware cursor.
#include <gtest/gtest.h>

#include <vector>

#include "door/output/local_screen.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/machine_probe.h"

namespace {

pc::MachineConfig ConfigFor(pc::Adapter adapter, uint8_t mode) {
  pc::MachineConfig c;
  c.adapter = adapter;
  c.videoMode = mode;
  return c;
}

TEST(DetectAdapter, PerAdapterAndMode) {
  struct Case {
    pc::Adapter adapter;
    uint8_t mode;
    uint8_t expected;
    uint16_t segment;
    bool snow;
  } cases[] = {
      {pc::Adapter::VGA, 3, door::kVga, 0xB800, false},
      {pc::Adapter::VGA, 7, door::kVga, 0xB000, false},
      {pc::Adapter::MCGA, 3, door::kMcga, 0xB800, false},
      {pc::Adapter::EGA, 3, door::kEga, 0xB800, false},
      {pc::Adapter::EGA, 7, door::kEga, 0xB000, false},
      {pc::Adapter::CGA, 3, door::kCga, 0xB800, true},
      {pc::Adapter::CGA, 2, door::kCga, 0xB800, true},
      {pc::Adapter::MDA, 7, door::kMda, 0xB000, false},
  };
  for (const Case& c : cases) {
    pc::Machine m(ConfigFor(c.adapter, c.mode));
    m.MakeCurrent();
    EXPECT_EQ(door::DetectAdapter(), c.expected) << int(c.adapter) << "/" << int(c.mode);
    door::VideoInit();
    EXPECT_EQ(door::videoSegment, c.segment);
    EXPECT_EQ(door::snowCheck, c.snow);
  }
}

TEST(FastWrite, GoesOnAtTheNextRowAndLeavesTheCursor) {
  pc::Machine m(ConfigFor(pc::Adapter::VGA, 3));
  m.MakeCurrent();
  door::VideoInit();
  door::FastWrite("AB", 2, 80, 0x1E);
  EXPECT_EQ(m.CharAt(80, 2), 'A');
  EXPECT_EQ(m.AttrAt(80, 2), 0x1E);
  EXPECT_EQ(m.CharAt(1, 3), 'B');
  EXPECT_EQ(m.AttrAt(1, 3), 0x1E);
  EXPECT_EQ(pc::WhereX(), 1);
  EXPECT_EQ(pc::WhereY(), 1);
  door::FastWrite("", 1, 1, 0x4F);
  EXPECT_EQ(m.AttrAt(1, 1), 0x07);
}

TEST(FastWrite, MonoWritesAtB000WhilePutCellsStaysAtB800) {
  pc::Machine m(ConfigFor(pc::Adapter::MDA, 7));
  m.MakeCurrent();
  door::VideoInit();
  door::FastWrite("M", 1, 1, 0x07);
  door::PutCells(2, 1, "P", 0xF, 1);
  EXPECT_EQ(vtest::StateOf(m).monoMemory[0], 'M');
  EXPECT_EQ(m.CharAt(2, 1), ' ');  // nothing shows on the mono screen
  EXPECT_EQ(vtest::StateOf(m).colourMemory[2], 'P');
  EXPECT_EQ(vtest::StateOf(m).colourMemory[3], 0x1F);
}

// Stands in for the status port: plays a script of status values and checks
// that no cell is written before the last of them was read.
struct ScriptedStatus : pc::PortDevice {
  pc::Machine* m = nullptr;
  std::vector<uint8_t> script;
  size_t next = 0;
  std::vector<int> writtenAtRead;  // cells already written when each read came
  uint8_t Read(uint16_t) override {
    int written = 0;
    for (int c = 1; c <= 80; ++c) written += m->CharAt(c, 1) != ' ';
    writtenAtRead.push_back(written);
    return next < script.size() ? script[next++] : 0x01;
  }
  void Write(uint16_t, uint8_t) override {}
};

TEST(FastWrite, CgaWaitsForTheStartOfAHorizontalRetrace) {
  pc::Machine m(ConfigFor(pc::Adapter::CGA, 3));
  m.MakeCurrent();
  door::VideoInit();
  ScriptedStatus status;
  status.m = &m;
  // 'a': a retrace under way is let pass (1, 1), then the display (0, 0) and
  // the next retrace (1). 'b': a vertical retrace writes at once (8).
  // 'c': a vertical retrace seen while letting a retrace pass (1, 9).
  status.script = {0x01, 0x01, 0x00, 0x00, 0x01, 0x08, 0x01, 0x09};
  pc::DeviceHandle mapped = m.MapPorts(0x3DA, 1, &status);
  door::FastWrite("abc", 1, 1, 0x07);
  EXPECT_EQ(status.next, status.script.size());
  EXPECT_EQ(status.writtenAtRead, (std::vector<int>{0, 0, 0, 0, 0, 1, 2, 2}));
  EXPECT_EQ(m.RowText(1).substr(0, 3), "abc");
}

TEST(FastWrite, CgaRetraceModelLetsThePollingLoopProgress) {
  pc::Machine m(ConfigFor(pc::Adapter::CGA, 3));
  m.MakeCurrent();
  door::VideoInit();
  uint64_t before = pc::NowNs();
  std::string screen(2000, 'x');
  door::FastWrite(screen, 1, 1, 0x07);
  uint64_t took = pc::NowNs() - before;
  EXPECT_EQ(m.CharAt(80, 25), 'x');
  // A cell a scan line (63.7 us) on visible lines, many cells a frame in the
  // vertical retrace: 2000 cells take more than a frame (16.7 ms) and far
  // less than 2000 lines.
  EXPECT_GT(took, 16000000ull);
  EXPECT_LT(took, 2000ull * 64000 / 2);
}

// Watches the machine's own status port: a cell may only change right after
// a read that showed a blank (bit 0) or the vertical retrace (bit 3).
struct RetraceWatch : pc::PortDevice {
  pc::Machine* m = nullptr;
  pc::PortDevice* real = nullptr;
  int written = 0, badWrites = 0, reads = 0;
  uint8_t last = 0;
  uint8_t Read(uint16_t port) override {
    int now = 0;
    for (int r = 1; r <= 25; ++r)
      for (int c = 1; c <= 80; ++c) now += m->CharAt(c, r) == 'x';
    if (now != written && !(last & 0x09)) ++badWrites;
    written = now;
    ++reads;
    return last = real->Read(port);
  }
  void Write(uint16_t port, uint8_t v) override { real->Write(port, v); }
};

TEST(FastWrite, CgaCellsAreWrittenOnlyInARetrace) {
  pc::Machine m(ConfigFor(pc::Adapter::CGA, 3));
  m.MakeCurrent();
  door::VideoInit();
  RetraceWatch watch;
  watch.m = &m;
  watch.real = pc::DeviceAt(m, 0x3DA);
  ASSERT_NE(watch.real, nullptr);
  pc::DeviceHandle mapped = m.MapPorts(0x3DA, 1, &watch);
  door::FastWrite(std::string(300, 'x'), 1, 1, 0x07);
  EXPECT_EQ(watch.badWrites, 0);
  EXPECT_GT(watch.reads, 300);
  EXPECT_EQ(m.CharAt(60, 4), 'x');
}

struct CountingPort : pc::PortDevice {
  int reads = 0;
  uint8_t Read(uint16_t) override { return ++reads, 0x09; }
  void Write(uint16_t, uint8_t) override {}
};

TEST(FastWrite, NoRetraceWaitOffTheCga) {
  for (pc::Adapter a : {pc::Adapter::EGA, pc::Adapter::VGA, pc::Adapter::MCGA}) {
    pc::Machine m(ConfigFor(a, 3));
    m.MakeCurrent();
    door::VideoInit();
    CountingPort port;
    pc::DeviceHandle mapped = m.MapPorts(0x3DA, 1, &port);
    door::FastWrite("hello", 5, 5, 0x07);
    door::PutCells(1, 1, "hello", 7, 0);
    EXPECT_EQ(port.reads, 0);
  }
  pc::Machine m(ConfigFor(pc::Adapter::CGA, 3));
  m.MakeCurrent();
  door::VideoInit();
  CountingPort port;
  pc::DeviceHandle mapped = m.MapPorts(0x3DA, 1, &port);
  door::PutCells(1, 1, "hello", 7, 0);
  EXPECT_EQ(port.reads, 0);  // PutCells never waits
  door::FastWrite("hello", 5, 5, 0x07);
  EXPECT_EQ(port.reads, 5);
}

TEST(Cursor, ShapeAndPlaceThroughTheBios) {
  pc::Machine m(ConfigFor(pc::Adapter::VGA, 3));
  m.MakeCurrent();
  door::HideCursor();
  EXPECT_EQ(vtest::StateOf(m).video.cursorStart, 0x20);
  EXPECT_EQ(vtest::StateOf(m).video.cursorEnd, 0);
  door::ShowCursor();
  EXPECT_EQ(vtest::StateOf(m).video.cursorStart, 6);
  EXPECT_EQ(vtest::StateOf(m).video.cursorEnd, 7);
  door::PlaceCursor(1, 1);
  EXPECT_EQ(vtest::StateOf(m).video.cursorRow, 0);
  EXPECT_EQ(vtest::StateOf(m).video.cursorColumn, 0);
  door::PlaceCursor(80, 25);
  EXPECT_EQ(vtest::StateOf(m).video.cursorRow, 24);
  EXPECT_EQ(vtest::StateOf(m).video.cursorColumn, 79);
  EXPECT_EQ(pc::WhereX(), 80);  // the console writes where the cursor was placed
  EXPECT_EQ(pc::WhereY(), 25);
}

}  // namespace
