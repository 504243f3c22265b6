// The sysop's two-line status bar.
#pragma once

#include <cstdint>

namespace door {

void DrawStatusBar(uint8_t mode);
void SetOutputWindow();

}  // namespace door
