// The pause prompt and the chat's word wrap.
#pragma once

#include <string>

namespace door {

void PausePrompt();
bool WrapChatLine(std::string& line);

}  // namespace door
