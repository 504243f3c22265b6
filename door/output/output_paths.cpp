// Where every character goes: the caller's serial port, the capture file,
// and the local screen, either straight into text memory at the door's own
// output position or through the local ANSI emulator and the console.
#include "door/output/output_paths.h"

#include "door/output/ansi_emulator.h"
#include "door/output/local_screen.h"
#include "door/session/capture_file.h"
#include "door/session/door_state.h"
#include "door/session/text_helpers.h"
#include "platform/pc.h"
#include "serial/serial.h"

namespace door {

namespace {

constexpr uint8_t kBs = 8;
constexpr uint8_t kLf = 10;
constexpr uint8_t kCr = 13;
constexpr uint16_t kDrainTicks = 100;  // about 5.5 seconds
const std::string kEraseOne = "\b \b";

// The local window's first screen row: the status bar takes rows 1 and 2.
uint8_t RowOffset() { return door.drop.statusBarOn ? 2 : 0; }

}  // namespace

void SendRemote(const std::string& text) {
  if (!door.drop.localLogin) {
    for (char ch : text) {
      // A full ring waits for the whole ring to drain, not for one place.
      if (serial::OutputFree(door.portHandle) == 0) serial::WaitOutputDrained(door.portHandle, kDrainTicks);
      if (uint8_t(ch) == kBs) {
        // The caller's terminal only moves left on a BS: blank the cell too.
        serial::PutChar(door.portHandle, kBs);
        serial::PutChar(door.portHandle, ' ');
        serial::PutChar(door.portHandle, kBs);
      } else {
        serial::PutChar(door.portHandle, uint8_t(ch));
      }
    }
  }
  if (door.drop.captureOn) WriteCapture(text);
}

void EchoLocal(const std::string& text) {
  SendRemote(text);
  for (char c : text) {
    const uint8_t ch = uint8_t(c);
    if (ch == kLf) {
      // CR alone begins a new line locally.
    } else if (ch == kCr) {
      ++door.cursorRow;
      door.cursorColumn = 1;
    } else if (ch == kBs) {
      // There is no column left of the first: a BS there blanks it in place.
      if (door.cursorColumn > 1) --door.cursorColumn;
      FastWrite(" ", door.cursorRow, door.cursorColumn, pc::TextAttr());
    } else {
      FastWrite(std::string(1, c), door.cursorRow, door.cursorColumn, pc::TextAttr());
      ++door.cursorColumn;
    }
    // The cell writes do not move the console's cursor; these line ends do,
    // and on the window's last line they scroll it.
    if (door.cursorColumn >= 81) {
      door.cursorColumn = 1;
      ++door.cursorRow;
      pc::ConsoleLineEnd();
    }
    if (door.cursorRow > door.windowBottom) {
      --door.cursorRow;
      door.cursorColumn = 1;
      pc::ConsoleLineEnd();
    }
  }
}

void WriteAnsi(const std::string& text) {
  SendRemote(text);
  for (char ch : text) AnsiFeed(uint8_t(ch));
  door.cursorColumn = uint8_t(pc::WhereX());
  door.cursorRow = uint8_t(pc::WhereY() + RowOffset());
}

void WriteAnsiLine(const std::string& text) { WriteAnsi(Cut255(text + "\r\n")); }

void EraseBack(int count) {
  for (int i = 0; i < count; ++i) {
    pc::ConsoleWrite(kEraseOne);
    SendRemote(kEraseOne);
  }
  door.cursorColumn = uint8_t(pc::WhereX());
}

}  // namespace door
