// The lock that makes a node of the tree one door's (DIR/LOCKS/node<N>.lock,
// see edges/node_lock.h): taken before the node's drop file is
// written and held for the door's life, by serve and by any command that
// runs a door on a node of the tree.
#pragma once

#include <string>

#include "edges/unique_fd.h"

namespace sysx {

// DIR/LOCKS, the tree's lock directory.
std::string LockDir(const std::string& bbsDir);

// A node's lock while it is held; released when destroyed (a forked
// process or the door it runs may go on holding it through a copy of the
// descriptor).
class NodeLock {
 public:
  NodeLock() = default;
  explicit NodeLock(int fd) : fd_(fd) {}
  bool held() const { return fd_.Valid(); }
  // The descriptor that holds the lock, for a door to be given.
  int fd() const { return fd_.Get(); }

 private:
  pc::host::UniqueFd fd_;
};

// Takes node's lock in the tree without waiting, making DIR/LOCKS when it
// is not there. Not held when another holds it (busy true) or when it
// cannot be taken (why says why, for the log).
NodeLock TryLockNode(const std::string& bbsDir, int node, bool& busy, std::string& why);

}  // namespace sysx
