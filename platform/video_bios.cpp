// The video BIOS (INT 10h) as the door asks it: the mode, the cursor's shape
// and place on page 0, and the three adapter queries by which a program
// tells an MDA, CGA, EGA, MCGA and VGA apart. Also the text memory, the
// speaker and the video part of power-on.
//
// Each adapter answers only what its BIOS knows; a function the adapter's
// BIOS lacks leaves the registers as they were, which is how a program sees
// that the function is missing:
//   MDA, CGA  none of 12h/10h, 12h/32h, 1Ch
//   EGA       12h/10h (EGA information)
//   MCGA      12h/32h (video addressing)
//   VGA       all three
#include "platform/machine.h"
#include "platform/machine_inside.h"

namespace pc {

namespace {

// INT 10h functions (AH)
constexpr uint8_t kSetCursorShape = 0x01;  // CH start line, CL end line
constexpr uint8_t kSetCursorPos = 0x02;    // BH page, DH row, DL column (from 0)
constexpr uint8_t kGetCursorPos = 0x03;    // BH page -> DH, DL, CX shape
constexpr uint8_t kGetVideoMode = 0x0F;    // -> AL mode, AH columns, BH page
constexpr uint8_t kAlternateSelect = 0x12; // BL selects the subfunction
constexpr uint8_t kVideoState = 0x1C;      // AL 0: state buffer size

// Subfunctions of 12h (BL)
constexpr uint8_t kEgaInformation = 0x10;   // -> BH mono, BL memory, CX switches
constexpr uint8_t kVideoAddressing = 0x32;  // -> AL 12h when supported

constexpr uint8_t kMonoMode = 7;
constexpr uint8_t kColumns = kScreenColumns;

bool HasEgaInformation(Adapter a) { return a == Adapter::EGA || a == Adapter::VGA; }
bool HasVideoAddressing(Adapter a) { return a == Adapter::MCGA || a == Adapter::VGA; }
bool HasVideoState(Adapter a) { return a == Adapter::VGA; }

}  // namespace

void MapCgaStatusPort(Machine& m);  // cga_status.cpp

uint8_t* TextMemory(uint16_t segment) {
  Machine& m = Current();
  return segment == 0xB000 ? StateOf(m).monoMemory.data() : StateOf(m).colourMemory.data();
}

uint8_t VideoMode() { return CurrentState().video.mode; }

void VideoBios(VideoRegs& r) {
  Machine& m = Current();
  VideoState& v = StateOf(m).video;
  const Adapter adapter = StateOf(m).config.adapter;
  switch (r.ah) {
    case kSetCursorShape:
      v.cursorStart = uint8_t(r.cx >> 8);
      v.cursorEnd = uint8_t(r.cx & 0xFF);
      break;
    case kSetCursorPos:
      if (r.bh == 0) {  // only page 0 is shown
        v.cursorRow = uint8_t(r.dx >> 8);
        v.cursorColumn = uint8_t(r.dx & 0xFF);
      }
      break;
    case kGetCursorPos:
      r.dx = uint16_t(v.cursorRow << 8 | v.cursorColumn);
      r.cx = uint16_t(v.cursorStart << 8 | v.cursorEnd);
      break;
    case kGetVideoMode:
      r.al = v.mode;
      r.ah = kColumns;
      r.bh = 0;
      break;
    case kAlternateSelect:
      if (r.bl == kEgaInformation && HasEgaInformation(adapter)) {
        r.bh = v.mode == kMonoMode ? 1 : 0;  // the monitor the card drives
        r.bl = 3;                            // 256 KB of display memory
        r.cx = 0x0009;                       // no feature bits, switches 1001b
      } else if (r.bl == kVideoAddressing && HasVideoAddressing(adapter)) {
        r.al = kAlternateSelect;
      }
      break;
    case kVideoState:
      if (r.al == 0 && HasVideoState(adapter)) {
        r.al = kVideoState;
        r.bl = 0x0C;  // buffer size in 64-byte blocks for all states
        r.bh = 0;
      }
      break;
    default:
      break;
  }
  m.NoteProgress();
}

void Beep() {
  MachineState& m = CurrentState();
  if (m.probe) m.probe->Beeped();
  if (m.terminal) m.terminal->Beep();
}

void StartVideo(Machine& m) {
  MachineState& s = StateOf(m);
  s.video.cursorRow = 0;
  s.video.cursorColumn = 0;
  s.video.cursorStart = 6;
  s.video.cursorEnd = 7;
  // The console comes up on the whole screen, writing in the colour of the
  // cell under the cursor, without blink.
  const uint8_t* cells = s.video.mode == kMonoMode ? s.monoMemory.data() : s.colourMemory.data();
  s.console = ConsoleState{};
  s.console.attr = uint8_t(cells[(s.video.cursorRow * kColumns + s.video.cursorColumn) * 2 + 1] & 0x7F);
  if (s.config.adapter != Adapter::MDA) MapCgaStatusPort(m);
}

}  // namespace pc
