// A caller's time at the board, in the caller's own process, whichever way
// they came: the greeting, the terminal and its characters, the name, the
// drop file, the door, the last-call log and the goodbye.
#pragma once

#include <functional>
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

// What the main process answers a caller's process that asks for a node.
struct NodeGrant {
  int node = 0;          // 0: none
  int lockFd = -1;       // the node's lock, held
  std::string busy;      // with no node: why the caller is told the board is busy
  bool refused = false;  // let go without a word (banned, denied, the board closing)
};
using NodeTaker = std::function<NodeGrant()>;

// One caller whose node is taken only once they have given their name
// (take is asked then): until that moment the caller is a stranger in the
// opening, who holds no node and is greeted without one.
int ServeCallerToANode(CallerStream& stream, const NodeTaker& take, const ServeSettings& s, long long deadlineMs,
                       const StopSignal& stop);

// What a caller is told when serve has no place for them.
extern const char kBusyText[];

// Tells the caller the board is busy, lets them go and logs why.
void TurnAway(CallerStream& stream, const std::string& why, const StopSignal& stop);

}  // namespace sysx
