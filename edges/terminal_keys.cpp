// The sysop's keys as a PC keyboard and its BIOS would give them.
#include "edges/terminal_keys.h"

#define NCURSES_NOMACROS
#include <curses.h>

#include <array>

#include "platform/bios_keys.h"
#include "edges/cp437_utf8.h"
#include "platform/machine.h"

namespace pc::host {

namespace {

// Keys beyond what the door acts on, for a keyboard that gives them all.
constexpr uint8_t kScanAlt1 = 0x78;        // Alt-1..Alt-9, Alt-0: 78h-81h
constexpr uint8_t kScanAltMinus = 0x82;
constexpr uint8_t kScanAltEquals = 0x83;
constexpr uint8_t kScanF11 = 0x85;         // F11, F12 (with modifiers: the header's table)
constexpr uint8_t kScanShiftTab = 0x0F;
constexpr int kFunctionKeys = 12;          // F1-F12 on the keyboard

constexpr uint8_t kEsc = 0x1B;

// One row of keys of the US layout, unshifted and shifted, from a first scan code.
struct KeyRow {
  const char* plain;
  const char* shifted;
  uint8_t firstScan;
};
constexpr KeyRow kRows[] = {
    {"1234567890-=", "!@#$%^&*()_+", 0x02},
    {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
};

std::array<uint8_t, 128> BuildScanTable() {
  std::array<uint8_t, 128> t{};
  for (const KeyRow& row : kRows) {
    for (int i = 0; row.plain[i]; ++i) {
      t[uint8_t(row.plain[i])] = uint8_t(row.firstScan + i);
      t[uint8_t(row.shifted[i])] = uint8_t(row.firstScan + i);
    }
  }
  t[' '] = 0x39;
  return t;
}

BiosKey Extended(uint8_t scan) { return {0, scan}; }

// Fn (1-12) of a row whose F1-F10 and F11-F12 start at these scan codes.
BiosKey FunctionKey(int n, uint8_t scanF1, uint8_t scanF11) {
  return Extended(uint8_t(n <= 10 ? scanF1 + n - 1 : scanF11 + n - 11));
}

}  // namespace

uint8_t ScanCodeOf(uint8_t ascii) {
  static const std::array<uint8_t, 128> table = BuildScanTable();
  return ascii < 128 ? table[ascii] : 0;
}

int Cp437FromUnicode(uint32_t codePoint) {
  if (codePoint >= 0x20 && codePoint <= 0x7E) return int(codePoint);
  int b = Cp437OfCodePoint(codePoint);
  return b >= 0x80 ? b : -1;
}

std::optional<BiosKey> BiosKeyOf(bool isKeyCode, uint32_t code) {
  if (isKeyCode) {
    int k = int(code);
    if (k >= KEY_F(1) && k <= KEY_F(kFunctionKeys)) return FunctionKey(k - KEY_F0, scan::kF1, kScanF11);
    for (const ModifiedFunctionKeys& m : kModifiedFunctionKeys) {
      int n = k - KEY_F0 - m.ncursesOffset;
      if (n >= 1 && n <= kFunctionKeys) return FunctionKey(n, m.scanF1, m.scanF11);
    }
    switch (k) {
      case KEY_UP: return Extended(scan::kUp);
      case KEY_DOWN: return Extended(scan::kDown);
      case KEY_LEFT: return Extended(scan::kLeft);
      case KEY_RIGHT: return Extended(scan::kRight);
      case KEY_HOME: case KEY_A1: return Extended(scan::kHome);
      case KEY_END: case KEY_C1: return Extended(scan::kEnd);
      case KEY_PPAGE: case KEY_A3: return Extended(scan::kPgUp);
      case KEY_NPAGE: case KEY_C3: return Extended(scan::kPgDn);
      case KEY_IC: return Extended(scan::kInsert);
      case KEY_DC: return Extended(scan::kDelete);
      case KEY_BTAB: return Extended(kScanShiftTab);
      case KEY_BACKSPACE: return BiosKey{0x08, scan::kBackspace};
      case KEY_ENTER: return BiosKey{0x0D, scan::kEnter};
      default: return std::nullopt;
    }
  }
  switch (code) {
    case 0x0D: return BiosKey{0x0D, scan::kEnter};
    case 0x0A: return BiosKey{0x0A, 0x24};  // Ctrl-J
    case 0x08: case 0x7F: return BiosKey{0x08, scan::kBackspace};
    case 0x09: return BiosKey{0x09, scan::kTab};
    case kEsc: return BiosKey{kEsc, scan::kEsc};
    case 0x1C: return BiosKey{0x1C, 0x2B};  // Ctrl-backslash
    case 0x1D: return BiosKey{0x1D, 0x1B};  // Ctrl-]
    case 0x1E: return BiosKey{0x1E, 0x07};  // Ctrl-6
    case 0x1F: return BiosKey{0x1F, 0x0C};  // Ctrl-minus
    default: break;
  }
  if (code >= 1 && code <= 26)  // Ctrl-A..Ctrl-Z: the control code on the letter's key
    return BiosKey{uint8_t(code), ScanCodeOf(uint8_t('a' + code - 1))};
  if (code >= 0x20 && code <= 0x7E) return BiosKey{uint8_t(code), ScanCodeOf(uint8_t(code))};
  int b = Cp437FromUnicode(code);
  if (b >= 0x80) return BiosKey{uint8_t(b), 0};  // as typed with Alt and the keypad
  return std::nullopt;
}

std::optional<BiosKey> AltKeyOf(bool isKeyCode, uint32_t code) {
  if (isKeyCode) {
    int k = int(code);
    if (k >= KEY_F(1) && k <= KEY_F(kFunctionKeys))
      return BiosKeyOf(true, uint32_t(k + kAltFunctionKeys.ncursesOffset));
    return BiosKeyOf(true, code);  // Alt with another function key: the key itself
  }
  if (code >= 'A' && code <= 'Z') code = code - 'A' + 'a';
  if (code >= 'a' && code <= 'z') return Extended(ScanCodeOf(uint8_t(code)));
  if (code >= '1' && code <= '9') return Extended(uint8_t(kScanAlt1 + code - '1'));
  switch (code) {
    case '0': return Extended(uint8_t(kScanAlt1 + 9));
    case '-': return Extended(kScanAltMinus);
    case '=': return Extended(kScanAltEquals);
    case 0x08: case 0x7F: return Extended(scan::kBackspace);
    case 0x0D: return Extended(scan::kEnter);
    case '[': case ']': case ';': case '\'': case '`': case '\\': case ',': case '.': case '/':
      return Extended(ScanCodeOf(uint8_t(code)));  // as the enhanced keyboard gives them
    default: return std::nullopt;
  }
}

void KeyDecoder::Feed(bool isKeyCode, uint32_t code, std::vector<BiosKey>& out) {
  auto emit = [&](std::optional<BiosKey> k) {
    if (k) out.push_back(*k);
  };
  switch (state_) {
    case State::Normal:
      if (!isKeyCode && code == kEsc) {
        state_ = State::Esc;
        return;
      }
      emit(BiosKeyOf(isKeyCode, code));
      return;
    case State::Esc:
      if (!isKeyCode && code == kEsc) {  // two Esc presses in a row
        emit(BiosKeyOf(false, kEsc));
        return;
      }
      if (!isKeyCode && (code == '[' || code == 'O')) {
        state_ = State::Sequence;
        introducer_ = code;
        sequenceLength_ = 0;
        return;
      }
      state_ = State::Normal;
      emit(AltKeyOf(isKeyCode, code));
      return;
    case State::Sequence:
      // Parameters and intermediates go on; a final byte ends the sequence.
      if (!isKeyCode && code >= 0x20 && code <= 0x3F) {
        ++sequenceLength_;
        return;
      }
      state_ = State::Normal;
      if (!isKeyCode && code >= 0x40 && code <= 0x7E) return;  // unknown sequence: dropped
      Feed(isKeyCode, code, out);  // not a sequence after all: a key of its own
      return;
  }
}

void KeyDecoder::EndOfInput(std::vector<BiosKey>& out) {
  if (state_ == State::Esc) out.push_back({kEsc, scan::kEsc});
  // ESC and '[' or 'O' alone were Alt with that key (Alt-Shift-O types ESC O).
  if (state_ == State::Sequence && sequenceLength_ == 0)
    if (auto k = AltKeyOf(false, introducer_)) out.push_back(*k);
  state_ = State::Normal;
}

}  // namespace pc::host
