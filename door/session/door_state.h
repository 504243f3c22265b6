// The door's state for the whole run: one instance, `door`.
#pragma once

#include <cstdint>
#include <string>

#include "records/bbs_records.h"
#include "platform/pc.h"

namespace serial {
struct PortRecord;
}

namespace door {

// lastBackground when no background sequence has been sent yet, or when a
// bright foreground asked for the next one to be sent again.
constexpr int kNoBackground = -1;

// Where the local ANSI emulator stands in a sequence (ansi_emulator.cpp).
enum class AnsiState : uint8_t {
  Plain = 0,       // plain text
  EscSeen = 1,     // ESC seen
  InSequence = 2,  // inside a control sequence, after ESC "["
};

struct DoorState {
  DropFileRecord drop;
  BbsConfigRecord config;

  // start-up and shutdown
  uint8_t nodeNumber = 0;
  std::string bbsDir;
  uint8_t portIndex = 0;
  serial::PortRecord* portHandle = nullptr;
  uint16_t portOpenStatus = 0;
  std::string dropFileName;  // the name the drop file was read from

  // clock and limits
  uint32_t sessionStartTick = 0;
  uint32_t lastActivityTick = 0;
  uint32_t lastBarRefreshTick = 0;
  bool timeWarningGiven = false;
  // The tick count restarts at midnight; these carry the door's clock over it.
  uint32_t lastTickSeen = 0;
  uint32_t midnightsPassed = 0;

  // capture
  pc::TextFile captureFile;

  // colour-code writer
  std::string emulation = "ASC";
  int lastBackground = kNoBackground;  // the digit character, or kNoBackground
  int writtenCount = 0;

  // output paths
  uint8_t cursorColumn = 1;
  uint8_t cursorRow = 1;
  uint8_t windowBottom = pc::kScreenRows;

  // local ANSI emulator
  AnsiState ansiState = AnsiState::Plain;
  std::string ansiParams;
  uint8_t savedColumn = 0;
  uint8_t savedRow = 0;

  // key input
  bool cursorUp = false, cursorDown = false, cursorLeft = false, cursorRight = false;
  bool cursorHome = false, cursorEnd = false;
  bool lastKeyLocal = false;
  bool sysopInterrupt = false;
  bool chatActive = false;
  // The sysop's Alt-X is ending the door: no wait for the caller's line.
  bool endingBySysop = false;
};

// The program's state, as first loaded on each machine (program memory).
extern DoorState door;

}  // namespace door
