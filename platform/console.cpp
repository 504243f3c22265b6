// The local console: a CRT-style text window on the 80x25 screen, with the
// hardware cursor (BIOS page 0) as its cursor and a current attribute used by
// every write and clear. Positions given to and returned by the console are
// relative to the window; the window itself is kept in screen coordinates.
//
// Every operation starts where the hardware cursor stands and leaves it where
// it ends, so a program that places the cursor through the video BIOS also
// decides where the console writes next.

#include <cstring>

#include "platform/machine.h"
#include "platform/machine_inside.h"

namespace pc {

namespace {

constexpr int kColumns = kScreenColumns;
constexpr int kRows = kScreenRows;

constexpr uint8_t kBel = 7;
constexpr uint8_t kBs = 8;
constexpr uint8_t kLf = 10;
constexpr uint8_t kCr = 13;

constexpr uint8_t kAttrForeground = 0x0F;
constexpr uint8_t kAttrIntensity = 0x08;
constexpr uint8_t kAttrBackground = 0x70;
constexpr uint8_t kAttrBlink = 0x80;

// The cursor in screen coordinates from 1.
struct Cursor {
  int column;
  int row;
};

uint8_t* Cells(MachineState& m) { return m.video.mode == 7 ? m.monoMemory.data() : m.colourMemory.data(); }

Cursor HardwareCursor(MachineState& m) { return {m.video.cursorColumn + 1, m.video.cursorRow + 1}; }

void SetHardwareCursor(MachineState& m, Cursor c) {
  m.video.cursorColumn = uint8_t(c.column - 1);
  m.video.cursorRow = uint8_t(c.row - 1);
}

void PutCell(MachineState& m, int column, int row, uint8_t ch, uint8_t attr) {
  if (column < 1 || column > kColumns || row < 1 || row > kRows) return;
  uint8_t* cell = Cells(m) + (row - 1) * kColumns * 2 + (column - 1) * 2;
  cell[0] = ch;
  cell[1] = attr;
}

// Moves the window's lines up by one and blanks its last line.
void ScrollUp(MachineState& m) {
  const ConsoleState& w = m.console;
  uint8_t* cells = Cells(m);
  const size_t rowBytes = size_t(w.right - w.left + 1) * 2;
  for (int row = w.top; row < w.bottom; ++row) {
    uint8_t* to = cells + (row - 1) * kColumns * 2 + (w.left - 1) * 2;
    std::memcpy(to, to + kColumns * 2, rowBytes);
  }
  for (int col = w.left; col <= w.right; ++col) PutCell(m, col, w.bottom, ' ', w.attr);
}

void LineFeed(MachineState& m, Cursor& c) {
  ++c.row;
  if (c.row > m.console.bottom) {
    ScrollUp(m);
    c.row = m.console.bottom;
  }
}

void WriteOne(MachineState& m, Cursor& c, uint8_t ch) {
  const ConsoleState& w = m.console;
  if (m.probe) m.probe->ConsoleByte(ch);
  switch (ch) {
    case kBel:
      Beep();
      break;
    case kBs:
      if (c.column > w.left) --c.column;
      break;
    case kCr:
      c.column = w.left;
      break;
    case kLf:
      LineFeed(m, c);
      break;
    default:
      PutCell(m, c.column, c.row, ch, w.attr);
      if (++c.column > w.right) {
        c.column = w.left;
        LineFeed(m, c);
      }
      break;
  }
}

}  // namespace

void ConsoleWindow(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > kColumns || bottom > kRows || left > right || top > bottom) return;
  MachineState& m = CurrentState();
  m.console.left = left;
  m.console.top = top;
  m.console.right = right;
  m.console.bottom = bottom;
  SetHardwareCursor(m, {left, top});
}

int WindowLeft() { return CurrentState().console.left; }
int WindowTop() { return CurrentState().console.top; }
int WindowRight() { return CurrentState().console.right; }
int WindowBottom() { return CurrentState().console.bottom; }

void ClearWindow() {
  Machine& m = Current();
  MachineState& s = StateOf(m);
  const ConsoleState& w = s.console;
  for (int row = w.top; row <= w.bottom; ++row)
    for (int col = w.left; col <= w.right; ++col) PutCell(s, col, row, ' ', w.attr);
  SetHardwareCursor(s, {w.left, w.top});
  m.NoteProgress();
}

void ClearToEol() {
  Machine& m = Current();
  MachineState& s = StateOf(m);
  Cursor c = HardwareCursor(s);
  for (int col = c.column; col <= s.console.right; ++col) PutCell(s, col, c.row, ' ', s.console.attr);
  m.NoteProgress();
}

void GotoXY(int column, int row) {
  MachineState& m = CurrentState();
  const ConsoleState& w = m.console;
  if (column < 1 || row < 1 || column > w.right - w.left + 1 || row > w.bottom - w.top + 1) return;
  SetHardwareCursor(m, {w.left + column - 1, w.top + row - 1});
}

int WhereX() {
  MachineState& m = CurrentState();
  return HardwareCursor(m).column - m.console.left + 1;
}

int WhereY() {
  MachineState& m = CurrentState();
  return HardwareCursor(m).row - m.console.top + 1;
}

void ConsoleWrite(uint8_t ch) {
  Machine& m = Current();
  MachineState& s = StateOf(m);
  Cursor c = HardwareCursor(s);
  WriteOne(s, c, ch);
  SetHardwareCursor(s, c);
  m.NoteProgress();
}

void ConsoleWrite(const std::string& text) {
  Machine& m = Current();
  MachineState& s = StateOf(m);
  Cursor c = HardwareCursor(s);
  for (char ch : text) WriteOne(s, c, uint8_t(ch));
  SetHardwareCursor(s, c);
  m.NoteProgress();
}

void ConsoleLineEnd() { ConsoleWrite(std::string("\r\n")); }

void ReportFailure(const std::string& text) {
  MachineState& m = CurrentState();
  if (m.terminal || !m.errorOutput) return;  // the sysop's terminal shows it
  std::string line;
  for (char ch : text) {
    if (ch == char(kCr)) continue;
    line += ch == char(kLf) ? "\n" : Cp437ToUtf8(uint8_t(ch));
  }
  m.errorOutput(line + "\n");
}

void ReportEvent(const std::string& event) { Current().TellHost(event); }

void ReportHint(const std::string& hint) {
  MachineState& m = CurrentState();
  if (m.hintOutput && !hint.empty()) m.hintOutput(hint);
}

// A colour above 15 keeps its blink bit, as CRT units do.
void TextColor(uint8_t colour) {
  uint8_t& a = CurrentState().console.attr;
  a = uint8_t((a & kAttrBackground) | (colour & (kAttrForeground | kAttrBlink)));
}

void TextBackground(uint8_t colour) {
  uint8_t& a = CurrentState().console.attr;
  a = uint8_t((a & (kAttrForeground | kAttrBlink)) | ((colour & 7) << 4));
}

void LowVideo() { CurrentState().console.attr &= uint8_t(~kAttrIntensity); }
void HighVideo() { CurrentState().console.attr |= kAttrIntensity; }
uint8_t TextAttr() { return CurrentState().console.attr; }
void SetTextAttr(uint8_t attr) { CurrentState().console.attr = attr; }

}  // namespace pc
