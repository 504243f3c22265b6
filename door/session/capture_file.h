// The capture file: what the caller received, appended per node.
#pragma once

#include <string>

namespace door {

void OpenCapture();
void CloseCapture();
void WriteCapture(const std::string& text);

}  // namespace door
