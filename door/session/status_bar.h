// The sysop's two-line status bar.
#pragma once

#include <cstdint>

namespace door {

// What one DrawStatusBar call draws. The values are the door's mode bytes;
// any other value draws nothing.
enum class BarMode : uint8_t {
  kWhole = 1,          // every field
  kNames = 2,          // the caller's name and information, rows 1 and 2
  kTimeAndMemory = 3,  // the time left (for a named caller) and the free memory
  kBlank = 4,          // both rows as spaces in the bar colours
  kFlags = 5,          // the five flag letters
  kRemove = 6,         // both rows black on black: the bar is gone
};

void DrawStatusBar(BarMode mode);
void SetOutputWindow();

}  // namespace door
