// Start-up and shutdown of the door session.
#pragma once

#include <string>

namespace door {

void DoorStartup();
void ReopenPort();
[[noreturn]] void FatalError(const std::string& message);
void DoorShutdown();
// DoorShutdown, then the end of the program with exit code 0.
[[noreturn]] void EndDoor();

}  // namespace door
