// The pause prompt and the chat's word wrap.
#pragma once

#include <string>

namespace door {

void PausePrompt();
// How the last pause prompt ended, in the words of the host's end event:
// "key caller", "key sysop" (Enter or Space), "chat" or "macro".
const char* PromptEndedBy();
bool WrapChatLine(std::string& line);

}  // namespace door
