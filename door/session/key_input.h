// The door's one key-input operation, with the sysop's keys.
#pragma once

#include <cstdint>

namespace door {

// The control characters GetKey hands on as they came, from either side.
namespace key {
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kTab = 9;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kCtrlX = 24;  // erase the whole line
constexpr uint8_t kEsc = 27;
}  // namespace key

uint8_t GetKey();
// What the sysop's last interruption of a wait (door.sysopInterrupt) was:
// "chat" (F1, or Esc in a chat) or "macro".
const char* LastInterruption();

}  // namespace door
