// Placeholder until the console lands.
#include "platform/machine.h"

namespace pc {
void ConsoleWindow(int, int, int, int) {}
int WindowLeft() { return 1; }
int WindowTop() { return 1; }
int WindowRight() { return 80; }
int WindowBottom() { return 25; }
void ClearWindow() {}
void ClearToEol() {}
void GotoXY(int, int) {}
int WhereX() { return 1; }
int WhereY() { return 1; }
void ConsoleWrite(uint8_t) {}
void ConsoleWrite(const std::string&) {}
void ConsoleLineEnd() {}
void TextColor(uint8_t) {}
void TextBackground(uint8_t) {}
void LowVideo() {}
void HighVideo() {}
uint8_t TextAttr() { return 7; }
void SetTextAttr(uint8_t) {}
}  // namespace pc
