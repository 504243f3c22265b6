// Ending the door from outside. SIGTERM, SIGHUP and SIGINT, and the sysop's
// terminal going away, end the door as the sysop's Alt-X does: the request
// becomes the key (0, 2Dh) in the BIOS keyboard buffer at the machine's next
// poll, so the door's own key loop runs its shutdown and the drop file is
// written back. Works with and without a terminal.
#pragma once

#include <memory>

#include "platform/machine.h"

namespace pc::host {

// Asks the running door to end. Safe to call from a signal handler.
void RequestStop();

// Installs the signal handlers and a device on the machine that turns each
// request into Alt-X. Keep the device alive as long as the machine runs.
std::unique_ptr<TimedDevice> InstallStopRequests(Machine& machine);

}  // namespace pc::host
