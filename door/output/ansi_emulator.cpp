// The local screen's reading of what the door sends the caller: a small ANSI
// emulator that obeys cursor moves, clears and colours on the local console
// and writes everything else. Its state lives in the door's state, so a
// sequence split over two texts works as if it came in one.
#include "door/output/ansi_emulator.h"

#include "door/session/door_state.h"
#include "platform/pc.h"

namespace door {

namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kFf = 12;
// Characters of parameter text kept (digits and semicolons, not numbers):
// what comes beyond the tenth is dropped.
constexpr size_t kMaxParamChars = 10;

using pc::kScreenColumns;
using pc::kScreenRows;

// ANSI colour numbers 0-7 (black, red, green, yellow, blue, magenta, cyan,
// white) in the PC's bit order.
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The next parameter: the whole text when it is one number, otherwise the
// digits before the first other character, which is removed with them.
int64_t NextParam() {
  std::string& p = door.ansiParams;
  size_t digits = 0;
  while (digits < p.size() && IsDigit(uint8_t(p[digits]))) ++digits;
  int64_t value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 10 + (p[i] - '0');
  if (digits == p.size())
    p.clear();
  else
    p.erase(0, digits + 1);
  return value;
}

int Count(int64_t value) {
  int n = int(value & 0xFF);
  return n == 0 ? 1 : n;
}

void CursorPosition() {
  int row = Count(NextParam());
  int column = Count(NextParam());
  if (row > kScreenRows) row = kScreenRows;
  if (column > kScreenColumns) column = kScreenColumns;
  pc::GotoXY(column, row);
}

void Erase() {
  while (!door.ansiParams.empty())
    if (NextParam() == 2) pc::ClearWindow();
}

void Colour(uint8_t value) {
  uint8_t a = pc::TextAttr();
  if (value == 0) {
    a = 0x07;
  } else if (value == 1) {
    a |= 0x08;
  } else if (value == 5) {
    a |= 0x80;
  } else if (value == 7) {
    a &= 0xF7;
    a = uint8_t((a & 0x80) | (a & 0x07) << 4 | (a >> 4 & 0x07));
  } else if (value >= 30 && value <= 37) {
    a = uint8_t((a & 0xF8) | kAnsiToPc[value - 30]);
  } else if (value >= 40 && value <= 47) {
    a = uint8_t((a & 0x8F) | kAnsiToPc[value - 40] << 4);
  }
  pc::SetTextAttr(a);
}

void Colours() {
  if (door.config.localMono) return;
  while (!door.ansiParams.empty()) Colour(uint8_t(NextParam() & 0xFF));
}

// Runs the action of a final character; false when c is no final.
bool Final(uint8_t c) {
  switch (c) {
    case 'H':
    case 'f':
      CursorPosition();
      return true;
    case 'A': {
      int row = pc::WhereY() - Count(NextParam());
      pc::GotoXY(pc::WhereX(), row < 1 ? 1 : row);
      return true;
    }
    case 'B': {
      int row = pc::WhereY() + Count(NextParam());
      pc::GotoXY(pc::WhereX(), row > kScreenRows ? kScreenRows : row);
      return true;
    }
    case 'C': {
      int column = pc::WhereX() + Count(NextParam());
      pc::GotoXY(column > kScreenColumns ? kScreenColumns : column, pc::WhereY());
      return true;
    }
    case 'D': {
      int column = pc::WhereX() - Count(NextParam());
      pc::GotoXY(column < 1 ? 1 : column, pc::WhereY());
      return true;
    }
    case 'J':
      Erase();
      return true;
    case 'K':
      pc::ClearToEol();
      return true;
    case 'm':
      Colours();
      return true;
    case 's':
      door.savedColumn = uint8_t(pc::WhereX());
      door.savedRow = uint8_t(pc::WhereY());
      return true;
    case 'u':
      pc::GotoXY(door.savedColumn, door.savedRow);
      return true;
    default:
      return false;
  }
}

}  // namespace

void AnsiFeed(uint8_t c) {
  switch (door.ansiState) {
    case AnsiState::Plain:
      if (c == kEsc)
        door.ansiState = AnsiState::EscSeen;
      else if (c == kFf)
        pc::ClearWindow();
      else
        pc::ConsoleWrite(c);
      return;
    case AnsiState::EscSeen:
      if (c == '[') {
        door.ansiState = AnsiState::InSequence;
        door.ansiParams.clear();
      } else {
        door.ansiState = AnsiState::Plain;  // not a control sequence: c is dropped
      }
      return;
    case AnsiState::InSequence:
      if (IsDigit(c) || c == ';') {
        if (door.ansiParams.size() < kMaxParamChars) door.ansiParams.push_back(char(c));
        return;
      }
      Final(c);  // a final acts; anything else ends the sequence unwritten
      break;
    default:  // no state of ours: back to plain text, c dropped
      break;
  }
  door.ansiState = AnsiState::Plain;
  door.ansiParams.clear();
}

}  // namespace door
