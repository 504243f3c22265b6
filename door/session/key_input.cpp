// The door's one key-input operation: one poll of the caller's line and the
// local keyboard, the sysop's keys carried out at once, then the carrier,
// the time left, the idle time and the status bar's clock.
#include "door/session/key_input.h"

#include "door/output/colour_writer.h"
#include "door/session/capture_file.h"
#include "door/session/door_startup.h"
#include "door/session/door_state.h"
#include "door/session/session_clock.h"
#include "door/session/status_bar.h"
#include "door/session/sysop_chat.h"
#include "door/session/text_helpers.h"
#include "platform/pc.h"
#include "platform/bios_keys.h"
#include "serial/serial.h"

namespace door {

namespace {

constexpr int16_t kTimeStepSeconds = 300;  // PgUp and PgDn give and take five minutes
constexpr int32_t kWarningSeconds = 120;   // the caller is warned once at two minutes left

// How long the rest of a caller's cursor sequence may take, per character.
// A caller who pressed ESC alone is not kept waiting longer than this.
constexpr int32_t kSequenceWaitSeconds = 2;

// What the sysop's last interruption of a wait was, for the host's end
// event when it ends the pause prompt.
const char* g_interruptedBy = "chat";

[[noreturn]] void CarrierLost() {
  door.drop.carrierDropped = 1;
  EndDoor("carrier");
}

// One more character of a sequence after a caller's ESC. The wait is short
// and still watches the carrier and the caller's time; false when nothing
// came in time.
bool ReadSequenceChar(uint8_t& ch) {
  const uint32_t start = SessionTicks();
  for (;;) {
    if (serial::CharReady(door.portHandle)) {
      serial::GetChar(door.portHandle, ch);
      return true;
    }
    if (!serial::CarrierDetected(door.portHandle)) CarrierLost();
    if (TimeLeft() <= 0) EndDoor("time");
    if (ElapsedSeconds(start) >= kSequenceWaitSeconds) return false;
  }
}

void ReadCursorSequence() {
  uint8_t first = 0, second = 0;
  if (!ReadSequenceChar(first) || !ReadSequenceChar(second)) return;
  if (first != '[') return;
  switch (second) {
    case 'A': door.cursorUp = true; break;
    case 'B': door.cursorDown = true; break;
    case 'D': door.cursorLeft = true; break;
    case 'C': door.cursorRight = true; break;
    case 'H': door.cursorHome = true; break;
    case 'K': door.cursorEnd = true; break;
    default: break;
  }
}

void RedrawFlags() {
  if (door.drop.statusBarOn) DrawStatusBar(BarMode::kFlags);
}

void ToggleStatusBar() {
  int x = pc::WhereX();
  int y = pc::WhereY();
  if (door.drop.statusBarOn) {
    door.drop.statusBarOn = 0;
    pc::ConsoleWindow(1, 1, pc::kScreenColumns, door.windowBottom);
    DrawStatusBar(BarMode::kRemove);
    pc::GotoXY(x, y + 2);
  } else {
    door.drop.statusBarOn = 1;
    SetOutputWindow();
    DrawStatusBar(BarMode::kBlank);
    DrawStatusBar(BarMode::kWhole);
    pc::GotoXY(x, y - 2);
  }
}

void SysopKey(uint8_t scan) {
  // Alt-H and Alt-X end the door here and now; EndDoor does not return.
  if (scan == pc::scan::kAltH) EndDoor("alt-h");
  if (scan == pc::scan::kAltX) {
    door.endingBySysop = true;
    EndDoor("alt-x");
  }
  if (scan >= pc::scan::kShiftF1 && scan <= pc::scan::kCtrlF10) {
    WriteCoded(door.config.fkeyMacros[size_t(scan - pc::scan::kShiftF1)]);
    door.sysopInterrupt = true;
    g_interruptedBy = "macro";
    return;
  }
  switch (scan) {
    case pc::scan::kF1:
      door.sysopInterrupt = true;
      g_interruptedBy = "chat";
      door.chatActive = !door.chatActive;
      SysopChat();
      // The GetKey calls inside the chat cleared it.
      door.sysopInterrupt = true;
      break;
    case pc::scan::kUp: door.cursorUp = true; break;
    case pc::scan::kDown: door.cursorDown = true; break;
    case pc::scan::kLeft: door.cursorLeft = true; break;
    case pc::scan::kRight: door.cursorRight = true; break;
    case pc::scan::kHome: door.cursorHome = true; break;
    case pc::scan::kEnd: door.cursorEnd = true; break;
    case pc::scan::kPgUp: AdjustTime(kTimeStepSeconds); break;
    case pc::scan::kPgDn: AdjustTime(-kTimeStepSeconds); break;
    case pc::scan::kAltA:
      door.emulation = door.emulation == "ANS" ? "ASC" : "ANS";
      RedrawFlags();
      break;
    case pc::scan::kAltS:
      door.drop.flagS = FlipFlag(door.drop.flagS);
      RedrawFlags();
      break;
    case pc::scan::kAltC:
      door.drop.flagC = FlipFlag(door.drop.flagC);
      RedrawFlags();
      break;
    case pc::scan::kAltF:
      door.drop.flagF = FlipFlag(door.drop.flagF);
      RedrawFlags();
      break;
    case pc::scan::kAltQ:
      door.drop.captureOn = FlipFlag(door.drop.captureOn);
      if (door.drop.captureOn)
        OpenCapture();
      else
        CloseCapture();
      RedrawFlags();
      break;
    case pc::scan::kF10: ToggleStatusBar(); break;
    default: break;
  }
}

}  // namespace

const char* LastInterruption() { return g_interruptedBy; }

uint8_t GetKey() {
  door.cursorUp = door.cursorDown = door.cursorLeft = false;
  door.cursorRight = door.cursorHome = door.cursorEnd = false;
  door.sysopInterrupt = false;
  uint8_t result = 0;

  const bool remote = door.drop.localLogin == 0;
  if (remote && !serial::CarrierDetected(door.portHandle)) CarrierLost();

  if (remote && serial::CharReady(door.portHandle)) {
    serial::GetChar(door.portHandle, result);
    door.lastKeyLocal = false;
    if (result == key::kEsc) ReadCursorSequence();
  }

  if (pc::KeyPressed()) {
    // The sysop's key wins; a caller's character read in this call is lost.
    result = pc::ReadKey();
    door.lastKeyLocal = true;
    if (result == key::kEsc && door.chatActive) {
      door.sysopInterrupt = true;
      g_interruptedBy = "chat";
      door.chatActive = false;
      SysopChat();
    } else if (result == 0 && pc::KeyPressed()) {
      SysopKey(pc::ReadKey());
    }
  }

  if (result != 0) door.lastActivityTick = SessionTicks();

  if (TimeLeft() <= 0) EndDoor("time");
  if (TimeLeft() <= kWarningSeconds && !door.timeWarningGiven) {
    door.timeWarningGiven = true;
    WriteCoded("\r\nWarning only 2 minutes left!!!\r\n\n");
  }
  if (TimeLeft() > kWarningSeconds && door.timeWarningGiven) door.timeWarningGiven = false;
  if (IdleLeft() <= 0) EndDoor("idle");
  if (BarRefreshLeft() <= 0) {
    if (door.drop.statusBarOn) DrawStatusBar(BarMode::kTimeAndMemory);
    door.lastBarRefreshTick = SessionTicks();
  }
  return result;
}

}  // namespace door
