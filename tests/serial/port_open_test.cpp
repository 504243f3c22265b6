// Opening and closing ports on the virtual PC's UARTs and 8259s: buffers from
// the heap, table entries and interrupt slots, the vector and the IRQ mask,
// the line format and the modem-control lines.
#include "serial_fixture.h"
#include "tests/support/machine_probe.h"

namespace {

using serial::CommStatus;
using serial::PortRecord;
using serialtest::SerialTest;

// The tests reach the UART's registers as offsets from this base: +1 interrupt enable, +3 line
// control, +4 modem control.
constexpr uint16_t kCom1 = 0x3F8;
// The heap checks count to the byte, so the record's size enters the sums next to the two buffer
// sizes.
constexpr uint32_t kRecordBytes = sizeof(PortRecord);

class PortOpen : public SerialTest {};

TEST_F(PortOpen, BufferSizesOutsideTenTo65521FailWithNothingTaken) {
  struct Case {
    uint16_t in, out, status;
  };
  // Both limits are inclusive and each buffer is checked by itself: 10 and 65521 pass, while 9 or
  // 65522 on either side gives 8901.
  const Case cases[] = {{9, 100, 8901},   {100, 9, 8901},     {10, 10, 0},
                        {65521, 65521, 0}, {65522, 100, 8901}, {100, 65522, 8901}};
  for (const Case& c : cases) {
    uint32_t before = pc::MemAvail();
    // Starts as a non-null pointer that is no record, so the null check below proves that a failed
    // open clears the caller's pointer. It must not be dereferenced.
    PortRecord* p = reinterpret_cast<PortRecord*>(&before);
    serial::OpenPort(p, 0, c.in, c.out);
    EXPECT_EQ(CommStatus, c.status) << c.in << "/" << c.out;
    if (c.status) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(pc::MemAvail(), before);
      continue;
    }
    ASSERT_NE(p, nullptr);
    // One record and two buffers are all an open takes: for the 10/10 case the heap shrinks by the
    // record plus 20 bytes.
    EXPECT_EQ(pc::MemAvail(), before - kRecordBytes - c.in - c.out);
    EXPECT_EQ(p->InEnd - p->InBuf, c.in);
    EXPECT_EQ(p->OutEnd - p->OutBuf, c.out);
    serial::ClosePort(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(pc::MemAvail(), before);
  }
}

TEST(PortOpenMemory, NotEnoughHeapForRecordOrEitherBufferFailsWith8AndFreesWhatItTook) {
  // Heap sizes that run out at the record, at the input buffer, at the output buffer.
  for (uint32_t heap : {kRecordBytes - 1, kRecordBytes + 299, kRecordBytes + 300 + 399}) {
    // Built by hand because the heap size is the input here. Each size is one byte short of a
    // step: the record itself, then the 300-byte input buffer, then the 400-byte output buffer.
    pc::MachineConfig cfg;
    cfg.heapBytes = heap;
    pc::Machine machine(cfg);
    machine.MakeCurrent();
    serial::InitSerialDriver();
    PortRecord* p = nullptr;
    serial::OpenPort(p, 0, 300, 400);
    EXPECT_EQ(CommStatus, serial::kNoMemory) << heap;
    EXPECT_EQ(p, nullptr);
    // The whole heap is free again, so whatever was allocated before the failing step has been
    // given back.
    EXPECT_EQ(pc::MemAvail(), heap);
    EXPECT_EQ(serial::OpenPortTable[1], nullptr);
  }
}

TEST_F(PortOpen, NoUartAnsweringFailsWith8906AndTakesNothing) {
  uint32_t before = pc::MemAvail();
  PortRecord* p = nullptr;
  serial::OpenPort(p, 8, 100, 100);  // there are port numbers 0 to 7 only
  EXPECT_EQ(CommStatus, serial::kNoUart);
  EXPECT_EQ(p, nullptr);
  serial::OpenPort(p, 255, 100, 100);
  EXPECT_EQ(CommStatus, serial::kNoUart);
  // Only the base moves; a zero IRQ or vector leaves the table's value alone.
  serial::SetPortResources(0, 0x1230, 0, 0);  // nothing at that address
  serial::OpenPort(p, 0, 100, 100);
  EXPECT_EQ(CommStatus, serial::kNoUart);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(pc::MemAvail(), before);
  EXPECT_EQ(serial::OpenPortTable[1], nullptr);
  // Slot 1 is the first one handed out, so finding it free shows that no failed open kept a slot.
  EXPECT_FALSE(serial::IsrSlotUsed[1]);
}

TEST_F(PortOpen, OpenTakesEntryVectorAndIrqAndCloseGivesThemBack) {
  // Kept so that the close can be checked against the mask bits of the other IRQ lines too.
  uint8_t imrBefore = vtest::StateOf(m()).pic->master.imr;
  PortRecord* p = nullptr;
  serial::OpenPort(p, 0, 100, 200);
  ASSERT_EQ(CommStatus, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Base, kCom1);
  EXPECT_EQ(p->Irq, 4);
  // The first controller's lines start at vector 8, so IRQ 4 arrives at 0x0C.
  EXPECT_EQ(p->Vector, 0x0C);
  EXPECT_EQ(p->Options, 0x0077);
  EXPECT_EQ(p->TableIndex, 1);
  EXPECT_EQ(p->IsrSlot, 1);
  EXPECT_EQ(serial::OpenPortTable[1], p);
  EXPECT_EQ(pc::GetVector(0x0C), serial::IsrEntry1);
  // IRQ 4 is bit 0x10 of the mask, and a clear bit lets the interrupt through.
  EXPECT_EQ(vtest::StateOf(m()).pic->master.imr & 0x10, 0);
  // 0x0D is 0x01 + 0x04 + 0x08. The transmitter-empty interrupt, 0x02, is off while there is
  // nothing to send.
  EXPECT_EQ(pc::inp(kCom1 + 1), 0x0D);        // receive, line and modem status
  EXPECT_EQ(pc::inp(kCom1 + 4) & 0x08, 0x08);  // OUT2 gates the interrupt line
  EXPECT_EQ(p->CloseProc, serial::ClosePort);
  EXPECT_TRUE(p->Buffered);
  EXPECT_TRUE(p->TxIdle);

  serial::ClosePort(p);
  EXPECT_EQ(CommStatus, 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(serial::OpenPortTable[1], nullptr);
  EXPECT_EQ(pc::GetVector(0x0C), pc::DefaultVector(0x0C));
  EXPECT_EQ(vtest::StateOf(m()).pic->master.imr & 0x10, 0x10);
  // Setting bit 0x10 on both sides takes IRQ 4 out of the comparison; the other seven lines must
  // be masked exactly as before the open.
  EXPECT_EQ(vtest::StateOf(m()).pic->master.imr | 0x10, imrBefore | 0x10);
  EXPECT_EQ(pc::inp(kCom1 + 1), 0);
  EXPECT_EQ(pc::inp(kCom1 + 4), 0);  // restored as found, then all lines off

  serial::ClosePort(p);  // nil: nothing to do
  EXPECT_EQ(CommStatus, 0);
}

TEST_F(PortOpen, AFifthOpenFindsNoSlotAndFreesEverything) {
  uint32_t start = pc::MemAvail();
  PortRecord* ports[4] = {};
  for (uint8_t n = 0; n < 4; ++n) {
    serial::OpenPort(ports[n], n, 100, 100);
    ASSERT_EQ(CommStatus, 0) << int(n);
    // Table entries and interrupt slots count from 1, so port number 0 gets entry 1.
    EXPECT_EQ(ports[n]->TableIndex, n + 1);
    EXPECT_EQ(ports[n]->IsrSlot, n + 1);
  }
  uint32_t withFour = pc::MemAvail();
  PortRecord* fifth = nullptr;
  // The same open succeeds below once a slot is free, so it is the lack of a slot that fails here
  // and not the UART.
  serial::OpenPort(fifth, 4, 100, 100);
  EXPECT_EQ(CommStatus, serial::kNoFreePort);
  EXPECT_EQ(fifth, nullptr);
  EXPECT_EQ(pc::MemAvail(), withFour);
  EXPECT_EQ(serial::OpenPortTable[5], nullptr);
  // A freed slot is taken again, lowest first.
  serial::ClosePort(ports[1]);
  serial::OpenPort(fifth, 4, 100, 100);
  ASSERT_EQ(CommStatus, 0);
  EXPECT_EQ(fifth->TableIndex, 2);
  EXPECT_EQ(fifth->IsrSlot, 2);
  serial::ClosePort(fifth);
  // The second pointer is already null from its close above, which ClosePort accepts.
  for (PortRecord*& p : ports) serial::ClosePort(p);
  EXPECT_EQ(pc::MemAvail(), start);
}

TEST_F(PortOpen, OpenKeepsTheLineAsFoundAndReadsItBack) {
  serialtest::SetDivisor(kCom1, 0);
  pc::outp(kCom1 + 3, 0x1B);  // 8 data bits, 1 stop bit, even parity
  pc::outp(kCom1 + 4, 0x03);  // DTR and RTS already up
  PortRecord* p = nullptr;
  serial::OpenPort(p, 0, 100, 100);
  ASSERT_EQ(CommStatus, 0);
  EXPECT_EQ(p->Baud, 115200);  // divisor 0 reads as the fastest speed
  EXPECT_EQ(p->DataBits, 8);
  EXPECT_EQ(p->StopBits, 1);
  EXPECT_EQ(p->Parity, 2);
  // The open only reads the line format; the shadow gets a value when SetLine writes one.
  EXPECT_EQ(p->LcrShadow, 0);
  // The 0x03 found in the register plus OUT2, 0x08.
  EXPECT_EQ(p->McrShadow, 0x0B);
  EXPECT_EQ(pc::inp(kCom1 + 3), 0x1B);

  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    int32_t baud;
    uint8_t parity, data, stop;
  };
  // The speed is 115200 / divisor, rounded down: 1047 gives 110. In the format byte the low two
  // bits are data bits less 5, 0x04 means two stop bits and 0x08 turns parity on. So 0x2D is 6
  // data bits, 2 stop bits, parity 3, while 0x30 has parity off whatever its upper bits say.
  const Case cases[] = {{3, 0x03, 38400, 0, 8, 1},   {48, 0x0E, 2400, 1, 7, 2},
                        {1047, 0x2D, 110, 3, 6, 2}, {12, 0x38, 9600, 4, 5, 1},
                        {6, 0x30, 19200, 0, 5, 1}};
  for (const Case& c : cases) {
    serialtest::SetDivisor(kCom1, c.divisor);
    pc::outp(kCom1 + 3, c.lcr);
    int32_t baud = 0;
    // 9 is no parity code, so a value left unset would show.
    uint8_t parity = 9, data = 0, stop = 0;
    serial::GetLine(p, baud, parity, data, stop, true);
    EXPECT_EQ(baud, c.baud) << c.divisor;
    EXPECT_EQ(parity, c.parity) << int(c.lcr);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(stop, c.stop);
    EXPECT_EQ(p->Baud, c.baud);
    // The divisor is reached by setting the top bit of line control, so the register has to be
    // written back after the read.
    EXPECT_EQ(pc::inp(kCom1 + 3), c.lcr);  // line control put back
    int32_t b2 = 0;
    serial::GetLine(p, b2, parity, data, stop, false);
    EXPECT_EQ(b2, c.baud);
  }
  serial::ClosePort(p);
}

TEST_F(PortOpen, SetLineProgramsDivisorAndFormatAndRefusesBadSpeeds) {
  PortRecord* p = nullptr;
  serial::OpenPort(p, 0, 100, 100);
  ASSERT_EQ(CommStatus, 0);
  struct Case {
    int32_t baud;
    uint8_t parity, data, stop;
    uint16_t status, divisor;
    uint8_t lcr;
  };
  // The rows run in order on one open port and build on each other. Speed 0 keeps the 1047 set by
  // the row before it, and the refused speeds leave both that divisor and the format 0x2D in
  // place.
  const Case cases[] = {
      {2400, 0, 8, 1, 0, 48, 0x03},      {38400, 2, 7, 1, 0, 3, 0x1A},
      {115200, 1, 8, 2, 0, 1, 0x0F},     {110, 4, 5, 1, 0, 1047, 0x38},
      {0, 3, 6, 2, 0, 1047, 0x2D},       // speed kept, format changed
      {109, 0, 8, 1, 18903, 1047, 0x2D}, {115201, 0, 8, 1, 18903, 1047, 0x2D},
      {-1, 0, 8, 1, 18903, 1047, 0x2D},
  };
  for (const Case& c : cases) {
    serial::SetLine(p, c.baud, c.parity, c.data, c.stop);
    EXPECT_EQ(CommStatus, c.status) << c.baud;
    EXPECT_EQ(pc::inp(kCom1 + 3), c.lcr) << c.baud;
    EXPECT_EQ(serialtest::DivisorAt(kCom1), c.divisor) << c.baud;
    EXPECT_EQ(p->LcrShadow, c.lcr);
  }
  // Neither the zero nor the refused speeds have replaced the last valid one.
  EXPECT_EQ(p->Baud, 110);
  serial::ClosePort(p);
}

TEST_F(PortOpen, ModemControlKeepsOut2AndSetDtrKeepsRts) {
  PortRecord* p = nullptr;
  serial::OpenPort(p, 0, 100, 100);
  ASSERT_EQ(CommStatus, 0);
  serial::SetModemControl(p, true, true);
  // DTR 0x01, RTS 0x02 and OUT2 0x08. OUT2 has to survive each change below, or the port's
  // interrupts would stop.
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x0B);
  serial::SetDtr(p, false);
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x0A);
  bool dtr = true, rts = false;
  serial::GetModemControl(p, dtr, rts);
  EXPECT_FALSE(dtr);
  EXPECT_TRUE(rts);
  serial::SetRts(p, false);
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x08);
  serial::SetDtr(p, true);
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x09);
  EXPECT_EQ(p->McrShadow, 0x09);

  // The door's close: neither restore the UART nor drop the lines.
  serial::ClearPortOptions(p, 0x30);
  // 0x0077 without the bits of 0x30.
  EXPECT_EQ(p->Options, 0x0047);
  serial::ClosePort(p);
  // The close turns 0x09 into 0x01.
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x01);  // DTR stays up, OUT2 off
  EXPECT_EQ(pc::GetVector(0x0C), pc::DefaultVector(0x0C));
}

TEST_F(PortOpen, IrqOnTheSecondControllerIsKeptInTheOptions) {
  serial::SetPortResources(0, 0, 10, 0x72);
  PortRecord* p = nullptr;
  serial::OpenPort(p, 0, 100, 100);
  ASSERT_EQ(CommStatus, 0);
  EXPECT_EQ(p->Irq, 10);
  EXPECT_EQ(p->Options, 0x1077);
  EXPECT_EQ(vtest::StateOf(m()).pic->slave.imr & 0x04, 0);
  // The second controller reaches the processor through IRQ 2 of the first, so that line must be
  // unmasked as well.
  EXPECT_EQ(vtest::StateOf(m()).pic->master.imr & 0x04, 0);  // the cascade is open
  EXPECT_EQ(pc::GetVector(0x72), serial::IsrEntry1);
  // Bit 0x1000 cannot be cleared by the caller, and the close still masks the line on the second
  // controller.
  serial::ClearPortOptions(p, 0xFFFF);
  EXPECT_EQ(p->Options, 0x1000);
  serial::ClosePort(p);
  EXPECT_EQ(vtest::StateOf(m()).pic->slave.imr & 0x04, 0x04);
  EXPECT_EQ(pc::GetVector(0x72), pc::DefaultVector(0x72));
}

TEST_F(PortOpen, SetPortResourcesReplacesOnlyWhatIsGiven) {
  serial::SetPortResources(0, 0x02F8, 0, 0);
  EXPECT_EQ(CommStatus, 0);
  EXPECT_EQ(serial::PortBaseTable[0], 0x02F8);
  EXPECT_EQ(serial::PortIrqTable[0], 4);
  EXPECT_EQ(serial::PortVectorTable[0], 0x0C);
  serial::SetPortResources(0, 0, 5, 0x0D);
  EXPECT_EQ(serial::PortIrqTable[0], 5);
  EXPECT_EQ(serial::PortVectorTable[0], 0x0D);
  // An IRQ outside the range is ignored and the earlier value 5 stays; no error is reported.
  serial::SetPortResources(0, 0, 16, 0);  // no such IRQ line
  EXPECT_EQ(serial::PortIrqTable[0], 5);
  serial::SetPortResources(8, 0x1000, 3, 3);  // no such port number
  EXPECT_EQ(CommStatus, 0);
}

TEST_F(PortOpen, OpenWithLineSetsTheLineAndTheOptionsOrUndoesTheOpen) {
  uint32_t before = pc::MemAvail();
  PortRecord* p = nullptr;
  serial::OpenPortWithLine(p, 0, 300, 0, 8, 1, 100, 100, 0x0040);
  ASSERT_EQ(CommStatus, 0);
  EXPECT_EQ(p->Options, 0x0040);
  // 115200 / 300 = 384.
  EXPECT_EQ(serialtest::DivisorAt(kCom1), 384);
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x0B);
  serial::ClosePort(p);
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x03);  // only OUT2 off: the options keep the lines

  serial::OpenPortWithLine(p, 0, 300, 0, 8, 1, 100, 100, 0x0000);
  ASSERT_EQ(CommStatus, 0);
  // The close before left DTR and RTS up, so 0x08 shows that an open without option 0x0040 drops
  // them.
  EXPECT_EQ(pc::inp(kCom1 + 4), 0x08);
  serial::ClosePort(p);

  // 50 baud is under the limit of 110. The caller sees SetLine's status, and buffers, table entry,
  // slot and vector are all given back.
  serial::OpenPortWithLine(p, 0, 50, 0, 8, 1, 100, 100, 0x0040);
  EXPECT_EQ(CommStatus, 18903);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(pc::MemAvail(), before);
  EXPECT_EQ(serial::OpenPortTable[1], nullptr);
  EXPECT_FALSE(serial::IsrSlotUsed[1]);
  EXPECT_EQ(pc::GetVector(0x0C), pc::DefaultVector(0x0C));
}

// Global because a plain function used as CloseProc has nowhere else to record its calls; each
// test that uses it must clear it first.
std::vector<int> g_closed;
void RecordingClose(PortRecord*& p) {
  // The index is read before the close, which frees the record and nulls the pointer.
  g_closed.push_back(p->TableIndex);
  serial::ClosePort(p);
}

TEST_F(PortOpen, EndingTheProgramClosesOpenPortsLowestEntryFirst) {
  uint32_t before = pc::MemAvail();
  g_closed.clear();
  int code = pc::RunProgram([] {
    PortRecord* com2 = nullptr;
    PortRecord* com1 = nullptr;
    // COM2 is opened first and so gets entry 1. The closing order 1, 2 therefore follows the table
    // and not the port numbers.
    serial::OpenPort(com2, 1, 100, 100);
    serial::OpenPort(com1, 0, 100, 100);
    ASSERT_EQ(CommStatus, 0);
    com2->CloseProc = RecordingClose;
    com1->CloseProc = RecordingClose;
    EXPECT_EQ(pc::GetVector(0x0B), serial::IsrEntry1);
    EXPECT_EQ(pc::GetVector(0x0C), serial::IsrEntry2);
    // The program ends with both ports open and without closing them itself.
    pc::Halt(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_closed, (std::vector<int>{1, 2}));
  EXPECT_EQ(serial::OpenPortTable[1], nullptr);
  EXPECT_EQ(serial::OpenPortTable[2], nullptr);
  EXPECT_EQ(pc::GetVector(0x0B), pc::DefaultVector(0x0B));
  EXPECT_EQ(pc::GetVector(0x0C), pc::DefaultVector(0x0C));
  EXPECT_EQ(pc::MemAvail(), before);
  // 0x18 covers IRQ 3 and IRQ 4, both masked again.
  EXPECT_EQ(vtest::StateOf(m()).pic->master.imr & 0x18, 0x18);
}

TEST_F(PortOpen, ASecondProgramRunStartsClean) {
  PortRecord* p = nullptr;
  serial::OpenPort(p, 0, 100, 100);
  ASSERT_EQ(CommStatus, 0);
  // The next run is a new machine; nothing of the old one may leak into it.
  machine_ = std::make_unique<pc::Machine>(serialtest::DefaultConfig());
  // The new machine must be current before the driver is initialised, since the driver works on
  // the current one.
  machine_->MakeCurrent();
  probe_.WatchOn(*machine_);
  serial::InitSerialDriver();
  EXPECT_EQ(serial::OpenPortTable[1], nullptr);
  // The pointer still holds the old machine's record, which is never closed; the open overwrites
  // it.
  serial::OpenPort(p, 0, 100, 100);
  ASSERT_EQ(CommStatus, 0);
  // The first open was never undone, yet entry 1 and slot 1 are free again after InitSerialDriver.
  EXPECT_EQ(p->TableIndex, 1);
  EXPECT_EQ(p->IsrSlot, 1);
  serial::ClosePort(p);
}

}  // namespace
