// The 8259's ports and command words: the one list of their names, for the
// controllers' model (pic.cpp), the BIOS's handlers and the serial driver.
#pragma once

#include <cstdint>

namespace pc::i8259 {

// The AT's two controllers: a command port and a data (mask) port each.
constexpr uint16_t kMasterCommand = 0x20;
constexpr uint16_t kMasterData = 0x21;  // ICW2-4 during initialisation, then the mask (OCW1)
constexpr uint16_t kSlaveCommand = 0xA0;
constexpr uint16_t kSlaveData = 0xA1;

// Command port writes.
constexpr uint8_t kIcw1 = 0x10;          // bit 4: ICW1, starts the initialisation sequence
constexpr uint8_t kIcw1NeedIcw4 = 0x01;  // IC4: an ICW4 follows
constexpr uint8_t kIcw1Single = 0x02;    // SNGL: no cascade, so no ICW3
constexpr uint8_t kIcw1Level = 0x08;     // LTIM: level-triggered inputs
constexpr uint8_t kOcw3 = 0x08;          // bit 3 (bit 4 clear): OCW3, otherwise OCW2
constexpr uint8_t kOcw3ReadRegister = 0x02;  // RR: bit 0 chooses the register read back
constexpr uint8_t kOcw3ReadIsr = 0x01;       // RIS: ISR rather than IRR
constexpr uint8_t kOcw2Command = 0xE0;       // R, SL, EOI
constexpr uint8_t kOcw2NonSpecificEoi = 0x20;  // end of the interrupt in service of highest priority
constexpr uint8_t kOcw2SpecificEoi = 0x60;     // level in bits 0-2
constexpr uint8_t kOcw2RotateNonSpecific = 0xA0;
constexpr uint8_t kOcw2RotateSpecific = 0xE0;
constexpr uint8_t kIcw4AutoEoi = 0x02;

constexpr int kCascadeIrq = 2;  // the master input the slave drives
constexpr uint8_t kCascadeBit = 1 << kCascadeIrq;

}  // namespace pc::i8259
