// Direct writes into text memory, the choice of text memory and of the
// retrace wait at start, and the hardware cursor's shape and place.
#include "door/output/local_screen.h"

#include "platform/pc.h"

namespace door {

uint16_t videoSegment = 0xB800;
bool snowCheck = false;
[[maybe_unused]] const bool kScreenLoaded = pc::InProgramMemory(videoSegment, snowCheck);

namespace {

constexpr uint16_t kColourSegment = 0xB800;
constexpr uint16_t kMonoSegment = 0xB000;
constexpr uint8_t kMonoMode = 7;
constexpr size_t kTextMemoryBytes = 0x8000;

using pc::kCgaDisplayOff;
using pc::kCgaStatusPort;
using pc::kCgaVRetrace;

uint8_t CurrentMode() {
  pc::VideoRegs r;
  r.ah = 0x0F;
  pc::VideoBios(r);
  return r.al;
}

// A CGA shows snow when memory is written while the beam reads it: wait for
// the start of a horizontal retrace, or write at once in a vertical one.
void WaitForRetrace() {
  for (;;) {
    uint8_t s = pc::inp(kCgaStatusPort);
    if (s & kCgaVRetrace) return;
    if (!(s & kCgaDisplayOff)) break;  // a retrace already under way is let pass
  }
  while (!(pc::inp(kCgaStatusPort) & kCgaDisplayOff)) {
  }
}

// Cells from (row, column) onward in memory order: past column 80 the text
// goes on at the next row. Nothing is written outside the memory itself.
void WriteCells(uint16_t segment, const std::string& text, int row, int column, uint8_t attr, bool wait) {
  uint8_t* memory = pc::TextMemory(segment);
  long offset = long(row - 1) * pc::kScreenRowBytes + long(column - 1) * 2;
  for (char ch : text) {
    if (wait) WaitForRetrace();
    if (offset >= 0 && size_t(offset) + 1 < kTextMemoryBytes) {
      memory[offset] = uint8_t(ch);
      memory[offset + 1] = attr;
    }
    offset += 2;
  }
}

void SetCursorShape(uint8_t start, uint8_t end) {
  pc::VideoRegs r;
  r.ah = 0x01;
  r.cx = uint16_t(start << 8 | end);
  pc::VideoBios(r);
}

}  // namespace

void VideoInit() {
  videoSegment = CurrentMode() == kMonoMode ? kMonoSegment : kColourSegment;
  snowCheck = DetectAdapter() == kCga;
}

uint8_t DetectAdapter() {
  const uint8_t mode = CurrentMode();

  pc::VideoRegs state;
  state.ah = 0x1C;
  state.al = 0x00;
  state.cx = 0xFFFF;
  pc::VideoBios(state);
  if (state.al == 0x1C) return kVga;

  pc::VideoRegs addressing;
  addressing.ah = 0x12;
  addressing.bl = 0x32;
  pc::VideoBios(addressing);
  if (addressing.al == 0x12) return kMcga;

  pc::VideoRegs ega;
  ega.ah = 0x12;
  ega.bh = 0xFF;
  ega.bl = 0x10;
  ega.cx = 0xFFFF;
  pc::VideoBios(ega);
  if (ega.cx != 0xFFFF && ((ega.bh == 0 && mode != kMonoMode) || (ega.bh == 1 && mode == kMonoMode)))
    return kEga;

  return mode == kMonoMode ? kMda : kCga;
}

void FastWrite(const std::string& text, int row, int column, uint8_t attr) {
  WriteCells(videoSegment, text, row, column, attr, snowCheck);
}

void PutCells(int column, int row, const std::string& text, uint8_t foreground, uint8_t background) {
  WriteCells(kColourSegment, text, row, column, uint8_t(background * 16 + foreground), false);
}

void HideCursor() { SetCursorShape(0x20, 0); }
void ShowCursor() { SetCursorShape(6, 7); }

void PlaceCursor(int column, int row) {
  pc::VideoRegs r;
  r.ah = 0x02;
  r.bh = 0;
  r.dx = uint16_t(uint8_t(row - 1) << 8 | uint8_t(column - 1));
  pc::VideoBios(r);
}

}  // namespace door
