// The sysop's keys: what ncurses reads from the terminal (a function-key code
// or a typed character) turned into the BIOS keys a DOS program reads, as an
// (ASCII, scan code) pair. An extended key has ASCII 0 and is told apart by
// its scan code alone.
//
// Kept free of ncurses so that the table can be tested without a terminal:
// key codes are ncurses' KEY_* numbers, characters are Unicode code points.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bios_keys.h"
#include "platform/pc.h"

namespace pc::host {

// The function keys held with Shift, Ctrl or Alt, in the one place that
// numbers them: the modifier parameter of xterm's sequences (CSI 1;m P,
// CSI n;m ~), the key codes ncurses gives them, and the PC's scan codes.
// Ctrl and Shift together has no PC key, so ncurses' F37-F48 are left out.
struct ModifiedFunctionKeys {
  int xtermModifier;
  int ncursesOffset;  // Fn with the modifier is ncurses' KEY_F(n + ncursesOffset)
  uint8_t scanF1;     // F1-F10 with the modifier: scanF1 onwards
  uint8_t scanF11;    // F11 and F12 with the modifier
};
inline constexpr ModifiedFunctionKeys kShiftFunctionKeys{2, 12, scan::kShiftF1, 0x87};
inline constexpr ModifiedFunctionKeys kCtrlFunctionKeys{5, 24, scan::kCtrlF1, 0x89};
inline constexpr ModifiedFunctionKeys kAltFunctionKeys{3, 48, scan::kAltF1, 0x8B};
inline constexpr ModifiedFunctionKeys kModifiedFunctionKeys[] = {
    kShiftFunctionKeys, kCtrlFunctionKeys, kAltFunctionKeys};

// The PC keyboard's scan code for the key that types this ASCII character
// (shifted or not), 0 for characters that have no key of their own.
uint8_t ScanCodeOf(uint8_t ascii);

// The code page 437 byte that shows this Unicode character, or -1. Only the
// printable range counts: ASCII 20h-7Eh and the bytes 80h-FFh.
int Cp437FromUnicode(uint32_t codePoint);

// One key as the keyboard gives it without Alt: an ncurses key code
// (isKeyCode) or a typed character. nullopt for keys a PC does not have.
std::optional<BiosKey> BiosKeyOf(bool isKeyCode, uint32_t code);

// The same key held with Alt (the terminal sent ESC before it).
std::optional<BiosKey> AltKeyOf(bool isKeyCode, uint32_t code);

// Turns the stream of what ncurses read into BIOS keys. ncurses already
// waits the short escape delay after an ESC, so an ESC followed at once by a
// character is Alt with that character, and an ESC with nothing after it is
// the Esc key. Sequences that ncurses did not know (ESC [ ... or ESC O ...)
// are swallowed whole rather than typed as letters.
class KeyDecoder {
 public:
  void Feed(bool isKeyCode, uint32_t code, std::vector<BiosKey>& out);
  // Nothing more is waiting: an ESC still open was the Esc key itself.
  void EndOfInput(std::vector<BiosKey>& out);

 private:
  enum class State : uint8_t { Normal, Esc, Sequence };
  State state_ = State::Normal;
  uint32_t introducer_ = 0;  // '[' or 'O' of the sequence being swallowed
  int sequenceLength_ = 0;   // bytes after the introducer
};

}  // namespace pc::host
