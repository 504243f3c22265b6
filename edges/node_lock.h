// One door per node. A BBS tree that has a lock directory (DIR/LOCKS) keeps
// a lock file per node there, LOCKS/node<N>.lock; whoever runs a door on
// node N holds an exclusive flock on it for the door's whole life, so that
// no two doors ever share a node's drop file, whichever program started
// them. A BBS that took the lock before writing the drop file hands its
// descriptor to the door and says so in VISTORG_NODE_LOCK=fd:N; the lock
// lives on an open file description, so it stays held while the door runs
// even when the BBS itself is killed.
#pragma once

#include <string>

namespace pc::host {

inline constexpr char kNodeLockVariable[] = "VISTORG_NODE_LOCK";

// LOCKDIR/node<N>.lock.
std::string NodeLockPath(const std::string& lockDir, int node);

// Takes node's lock without waiting. The descriptor that holds it
// (close-on-exec), or -1 with errno: EWOULDBLOCK when another holds it,
// else why the lock file could not be opened.
int TryLockNode(const std::string& lockDir, int node);

// The door's side, at its start: "" when it may run on node, the reason
// when it may not. A lock directory that does not exist (a tree without
// one) takes no lock. inherited is VISTORG_NODE_LOCK's value (or null):
// a descriptor that already holds this node's lock is kept as it is.
// heldFd is the descriptor holding the lock, -1 when none was needed.
std::string HoldDoorNodeLock(const std::string& lockDir, int node, const char* inherited, int& heldFd);

}  // namespace pc::host
