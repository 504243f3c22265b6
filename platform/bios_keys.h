// Scan codes of the PC keyboard (set 1) as the BIOS reports them with an
// extended key (ASCII 0). The host terminal produces them; the door's key
// input acts on them.
#pragma once

#include <cstdint>

namespace pc::scan {

constexpr uint8_t kEsc = 0x01;
constexpr uint8_t kBackspace = 0x0E;
constexpr uint8_t kTab = 0x0F;
constexpr uint8_t kEnter = 0x1C;
constexpr uint8_t kAltQ = 0x10;
constexpr uint8_t kAltA = 0x1E;
constexpr uint8_t kAltS = 0x1F;
constexpr uint8_t kAltF = 0x21;
constexpr uint8_t kAltH = 0x23;
constexpr uint8_t kAltX = 0x2D;
constexpr uint8_t kAltC = 0x2E;
constexpr uint8_t kF1 = 0x3B;       // F1-F10: 3Bh-44h
constexpr uint8_t kF10 = 0x44;
constexpr uint8_t kHome = 0x47;
constexpr uint8_t kUp = 0x48;
constexpr uint8_t kPgUp = 0x49;
constexpr uint8_t kLeft = 0x4B;
constexpr uint8_t kRight = 0x4D;
constexpr uint8_t kEnd = 0x4F;
constexpr uint8_t kDown = 0x50;
constexpr uint8_t kPgDn = 0x51;
constexpr uint8_t kInsert = 0x52;
constexpr uint8_t kDelete = 0x53;
constexpr uint8_t kShiftF1 = 0x54;  // Shift-F1-F10: 54h-5Dh
constexpr uint8_t kCtrlF1 = 0x5E;   // Ctrl-F1-F10: 5Eh-67h
constexpr uint8_t kCtrlF10 = 0x67;
constexpr uint8_t kAltF1 = 0x68;    // Alt-F1-F10: 68h-71h

}  // namespace pc::scan
