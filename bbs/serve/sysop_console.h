// The sysop's console for a sysop who logged in over SSH with a sysop's key:
// sysx console on a pseudo-terminal of its own, carried to and from the
// sysop's stream.
#pragma once

#include "bbs/serve/door_runner.h"
#include "bbs/serve/serve_options.h"
#include "bbs/ways_in/transport.h"

namespace sysx {

// Runs sysx console for the tree until the sysop leaves it, the connection
// ends or the board closes; logs the start and the end. Returns the
// process's exit code.
int RunSysopConsole(CallerStream& stream, const ServeSettings& s, const StopSignal& stop);

}  // namespace sysx
