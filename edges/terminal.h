// The sysop's terminal: the virtual PC's text screen drawn in the PC's
// colours with ncurses, and the sysop's keys read from it.
//
// Two layers. TerminalScreen draws a picture of the PC screen and reads the
// keys as BIOS keys, with no machine behind it: the door's own terminal edge
// uses it, and so does the sysop's client that shows a running door's
// console from elsewhere. OpenTerminal puts a machine behind it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace pc::host {

// One picture of the PC's 80x25 text screen and its cursor, as the sysop sees
// it: a cell's code page 437 byte and attribute, row by row.
struct ScreenImage {
  static constexpr int kRows = pc::kScreenRows, kColumns = pc::kScreenColumns, kCells = kRows * kColumns;
  std::array<uint8_t, kCells> chars{};
  std::array<uint8_t, kCells> attrs{};
  int cursorRow = 0, cursorColumn = 0;  // from 0
  bool cursorShown = false;
};

// The machine's screen in use, and its BIOS cursor (hidden by the cursor
// shape's "no cursor" bit).
ScreenImage ImageOf(const Machine& m);

// The terminal on standard input and output, driven by ncurses.
class TerminalScreen {
 public:
  virtual ~TerminalScreen() = default;
  // Draws what differs from the last picture drawn (everything after a
  // resize), and places the cursor.
  virtual void Draw(const ScreenImage& image) = 0;
  // Adds the keys typed since the last call, decoded into BIOS keys. False
  // once the terminal has hung up; no keys come after that.
  virtual bool ReadKeys(std::vector<BiosKey>& keys) = 0;
  virtual void Beep() = 0;
  // A line of reverse text under the PC screen, where the terminal has a
  // row to spare; empty for none.
  virtual void SetNote(const std::string& text) = 0;
  // A notice in reverse video over the terminal's last row (its first while
  // the cursor is there) for a few seconds, after the notices before it.
  virtual void ShowNotice(const std::string& text) = 0;
  // When the picture drawn changes by itself, in host monotonic time: the
  // small terminal's notice goes after a few seconds, at the first Draw
  // from then on. UINT64_MAX when nothing is due.
  virtual uint64_t RedrawDueNs() const = 0;
  // The descriptor whose input means keys (or a hang-up): standard input.
  virtual int InputFd() const = 0;
};

// Keys read from a terminal or a console that the BIOS keyboard buffer had
// no room for yet: a paste goes in as the door takes keys, as fast typing
// would, and beyond a few thousand keys it is cut, as the BIOS would.
class TypedAhead {
 public:
  void Add(const std::vector<BiosKey>& keys);
  void Deliver(Machine& m);  // as many as the buffer takes now

 private:
  static constexpr size_t kTypedAheadKeys = 4096;
  std::deque<BiosKey> keys_;
};

// True when standard input and standard output are both terminals.
bool StdioIsTerminal();

// False when the terminal that TERM names cannot place the cursor (dumb, a
// printing terminal): the screen, drawn cell by cell at its place, would
// come out as one long line there. Asks the terminal's description only and
// writes nothing. An unknown TERM passes; taking the terminal over fails.
bool TerminalCanPlaceCursor();

// Takes over the terminal on standard input and output. Returns null, with
// the reason in error, when the terminal cannot be driven (an unknown TERM,
// or one that cannot place the cursor). While it is held, a fatal signal
// still gives the terminal back before the program dies. Destroying it
// gives the terminal back.
std::unique_ptr<TerminalScreen> OpenTerminalScreen(std::string& error);

// The same, as the machine's edge: its screen drawn, the keys pushed into
// its BIOS keyboard buffer, and a hang-up ending the door as Alt-X does.
std::unique_ptr<HostTerminal> OpenTerminal(std::string& error);

// Gives the terminal back to the shell (endwin), if one is held. Safe to call
// at any time and more than once.
void RestoreTerminal();

// A warning for the sysop. While the door's terminal is held its screen
// would cover a line on standard error at once, so the warning shows on
// that screen for a few seconds instead; otherwise it goes to standard
// error ("vistorg: TEXT"). Warnings given before the terminal is taken
// over show on it as well, once it is.
void WarnSysop(const std::string& text);
// After the terminal is given back: every warning the screen showed, again
// on standard error, where the sysop can read it. Nothing when no screen
// showed any.
void RepeatWarnings();

// What the sysop sees when the terminal is smaller than the PC screen.
std::string SmallTerminalMessage(int columns, int rows);

}  // namespace pc::host
