// A caller's time at the board, in the caller's own process, whichever way
// they came: the greeting, the terminal and its characters, the name, the
// drop file, the door, the last-call log and the goodbye.
#pragma once

#include <string>

#include "bbs/serve/door_runner.h"
#include "bbs/serve/serve_options.h"
#include "bbs/ways_in/transport.h"

namespace sysx {

// A name the way in gave (an SSH user, an rlogin user) as the caller's, or
// "" to ask: taken only when it could have been typed at the prompt
// (printable ASCII, no "@", at most 30 characters once trimmed).
std::string TakenNameHint(const std::string& hint);

// One caller on node, start to end; the caller is let go and the call
// logged. deadlineMs (MonotonicNowMs): the login time-out, by when the
// caller must have given a name. lockFd holds the node's lock (-1: none),
// taken before the drop file is written; the door holds it too. Returns
// the process's exit code.
int ServeCaller(CallerStream& stream, int node, const ServeSettings& s, long long deadlineMs,
                const StopSignal& stop, int lockFd = -1);

// What a caller is told when serve has no place for them.
extern const char kBusyText[];

// Tells the caller the board is busy, lets them go and logs why.
void TurnAway(CallerStream& stream, const std::string& why, const StopSignal& stop);

}  // namespace sysx
