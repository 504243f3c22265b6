// Where every character goes: the caller (serial port), the capture file and
// the local screen, either straight into text memory or through the local
// ANSI emulator.
#pragma once

#include <cstdint>
#include <string>

namespace door {

void SendRemote(const std::string& text);
void EchoLocal(const std::string& text);
void WriteAnsi(const std::string& text);
void WriteAnsiLine(const std::string& text);
void EraseBack(int count);

}  // namespace door
