// The one writer of coloured text: "@X" colour codes, tokens, "@CLS@" and
// the pause character, to the caller, the capture file and the local screen.
#pragma once

#include <string>

namespace door {

void WriteCoded(const std::string& text);
void WriteCodedLine(const std::string& text);

}  // namespace door
