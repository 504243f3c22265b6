// Start-up and shutdown of the door session.
#pragma once

#include <string>

namespace door {

// The node the door's first argument names, read as the door reads a number
// (blanks, a sign, "$" and hex: " 2", "+2", "0002" and "$2" are all node 2);
// 0 when it names none from 1 to 255. The door runs on this node, so the
// node's lock is taken on it too.
int NodeFromArgument(const std::string& argument);

void DoorStartup();
void ReopenPort();
// The fatal-error screen with message, then the end of the program with
// exit code 0; hint (if any) goes to the host after the message.
[[noreturn]] void FatalError(const std::string& message, const std::string& hint = "");
void DoorShutdown();
// Tells the host why the door ends (reason: the end event's words, such as
// "carrier" or "idle"), then DoorShutdown and the end of the program with
// exit code 0.
[[noreturn]] void EndDoor(const char* reason);

}  // namespace door
