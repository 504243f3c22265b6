// The door run for one caller: its environment (the tree's SYSTEM, the
// node's COM port as the caller's line on descriptor 3, the node's
// console), the wait for its end, SIGTERM and then SIGKILL when the board
// closes, and its standard error read into the log line by line. Shared by
// every command that runs the door on a line it holds.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace sysx {

// A node's configuration as a door run needs it, checked before any
// caller is put on the node.
struct NodeSetup {
  int node = 0;
  int comPort = 0;
  std::string dropFile;
  // The node's lock (bbs/serve/node_lock.h), -1 when none is held; the
  // door gets it as descriptor kDoorLockFd and holds it for its life.
  int lockFd = -1;
};

// What the door is and where it runs.
struct DoorSettings {
  std::string dir;     // the BBS tree; the door runs in DIR/DOORS
  std::string door;    // the door's program
  std::string system;  // the SYSTEM value the door gets
  bool consoles = false;  // DIR/CONSOLE is ready for the doors' console sockets
};

// The board closing: a flag a signal handler sets and the read end of a
// pipe the same handler writes to, so that no wait misses it (-1: none).
struct StopSignal {
  volatile std::sig_atomic_t* flag = nullptr;
  int wakeFd = -1;
};

// What the door told of its run in its event lines on standard error
// (vistorg: event: ...). Its attach, detach and chat events are logged as
// they come, under `caller`; its end events are kept for the call's last
// line.
struct DoorReport {
  std::string caller;  // the log's name for the call (CallerTag); "" for "node N"
  std::vector<std::string> ends;  // each end event's words after "end ", in order
  bool stopSent = false;          // serve sent the door SIGTERM (the board closing)
};

// Why a door ended, for the log, from what it told: "the caller's key at
// the prompt", "carrier lost", "idle time-out, then Runtime error 3 ...".
// "" when it told nothing.
std::string EndReasonText(const DoorReport& report);

// The signals of a board's processes. SIGINT, SIGTERM, SIGHUP (the sysop's
// terminal closing) and SIGQUIT close the board in order: onStop is called,
// and the doors are asked to end and their calls logged. SIGUSR1, SIGUSR2,
// SIGALRM, SIGPIPE and the other signals whose default would end the
// process without a word are ignored, so that no signal a sysop may send
// leaves doors running without their board or their log.
void HandleBoardSignals(void (*onStop)(int));
// In the door's process before it starts: every one of them as it was.
void ResetBoardSignals();

// The door's line is descriptor 3 in the door's process.
constexpr int kDoorLineFd = 3;
// The node's lock, when the runner holds one, is descriptor 4, named to the
// door in VISTORG_NODE_LOCK=fd:4.
constexpr int kDoorLockFd = 4;

// Where serve's way with a door's streams (standard input and output on
// /dev/null, standard error into the log, a line held as a descriptor) is
// not the caller's: a door another board runs for its caller.
struct DoorStreams {
  bool inheritInOut = false;  // the door's standard input and output are sysx's own
  bool inheritErr = false;    // its standard error is sysx's own, not the log
  // With no line descriptor (lineFd -1): VISTORG_COM<comPort>'s whole value,
  // a line the door opens itself ("tty:/dev/ttyS0"), or "" for no line.
  std::string lineSetting;
};

// Runs the door on node n with lineFd as its line (and n.lockFd as its node
// lock), VISTORG_COM<comPort> =
// fd:3 followed by lineOptions (",telnet", ",telnet,utf8,vt", ",utf8", "").
// Returns the door's wait status, or -1 with `problem` set when it could
// not be started or was lost. When the stop flag is set the door gets
// SIGTERM and half a minute before it is killed.
// What the door tells is logged and, with report, kept there.
int RunDoor(const NodeSetup& n, const DoorSettings& s, int lineFd, const std::string& lineOptions,
            const StopSignal& stop, std::string& problem, const DoorStreams& streams = {},
            DoorReport* report = nullptr);

// The door beside sysx's own program ("vistorg" when that cannot be told).
std::string DefaultDoor();

// A wait status for the log: "exit 0", "killed by signal 9", "not run".
std::string StatusText(int status);

// A door that was killed leaves its console socket behind; once nothing
// answers on it and no door holds the lock beside it (one that is starting
// has bound the socket but may not listen yet), it goes, so DIR/CONSOLE
// holds only the doors that run.
void RemoveStaleConsole(const NodeSetup& n, const DoorSettings& s);

}  // namespace sysx
