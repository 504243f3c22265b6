// Which address, IRQ and vector a port number means, how a UART is found and
// classified, how its FIFO is switched, and how the state it was found in is
// saved and put back.
#include <vector>

#include "serial/uart_driver.h"

namespace serial {

namespace {

constexpr uint16_t kStandardBases[kPortNumbers] = {0x03F8, 0x02F8, 0x03E8, 0x02E8,
                                                   0x4220, 0x4228, 0x5220, 0x5228};
constexpr uint8_t kStandardIrqs[kPortNumbers] = {4, 3, 4, 3, 3, 3, 3, 3};
constexpr uint8_t kStandardVectors[kPortNumbers] = {0x0C, 0x0B, 0x0C, 0x0B,
                                                    0x0B, 0x0B, 0x0B, 0x0B};

struct AddressSet {
  uint16_t base;
  uint8_t irq;
  uint8_t vector;
};
// COM3 and COM4 (port numbers 2 and 3): where machines with the alternate
// layout put them, and where the usual AT layout puts them.
constexpr AddressSet kAlternateCom34[2] = {{0x3220, 3, 0x0B}, {0x3228, 3, 0x0B}};
constexpr AddressSet kStandardCom34[2] = {{0x03E8, 4, 0x0C}, {0x02E8, 3, 0x0B}};

constexpr uint8_t kDefaultCom34Mode = 2;

}  // namespace

uint16_t PortBaseTable[kPortNumbers];
uint8_t PortIrqTable[kPortNumbers];
uint8_t PortVectorTable[kPortNumbers];
uint8_t Com34AddressMode = kDefaultCom34Mode;

namespace {
[[maybe_unused]] const bool kResourcesLoaded =
    pc::InProgramMemory(PortBaseTable, PortIrqTable, PortVectorTable, Com34AddressMode);
}  // namespace

void ResetPortResources() {
  for (int n = 0; n < kPortNumbers; ++n) {
    PortBaseTable[n] = kStandardBases[n];
    PortIrqTable[n] = kStandardIrqs[n];
    PortVectorTable[n] = kStandardVectors[n];
  }
  Com34AddressMode = kDefaultCom34Mode;
}

void SetPortResources(uint8_t portNumber, uint16_t base, uint8_t irq, uint8_t vector) {
  CommStatus = kCommOk;
  // The tables have eight entries; there are no IRQ lines above 15.
  if (portNumber >= kPortNumbers) return;
  if (base != 0) PortBaseTable[portNumber] = base;
  if (irq != 0 && irq <= 15) PortIrqTable[portNumber] = irq;
  if (vector != 0) PortVectorTable[portNumber] = vector;
}

bool AltCom34Machine() {
  if (pc::MachineModelByte() > 0xFC) return false;
  std::vector<uint8_t> table;
  // An empty table stands for the address coming back as 0:0.
  if (!pc::SystemConfiguration(table) || table.size() < 4) return false;
  uint8_t model = table[2];
  uint8_t submodel = table[3];
  if (submodel & 0x80) return false;
  return model < 0xFC || (model == 0xFC && submodel > 3);
}

void SelectCom34Resources(uint8_t portNumber) {
  if (portNumber != 2 && portNumber != 3) return;
  const AddressSet* set = nullptr;
  switch (Com34AddressMode) {
    case 0: set = kAlternateCom34; break;
    case 1: set = kStandardCom34; break;
    case 2: set = AltCom34Machine() ? kAlternateCom34 : kStandardCom34; break;
    default: return;
  }
  const AddressSet& s = set[portNumber - 2];
  PortBaseTable[portNumber] = s.base;
  PortIrqTable[portNumber] = s.irq;
  PortVectorTable[portNumber] = s.vector;
}

bool UartProbe(uint16_t base) {
  // Bits that no 8250-family part drives read as zero; an empty bus reads FFh.
  uint8_t ier = pc::inp(uint16_t(base + kIer));
  uint8_t iir = pc::inp(uint16_t(base + kIir));
  uint8_t mcr = pc::inp(uint16_t(base + kMcr));
  return (ier & 0xF0) == 0 && (iir & 0x30) == 0 && (mcr & 0xE0) == 0;
}

bool UartIerTest(uint16_t base) {
  uint8_t saved = pc::inp(uint16_t(base + kIer));
  pc::outp(uint16_t(base + kIer), 0);
  uint8_t readBack = pc::inp(uint16_t(base + kIer));
  pc::outp(uint16_t(base + kIer), saved);
  return readBack == 0;
}

uint8_t DetectUartType(uint16_t base, bool probe) {
  if (probe && !(UartProbe(base) && UartIerTest(base))) return kNoUartType;
  // The first 8250 had no scratch register.
  uint8_t scratch = pc::inp(uint16_t(base + kScr));
  pc::outp(uint16_t(base + kScr), 0xF0);
  if (pc::inp(uint16_t(base + kScr)) != 0xF0) return kUart8250B;
  pc::outp(uint16_t(base + kScr), scratch);
  // Try the FIFO; leave it as it was found (on ends at the 14-byte trigger).
  uint8_t before = pc::inp(uint16_t(base + kIir));
  pc::outp(uint16_t(base + kFcr), kFcrEnable | kFcrTrigger14);
  uint8_t after = pc::inp(uint16_t(base + kIir));
  if ((before & kIirFifoMask) != kIirFifoMask) {
    pc::outp(uint16_t(base + kFcr), kFcrEnable);
    pc::outp(uint16_t(base + kFcr), 0x00);
  }
  switch (after & kIirFifoMask) {
    case 0x80: return kUart16550;
    case 0xC0: return kUart16550A;
    // 00: no FIFO. 01 is no answer of this family; without a FIFO the driver
    // can count on, the part is taken as a 16450.
    default: return kUart16450;
  }
}

void SetFifo(uint16_t base, bool enable, uint8_t trigger) {
  pc::outp(uint16_t(base + kFcr), kFcrEnable);
  if (!enable) {
    pc::outp(uint16_t(base + kFcr), 0x00);
    return;
  }
  uint8_t fcr = kFcrEnable;
  if (trigger >= 14) fcr = kFcrEnable | kFcrTrigger14;
  else if (trigger >= 8) fcr = kFcrEnable | kFcrTrigger8;
  else if (trigger >= 4) fcr = kFcrEnable | kFcrTrigger4;
  pc::outp(uint16_t(base + kFcr), fcr);
}

void PutBackVector(uint8_t vector, pc::InterruptHandler handler) {
  if (!handler) return;
  bool flag = pc::DisableInterrupts();
  pc::SetVector(vector, handler);
  pc::RestoreInterrupts(flag);
}

void SaveUart(uint16_t base, UartSaveArea& area) {
  area.Ier = pc::inp(uint16_t(base + kIer));
  area.Mcr = pc::inp(uint16_t(base + kMcr));
  area.Lcr = pc::inp(uint16_t(base + kLcr));
  bool flag = pc::DisableInterrupts();
  pc::outp(uint16_t(base + kLcr), uint8_t(area.Lcr | kLcrDlab));
  area.DivisorLow = pc::inp(uint16_t(base + kDll));
  area.DivisorHigh = pc::inp(uint16_t(base + kDlm));
  pc::outp(uint16_t(base + kLcr), area.Lcr);
  pc::RestoreInterrupts(flag);
  if (DetectUartType(base, false) == kUart16550A) area.FifoState = pc::inp(uint16_t(base + kIir));
  for (int n = 0; n < kPortNumbers; ++n) {
    if (PortBaseTable[n] == base) {
      area.OldVector = pc::GetVector(PortVectorTable[n]);
      break;
    }
  }
}

void RestoreUart(uint16_t base, const UartSaveArea& area) {
  pc::outp(uint16_t(base + kIer), area.Ier);
  pc::outp(uint16_t(base + kMcr), area.Mcr);
  bool flag = pc::DisableInterrupts();
  pc::outp(uint16_t(base + kLcr), uint8_t(area.Lcr | kLcrDlab));
  pc::outp(uint16_t(base + kDll), area.DivisorLow);
  pc::outp(uint16_t(base + kDlm), area.DivisorHigh);
  pc::outp(uint16_t(base + kLcr), area.Lcr);
  pc::RestoreInterrupts(flag);
  if (DetectUartType(base, false) == kUart16550A) {
    if ((area.FifoState & kIirFifoMask) == kIirFifoMask) SetFifo(base, true, 8);
    else SetFifo(base, false, 0);
  }
  for (int n = 0; n < kPortNumbers; ++n)
    if (PortBaseTable[n] == base) PutBackVector(PortVectorTable[n], area.OldVector);
}

void SaveUartState(PortRecord* port, UartSaveArea& area) { SaveUart(port->Base, area); }

void RestoreUartState(PortRecord* port, const UartSaveArea& area) {
  RestoreUart(port->Base, area);
  port->LsrShadow = pc::inp(uint16_t(port->Base + kLsr));
  port->MsrShadow = pc::inp(uint16_t(port->Base + kMsr));
  pc::inp(uint16_t(port->Base + kRbr));
  pc::inp(uint16_t(port->Base + kIir));
}

}  // namespace serial
