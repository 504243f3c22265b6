// The door run for one caller: its environment (the tree's SYSTEM, the
// node's COM port as the caller's line on descriptor 3, the node's
// console), the wait for its end, SIGTERM and then SIGKILL when the board
// closes, and its standard error read into the log line by line. Shared by
// every command that runs the door on a line it holds.
#pragma once

#include <csignal>
#include <string>

namespace sysx {

// A node's configuration as a door run needs it, checked before any
// caller is put on the node.
struct NodeSetup {
  int node = 0;
  int comPort = 0;
  std::string dropFile;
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

// The door's line is descriptor 3 in the door's process.
constexpr int kDoorLineFd = 3;

// Where serve's way with a door's streams (standard input and output on
// /dev/null, standard error into the log, a line held as a descriptor) is
// not the caller's: a door another board runs for its caller.
struct DoorStreams {
  bool inheritInOut = false;  // the door's standard input and output are sysx's own
  bool inheritErr = false;    // its standard error is sysx's own, not the log
  // With no line descriptor (lineFd -1): VISTORG_COM<comPort>'s whole value,
  // a line the door opens itself ("tty:/dev/ttyS0"), or "" for no line.
  std::string lineSpec;
};

// Runs the door on node n with lineFd as its line, VISTORG_COM<comPort> =
// fd:3 followed by lineOptions (",telnet", ",telnet,utf8", ",utf8", "").
// Returns the door's wait status, or -1 with `problem` set when it could
// not be started or was lost. When the stop flag is set the door gets
// SIGTERM and half a minute before it is killed.
int RunDoor(const NodeSetup& n, const DoorSettings& s, int lineFd, const std::string& lineOptions,
            const StopSignal& stop, std::string& problem, const DoorStreams& streams = {});

// The door beside sysx's own program ("vistorg" when that cannot be told).
std::string DefaultDoor();

// A wait status for the log: "exit 0", "killed by signal 9", "not run".
std::string StatusText(int status);

// A door that was killed leaves its console socket behind; once nothing
// answers on it, it goes, so DIR/CONSOLE holds only the doors that run.
void RemoveStaleConsole(const NodeSetup& n, const DoorSettings& s);

}  // namespace sysx
