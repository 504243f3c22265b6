// A COM port whose VISTORG_COMn is not set: no carrier, nothing received,
// what the door sends goes nowhere, as a UART without a line. What it adds
// is a word to the sysop: the first time the door raises DTR on the port
// (it only does so for a caller it expects there), one line on standard
// error names the port and the variable that would give it a line.
#pragma once

#include <memory>
#include <string>

#include "platform/line.h"

namespace pc::host {

std::unique_ptr<pc::LineEdge> UnconnectedLine(int comNumber);

// The warning, for tests: "COM2 has no line (VISTORG_COM2 is not set) ...".
std::string UnconnectedLineWarning(int comNumber);

}  // namespace pc::host
