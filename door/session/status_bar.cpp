// The sysop's two-line status bar, written straight into text memory above
// the local output window; the caller never sees it.
#include "door/session/status_bar.h"

#include <cmath>
#include <cstdio>

#include "door/output/local_screen.h"
#include "door/session/door_state.h"
#include "door/session/session_clock.h"
#include "door/session/text_helpers.h"
#include "platform/pc.h"

namespace door {

namespace {

constexpr int kBarWidth = pc::kScreenColumns;

void Cells(int column, int row, const std::string& text) {
  PutCells(column, row, text, door.config.barForeground, door.config.barBackground);
}

// An amount as a whole number, rounded to the nearest (halves away from zero).
std::string Amount(double value) {
  // A NaN fails the comparison below and would reach snprintf, which prints it as letters.
  if (std::isnan(value)) return "0";
  // llround needs a result that fits 64 bits, so larger amounts go through snprintf; the largest
  // double has 309 digits, which buf holds.
  if (std::fabs(value) < 9.0e18) return std::to_string(std::llround(value));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", value);
  return buf;
}

void NameFields() {
  const DropFileRecord& d = door.drop;
  // While wantsChat is set the name gets its own colour plus 128, so 14 goes out as 142; the
  // second row keeps the bar's colour.
  uint8_t fg = d.wantsChat ? uint8_t(door.config.wantsChatForeground + 128) : door.config.barForeground;
  PutCells(1, 1, PadRight(d.callerName, 28), fg, door.config.barBackground);
  Cells(1, 2, PadRight(d.callerInfo, 28));
}

// Whole minutes, cut toward zero: 119 seconds left shows 1. The padding wipes digits left by a
// longer value.
void TimeField() { Cells(43, 1, "Left: " + PadRight(IntToText(TimeLeft() / 60), 11)); }

// A capital means on. The first letter follows door.emulation, which Alt-A switches during the
// run, not the drop file's termType.
void FlagsField() {
  const DropFileRecord& d = door.drop;
  std::string letters;
  letters += door.emulation == "ANS" ? 'A' : 'a';
  letters += d.flagS ? 'S' : 's';
  letters += d.flagC ? 'C' : 'c';
  letters += d.captureOn ? 'Q' : 'q';
  letters += d.flagF ? 'F' : 'f';
  Cells(61, 1, "Flags:[" + letters + "-]");
}

void SecurityField() { Cells(30, 1, "SecLvl:[" + PadRight(IntToText(door.drop.securityLevel), 3) + "]"); }

// An amount of 1234.5 with a count of 7 shows as "UL:1235(7)".
void UploadField() {
  const DropFileRecord& d = door.drop;
  Cells(43, 2, "UL:" + PadRight(Amount(d.ulAmount) + "(" + IntToText(d.ulCount) + ")", 16));
}

void DownloadField() {
  const DropFileRecord& d = door.drop;
  Cells(62, 2, "DL:" + PadRight(Amount(d.dlAmount) + "(" + IntToText(d.dlCount) + ")", 16));
}

void ConferenceField() { Cells(30, 2, "CnfAxs:[" + PadRight(UpperCase(door.drop.confAccess), 3) + "]"); }

// Counts in thousands, not 1024s: 655360 bytes free shows as "655kb", which fills columns 76 to
// 80.
void MemoryField() { Cells(76, 1, PadLeft(IntToText(int32_t(pc::MemAvail() / 1000)) + "kb", 5)); }

void Blank(uint8_t foreground, uint8_t background) {
  const std::string spaces(kBarWidth, ' ');
  PutCells(1, 1, spaces, foreground, background);
  PutCells(1, 2, spaces, foreground, background);
}

}  // namespace

// kWhole writes just the fields and leaves the gaps between them as they were, so a bar that is
// newly shown needs kBlank first.
void DrawStatusBar(BarMode mode) {
  switch (mode) {
    case BarMode::kWhole:
      NameFields();
      TimeField();
      FlagsField();
      SecurityField();
      UploadField();
      DownloadField();
      ConferenceField();
      MemoryField();
      break;
    case BarMode::kNames: NameFields(); break;
    case BarMode::kTimeAndMemory:
      if (!door.drop.callerName.empty()) TimeField();
      MemoryField();
      break;
    case BarMode::kBlank: Blank(door.config.barForeground, door.config.barBackground); break;
    case BarMode::kFlags: FlagsField(); break;
    case BarMode::kRemove: Blank(0, 0); break;
    default: break;
  }
}

// The cursor position is relative to the window, so the same x and y land two rows lower once the
// top moves from 1 to 3. ToggleStatusBar makes up for this with its own GotoXY to y - 2.
void SetOutputWindow() {
  int x = pc::WhereX();
  int y = pc::WhereY();
  pc::ConsoleWindow(1, door.drop.statusBarOn ? 3 : 1, pc::kScreenColumns, door.windowBottom);
  pc::GotoXY(x, y);
}

}  // namespace door
