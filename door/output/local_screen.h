// Direct writes into text memory, the choice of text memory and retrace wait,
// and the hardware cursor.
#pragma once

#include <cstdint>
#include <string>

namespace door {

enum AdapterType : uint8_t { kMda = 0, kCga = 1, kEga = 2, kMcga = 3, kVga = 4 };

extern uint16_t videoSegment;
extern bool snowCheck;

void VideoInit();
uint8_t DetectAdapter();
void FastWrite(const std::string& text, int row, int column, uint8_t attr);
void PutCells(int column, int row, const std::string& text, uint8_t foreground, uint8_t background);
void HideCursor();
void ShowCursor();
void PlaceCursor(int column, int row);

}  // namespace door
