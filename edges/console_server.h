// The door's local console served on a Unix socket, so that the sysop can
// watch a door that runs without a terminal (or beside one), and use its
// keys, from a client elsewhere on the host (console_protocol.h).
//
// Whoever attaches sees the local screen as the door's own terminal shows
// it and, holding the keyboard, types the sysop's keys. One attacher holds
// the keyboard; any others watch. An attacher that does not read is never
// waited for: it is sent the newest screen once it reads again. Only the
// user the door runs as may attach: the socket is mode 0600 in a directory
// no one else may enter, and a connection from another user is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/machine.h"

namespace pc::host {

// What the door tells an attacher that asks about the node.
struct ConsoleInfo {
  uint8_t node = 0;
  std::string callerName;  // code page 437
  int32_t secondsLeft = 0;
};

// Serves the machine's console at path, beside the sysop's terminal if the
// door has one, as a device on the machine: it is looked after at the
// machine's host pumps, and its descriptor wakes the idle wait. Null, with
// the reason in error, when it cannot be served. Keep it while the machine
// runs; destroying it sends attachers the last screen and lets them go.
// info is asked for at a status request, between the machine's own steps;
// it must not call into the machine.
std::unique_ptr<TimedDevice> ServeConsole(const std::string& path, Machine& machine,
                                          std::function<ConsoleInfo()> info, std::string& error);

}  // namespace pc::host
