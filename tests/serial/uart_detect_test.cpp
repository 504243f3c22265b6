// Finding and classifying a UART, its FIFO left as found, the state saved at
// open and put back at close, and where COM3 and COM4 live.
#include "platform/uart.h"
#include "serial_fixture.h"
#include "tests/support/case_names.h"
#include "tests/support/machine_probe.h"

namespace {

using serial::CommStatus;
using serial::PortRecord;
using serialtest::PortSpy;
using serialtest::SerialTest;

constexpr uint16_t kCom1 = 0x3F8;

class UartDetect : public SerialTest {};

TEST_F(UartDetect, EachUartTypeIsRecognised) {
  struct Case {
    pc::UartType type;
    uint8_t code;
  };
  const Case cases[] = {{pc::UartType::U8250, 1},
                        {pc::UartType::U16450, 2},
                        {pc::UartType::U16550, 3},
                        {pc::UartType::U16550A, 4}};
  for (const Case& c : cases) {
    // The type of the UART already on the bus is changed in place, so every round uses the same
    // address. Both values of the second argument must give the same code.
    vtest::StateOf(m()).uarts[0]->SetType(c.type);
    EXPECT_EQ(serial::DetectUartType(kCom1, true), c.code) << int(c.code);
    EXPECT_EQ(serial::DetectUartType(kCom1, false), c.code) << int(c.code);
    PortRecord* p = nullptr;
    serial::OpenPort(p, 0, 100, 100);
    ASSERT_EQ(CommStatus, 0);
    // The 8250 is the one type of the four without a scratch register.
    EXPECT_EQ(p->NoScratch, c.code == 1);
    serial::ClosePort(p);
  }
  EXPECT_EQ(serial::DetectUartType(0x1230, true), 0);  // nothing on the bus there
  EXPECT_FALSE(serial::UartProbe(0x1230));
}

// A part whose FIFO test answers with bits 6-7 reading 01, which no chip of
// the family gives: it is taken as one without a usable FIFO.
struct OddFifoPart : pc::PortDevice {
  uint8_t ier = 0, scratch = 0, fcr = 0;
  uint8_t Read(uint16_t port) override {
    switch (port & 7) {
      case 1: return ier;
      // Bit 0 set means no interrupt is pending. Once the FIFO is enabled, 0x40 is added and bits
      // 7-6 read 01.
      case 2: return uint8_t(0x01 | ((fcr & 1) ? 0x40 : 0));
      case 7: return scratch;
      default: return 0;
    }
  }
  void Write(uint16_t port, uint8_t value) override {
    switch (port & 7) {
      // The upper four bits of this register read as zero, as on a real UART: 0xFF written comes
      // back as 0x0F.
      case 1: ier = value & 0x0F; break;
      case 2: fcr = value; break;
      case 7: scratch = value; break;
      default: break;
    }
  }
};

TEST_F(UartDetect, FifoBitsZeroOneCountAsNoFifo) {
  OddFifoPart part;
  // Declared after the part, so the mapping goes away before the device it points to.
  pc::DeviceHandle mapped = m().MapPorts(0x1230, 8, &part);
  // The scratch register works, which rules out code 1, and the odd FIFO answer rules out 3 and 4.
  EXPECT_EQ(serial::DetectUartType(0x1230, true), 2);
  EXPECT_EQ(part.fcr, 0x00);  // and its FIFO is left off
}

TEST_F(UartDetect, AFifoIsLeftAsItWasFound) {
  PortSpy spy(m(), kCom1);
  // Off stays off.
  EXPECT_EQ(serial::DetectUartType(kCom1, false), 4);
  // 0xC1 turns the FIFO on to see how the chip answers; the two writes after it clear it and
  // switch it off again.
  EXPECT_EQ(spy.WritesTo(2), (std::vector<uint8_t>{0xC1, 0x01, 0x00}));
  EXPECT_EQ(pc::inp(kCom1 + 2) & 0xC0, 0x00);
  // On stays on, at the 14-byte trigger.
  pc::outp(kCom1 + 2, 0x81);
  spy.writes.clear();
  EXPECT_EQ(serial::DetectUartType(kCom1, false), 4);
  // The FIFO was already on, so the test write is the only one and nothing switches it off. The
  // trigger set by 0x81 gives way to the one in 0xC1.
  EXPECT_EQ(spy.WritesTo(2), (std::vector<uint8_t>{0xC1}));
  EXPECT_EQ(pc::inp(kCom1 + 2) & 0xC0, 0xC0);
  // A 16550's FIFO (bits 10) was not on as far as the driver is concerned.
  vtest::StateOf(m()).uarts[0]->SetType(pc::UartType::U16550);
  spy.writes.clear();
  EXPECT_EQ(serial::DetectUartType(kCom1, false), 3);
  EXPECT_EQ(spy.WritesTo(2), (std::vector<uint8_t>{0xC1, 0x01, 0x00}));
}

TEST_F(UartDetect, SetFifoTriggerLevels) {
  PortSpy spy(m(), kCom1);
  struct Case {
    bool enable;
    uint8_t trigger, fcr;
  };
  // A trigger between two levels is rounded down: 7 gives the 4-byte setting 0x41 and 13 the
  // 8-byte setting 0x81. With the FIFO disabled the trigger is ignored, so 14 gives 0x00.
  const Case cases[] = {{true, 1, 0x01}, {true, 4, 0x41},  {true, 7, 0x41}, {true, 8, 0x81},
                        {true, 13, 0x81}, {true, 14, 0xC1}, {false, 14, 0x00}};
  for (const Case& c : cases) {
    spy.writes.clear();
    serial::SetFifo(kCom1, c.enable, c.trigger);
    EXPECT_EQ(spy.WritesTo(2), (std::vector<uint8_t>{0x01, c.fcr})) << int(c.trigger);
  }
}

TEST_F(UartDetect, SaveAndRestorePutTheUartBackAsFound) {
  for (bool fifoOn : {true, false}) {
    serialtest::SetDivisor(kCom1, 12);
    pc::outp(kCom1 + 3, 0x1A);
    // The line control value just written has bit 7 clear, so offset 1 is the interrupt enable
    // register here and not the high half of the divisor.
    pc::outp(kCom1 + 1, 0x05);
    pc::outp(kCom1 + 4, 0x09);
    pc::outp(kCom1 + 2, fifoOn ? 0xC1 : 0x00);
    serial::UartSaveArea area;
    serial::SaveUart(kCom1, area);
    EXPECT_EQ(area.Ier, 0x05);
    EXPECT_EQ(area.Mcr, 0x09);
    EXPECT_EQ(area.Lcr, 0x1A);
    EXPECT_EQ(area.DivisorLow, 12);
    EXPECT_EQ(area.DivisorHigh, 0);
    EXPECT_EQ(area.FifoState & 0xC0, fifoOn ? 0xC0 : 0x00);
    // COM1 uses IRQ 4, and the first interrupt controller's lines start at vector 8: 8 + 4 = 0x0C.
    EXPECT_EQ(area.OldVector, pc::DefaultVector(0x0C));

    // Each of these is moved away from its saved value, so a restore that skipped one would be
    // noticed.
    serialtest::SetDivisor(kCom1, 1);
    pc::outp(kCom1 + 3, 0x03);
    pc::outp(kCom1 + 1, 0x00);
    pc::outp(kCom1 + 4, 0x00);
    pc::SetVector(0x0C, serial::IsrEntry3);
    PortSpy spy(m(), kCom1);
    serial::RestoreUart(kCom1, area);
    std::vector<uint8_t> fcr = spy.WritesTo(2);
    ASSERT_GE(fcr.size(), 2u);
    // Only the last two writes are compared, so earlier ones are allowed. The identification
    // register tells that a FIFO is on but not its trigger, so a FIFO found at 0xC1 comes back as
    // 0x81.
    EXPECT_EQ(std::vector<uint8_t>(fcr.end() - 2, fcr.end()),
              (std::vector<uint8_t>{0x01, uint8_t(fifoOn ? 0x81 : 0x00)}));
    EXPECT_EQ(serialtest::DivisorAt(kCom1), 12);
    EXPECT_EQ(pc::inp(kCom1 + 3), 0x1A);
    EXPECT_EQ(pc::inp(kCom1 + 1), 0x05);
    EXPECT_EQ(pc::inp(kCom1 + 4), 0x09);
    EXPECT_EQ(pc::GetVector(0x0C), pc::DefaultVector(0x0C));
  }
}

// Never called; its address serves as a vector value that is neither a default nor one of the
// driver's.
void Sentinel() {}

TEST_F(UartDetect, WithoutATableEntryForTheBaseNoVectorIsTakenOrSet) {
  serial::SetPortResources(0, 0x02F8, 0, 0);  // no port number names 3F8h now
  serial::UartSaveArea area;
  area.OldVector = Sentinel;
  // Differs from the sentinel, so a save that copied the vector anyway would change OldVector.
  pc::SetVector(0x0C, serial::IsrEntry4);
  serial::SaveUart(kCom1, area);
  EXPECT_EQ(area.OldVector, Sentinel);
  // Differs from the entry now in the vector, so a restore that set it would be seen.
  area.OldVector = serial::IsrEntry2;
  serial::RestoreUart(kCom1, area);
  EXPECT_EQ(pc::GetVector(0x0C), serial::IsrEntry4);
  EXPECT_EQ(pc::GetVector(0x0B), pc::DefaultVector(0x0B));
}

TEST_F(UartDetect, AnOpenPortClosesWithTheFifoItFound) {
  pc::outp(kCom1 + 2, 0xC1);
  PortRecord* p = nullptr;
  serial::OpenPort(p, 0, 100, 100);
  ASSERT_EQ(CommStatus, 0);
  EXPECT_EQ(pc::inp(kCom1 + 2) & 0xC0, 0xC0);  // the open did not switch it off
  serial::ClosePort(p);
  EXPECT_EQ(pc::inp(kCom1 + 2) & 0xC0, 0xC0);
}

struct Com34Case {
  const char* name;
  uint8_t mode;
  uint8_t modelByte;
  // Empty when the BIOS has no configuration service. Otherwise a two-byte length comes first,
  // then the model at index 2 and the submodel at index 3.
  std::vector<uint8_t> sysConfig;
  uint16_t base;  // expected base of port number 2
  uint8_t irq;
};

void PrintTo(const Com34Case& c, std::ostream* os) { *os << c.name; }

class Com34 : public ::testing::TestWithParam<Com34Case> {};

TEST_P(Com34, PortTwoOpensWhereTheModeSays) {
  const Com34Case& c = GetParam();
  pc::MachineConfig cfg;
  cfg.modelByte = c.modelByte;
  cfg.sysConfigTable = c.sysConfig;
  pc::Machine m(cfg);
  m.MakeCurrent();
  serial::InitSerialDriver();
  serial::Com34AddressMode = c.mode;
  serial::SetPortResources(2, 0x4000, 7, 0x0F);  // overridden at open for modes 0 to 2
  PortRecord* p = nullptr;
  serial::OpenPort(p, 2, 100, 100);
  // Checked even where the open fails: the base and IRQ are put in the tables before the UART is
  // looked for.
  EXPECT_EQ(serial::PortBaseTable[2], c.base);
  EXPECT_EQ(serial::PortIrqTable[2], c.irq);
  if (c.base == 0x03E8) {
    ASSERT_EQ(CommStatus, 0);
    EXPECT_EQ(p->Base, 0x03E8);
    EXPECT_EQ(p->Irq, 4);
    EXPECT_EQ(p->Vector, 0x0C);
    serial::ClosePort(p);
  } else {
    EXPECT_EQ(CommStatus, serial::kNoUart);  // no UART at 3220h or 4000h
  }
}

const std::vector<uint8_t> kPs2Table = {8, 0, 0xFA, 0x00};        // model below FCh
const std::vector<uint8_t> kLateAtTable = {8, 0, 0xFC, 0x04};     // FCh, submodel above 3
const std::vector<uint8_t> kAtTable = {8, 0, 0xFC, 0x01};
// The model is the same as in kPs2Table, but bit 7 of the submodel sends the port back to 3E8h.
const std::vector<uint8_t> kSubmodelBit7 = {8, 0, 0xFA, 0x80};

// Mode 2 decides by the machine: a model byte of FEh gives 3E8h even with the PS/2 table present.
// Mode 0 gives 3220h and mode 1 gives 3E8h against what the machine reports, and mode 3 keeps the
// 4000h set by the test.
INSTANTIATE_TEST_SUITE_P(
    Modes, Com34,
    ::testing::Values(Com34Case{"Mode2ModelAboveFC", 2, 0xFE, kPs2Table, 0x03E8, 4},
                      Com34Case{"Mode2NoConfigurationService", 2, 0xFC, {}, 0x03E8, 4},
                      Com34Case{"Mode2At", 2, 0xFC, kAtTable, 0x03E8, 4},
                      Com34Case{"Mode2SubmodelBit7", 2, 0xFC, kSubmodelBit7, 0x03E8, 4},
                      Com34Case{"Mode2Ps2", 2, 0xFC, kPs2Table, 0x3220, 3},
                      Com34Case{"Mode2LateAt", 2, 0xF8, kLateAtTable, 0x3220, 3},
                      Com34Case{"Mode0", 0, 0xFE, {}, 0x3220, 3},
                      Com34Case{"Mode1", 1, 0xFC, kPs2Table, 0x03E8, 4},
                      Com34Case{"Mode3", 3, 0xFC, kPs2Table, 0x4000, 7}),
    vtest::CaseName());

}  // namespace
