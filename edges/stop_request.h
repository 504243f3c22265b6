// Ending the program from outside. SIGTERM, SIGHUP and SIGINT, and the
// sysop's terminal going away, become a stop request; a device on the
// machine turns each request into the key the program was told to take for
// "stop" (the door's Alt-X), in the BIOS keyboard buffer at the machine's
// next poll, so that the program's own key loop runs its shutdown. Works with
// and without a terminal.
#pragma once

#include <memory>

#include "platform/machine.h"

namespace pc::host {

// Asks the running program to end. Safe to call from a signal handler.
// signal: the signal it stands for (the sysop's terminal hanging up is
// SIGHUP), 0 for none.
void RequestStop(int signal = 0);
// The signal of the last stop request that came by a signal, 0 when none
// did: the program's end by its stop key was the signal's.
int StopSignal();

// Installs the signal handlers and a device on the machine that turns each
// request into stopKey. Keep the device alive as long as the machine runs.
std::unique_ptr<TimedDevice> InstallStopRequests(Machine& machine, BiosKey stopKey);

}  // namespace pc::host
