// The driver table before and after the UART driver is installed, the error
// report with its class and hook, and the small memory helpers.
#include <functional>
#include <string>

#include "serial_fixture.h"

namespace {

using serial::CommStatus;
using serial::PortDriverTable;
using serial::PortRecord;
using serialtest::LooseRecord;
using serialtest::SerialTest;

// The fixture leaves the UART driver installed, so a test that needs the bare table has to reset
// it first.
class DriverTable : public SerialTest {};

TEST_F(DriverTable, EveryOperationButReportErrorIsNotInstalledBeforeTheDriver) {
  serial::InitDriverTable();  // the table side alone, as at the first step of start-up
  LooseRecord loose;
  PortRecord* p = &loose.rec;
  // A second pointer for the calls that take the port by reference and could change it; p stays as
  // the value to compare with.
  PortRecord* ref = p;
  int32_t baud = 7;
  // The sevens and trues are markers: an operation that is not installed must leave its output
  // arguments alone, so they have to survive.
  uint8_t b1 = 7, b2 = 7, b3 = 7;
  bool f1 = true, f2 = true;
  uint16_t w1 = 7, w2 = 7, w3 = 7, w4 = 7;
  serial::UartSaveArea area;
  auto& t = PortDriverTable;
  // Each call returns its result, or -1 where the operation has none.
  const std::vector<std::pair<std::string, std::function<int()>>> calls = {
      {"OpenPortWithLine", [&] { t.OpenPortWithLine(ref, 0, 2400, 0, 8, 1, 100, 100, 0); return -1; }},
      {"OpenPort", [&] { t.OpenPort(ref, 0, 100, 100); return -1; }},
      {"ClosePort", [&] { t.ClosePort(ref); return -1; }},
      {"SetLine", [&] { t.SetLine(p, 2400, 0, 8, 1); return -1; }},
      {"GetLine", [&] { t.GetLine(p, baud, b1, b2, b3, true); return -1; }},
      {"SetModemControl", [&] { t.SetModemControl(p, true, true); return -1; }},
      {"GetModemControl", [&] { t.GetModemControl(p, f1, f2); return -1; }},
      {"GetChar", [&] { t.GetChar(p, b1); return -1; }},
      {"PeekChar", [&] { t.PeekChar(p, b1, 1); return -1; }},
      {"PutChar", [&] { t.PutChar(p, 'x'); return -1; }},
      {"StartTransmit", [&] { t.StartTransmit(p); return -1; }},
      {"CharReady", [&] { return int(t.CharReady(p)); }},
      {"TransmitReady", [&] { return int(t.TransmitReady(p)); }},
      {"SendBreak", [&] { t.SendBreak(p); return -1; }},
      {"ActivatePort", [&] { t.ActivatePort(p, true); return -1; }},
      {"DeactivatePort", [&] { t.DeactivatePort(p, true); return -1; }},
      {"SaveUartState", [&] { t.SaveUartState(p, area); return -1; }},
      {"RestoreUartState", [&] { t.RestoreUartState(p, area); return -1; }},
      {"ReadLineStatus", [&] { return int(t.ReadLineStatus(p)); }},
      {"ModemStatus", [&] { return int(t.ModemStatus(p)); }},
      {"SetHardwareFlow", [&] { t.SetHardwareFlow(p, true, 12, 10, 1); return -1; }},
      {"HardwareFlowState", [&] { return int(t.HardwareFlowState(p)); }},
      {"SetSoftwareFlow", [&] { t.SetSoftwareFlow(p, true, 12, 10, 1); return -1; }},
      {"SoftwareFlowState", [&] { return int(t.SoftwareFlowState(p)); }},
      {"SetFlowChars", [&] { t.SetFlowChars(p, 1, 2, true); return -1; }},
      {"GetBufferCounts", [&] { t.GetBufferCounts(p, w1, w2, w3, w4); return -1; }},
      {"FlushBuffers", [&] { t.FlushBuffers(p, true, true); return -1; }},
      {"SetPortResources", [&] { t.SetPortResources(0, 0x2F8, 3, 0x0B); return -1; }},
  };
  // ReportError is the one slot left out, as it works without a driver. A slot added to the table
  // without a line above fails here.
  ASSERT_EQ(calls.size(), size_t(serial::kDriverSlots - 1));
  uint32_t heap = pc::MemAvail();
  for (const auto& [name, call] : calls) {
    // Cleared before each call, so that the status left by the previous one cannot pass for this
    // one's.
    CommStatus = 0;
    int result = call();
    EXPECT_EQ(CommStatus, serial::kNotInstalled) << name;
    if (result != -1) {
      EXPECT_EQ(result, 0) << name;
    }
  }
  // Nothing else was touched.
  EXPECT_EQ(ref, p);
  EXPECT_EQ(baud, 7);
  EXPECT_EQ(b1, 7);
  EXPECT_TRUE(f1);
  EXPECT_EQ(w1, 7);
  // The SetPortResources call above asked for 0x2F8, so the old base shows that it had no effect.
  EXPECT_EQ(serial::PortBaseTable[0], 0x3F8);
  EXPECT_EQ(pc::MemAvail(), heap);
  // Interrupt 0x0C is IRQ 4, the usual line of the first serial port; neither open call may have
  // hooked it.
  EXPECT_EQ(pc::GetVector(0x0C), pc::DefaultVector(0x0C));

  // The error report works before the driver is there.
  PortDriverTable.ReportError(p, 12921);
  EXPECT_EQ(CommStatus, 12921);
}

TEST_F(DriverTable, InstalledTableReachesTheUartDriver) {
  LooseRecord loose;
  loose.Receive({'a'});
  EXPECT_TRUE(PortDriverTable.CharReady(&loose.rec));
  uint8_t ch = 0;
  PortDriverTable.GetChar(&loose.rec, ch);
  EXPECT_EQ(ch, 'a');
  EXPECT_EQ(CommStatus, 0);
}

struct HookSeen {
  int calls = 0;
  uint16_t code = 0;
  void* data = nullptr;
};
HookSeen g_hook;
// Keeps the code before overwriting it, since the argument is a reference and the test needs the
// value the hook was given.
void RecordingHook(void* data, uint16_t& code) {
  ++g_hook.calls;
  g_hook.code = code;
  g_hook.data = data;
  code = 1234;  // a hook may scribble on its copy; the status stays the report's
}

// Stripping removes the ten thousands: 12921 becomes 2921, while 8905 has none and stays as it is.
// The hook gets the full code even when the status is stripped, so the fourth case hands it 12923
// and leaves 2923 in CommStatus.
TEST_F(DriverTable, ReportErrorSetsTheClassedCodeCallsTheHookAndMayStripTheClass) {
  struct Case {
    bool hook;
    bool strip;
    uint16_t code;
    uint16_t status;
  };
  const Case cases[] = {
      {false, false, 12921, 12921},
      {false, true, 12921, 2921},
      {true, false, 12921, 12921},
      {true, true, 12923, 2923},
      {false, true, 8905, 8905},
  };
  // Only its address matters: it shows that the hook gets back the very pointer stored in the
  // record.
  int marker = 0;
  for (const Case& c : cases) {
    LooseRecord loose;
    loose.rec.StripErrorClass = c.strip;
    if (c.hook) {
      loose.rec.ErrorHook = RecordingHook;
      loose.rec.ErrorHookData = &marker;
    }
    // The record of calls is global, so it is cleared for each case; otherwise a call from an
    // earlier case would be counted again.
    g_hook = {};
    serial::ReportError(&loose.rec, c.code);
    EXPECT_EQ(CommStatus, c.status) << c.code << " strip " << c.strip;
    EXPECT_EQ(g_hook.calls, c.hook ? 1 : 0);
    if (c.hook) {
      EXPECT_EQ(g_hook.code, c.code);
      EXPECT_EQ(g_hook.data, &marker);
    }
  }
}

TEST_F(DriverTable, FullOutputRingReportsOverflowWithOrWithoutTheClass) {
  for (bool strip : {false, true}) {
    LooseRecord loose(10, 10);
    // Marks the ten-byte output ring as full without sending anything. The next PutChar must
    // report the overflow and leave the count at 10.
    loose.rec.OutCount = 10;
    loose.rec.StripErrorClass = strip;
    serial::PutChar(&loose.rec, 'x');
    EXPECT_EQ(CommStatus, strip ? 2921 : 12921);
    EXPECT_EQ(loose.rec.OutCount, 10);
  }
}

TEST_F(DriverTable, InRangeIsInclusiveAndUnsigned) {
  EXPECT_TRUE(serial::InRange(10, 10, 65521));
  EXPECT_TRUE(serial::InRange(65521, 10, 65521));
  EXPECT_FALSE(serial::InRange(9, 10, 65521));
  EXPECT_FALSE(serial::InRange(65522, 10, 65521));
  // As signed 16-bit numbers 65521 would be -15 and 0xFFFF would be -1, so a signed comparison
  // would go wrong at these bounds.
  EXPECT_FALSE(serial::InRange(0xFFFF, 10, 65521));
}

TEST_F(DriverTable, BlocksComeFromTheHeapAndFreeingNilDoesNothing) {
  uint32_t before = pc::MemAvail();
  void* block = nullptr;
  ASSERT_TRUE(serial::AllocBlock(block, 500));
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(pc::MemAvail(), before - 500);
  // The size has to be given again and must match the allocation, as the free memory is checked to
  // the byte. The pointer is set to null, which makes the second call below harmless.
  serial::FreeBlock(block, 500);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(pc::MemAvail(), before);
  serial::FreeBlock(block, 500);  // nil: left alone
  EXPECT_EQ(pc::MemAvail(), before);

  // Starts out non-null, so the null checked below must have been written by the failed
  // allocation.
  void* huge = &before;
  EXPECT_FALSE(serial::AllocBlock(huge, 0));  // the heap gives no empty block
  EXPECT_EQ(huge, nullptr);
}

TEST_F(DriverTable, InitChainsCloseAllPortsOnceIntoTheExitChain) {
  EXPECT_EQ(pc::ExitProc(), serial::CloseAllPorts);
  // If this call chained CloseAllPorts a second time, with itself as the handler to run next, the
  // exit chain would never finish.
  serial::InitSerialDriver();  // a second start on the same machine
  EXPECT_EQ(pc::ExitProc(), serial::CloseAllPorts);
  // Halt runs the exit chain before the program ends. Getting the code 3 back shows that the chain
  // came to its end and kept the exit code.
  int code = pc::RunProgram([] { pc::Halt(3); });
  EXPECT_EQ(code, 3);  // the chain ended
  EXPECT_EQ(pc::ExitProc(), nullptr);
}

}  // namespace
