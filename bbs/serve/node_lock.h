// The lock that makes a node of the tree one door's (DIR/LOCKS/node<N>.lock,
// see edges/node_lock.h): taken before the node's drop file is
// written and held for the door's life, by serve and by any command that
// runs a door on a node of the tree.
#pragma once

#include <string>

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
  NodeLock(NodeLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  NodeLock& operator=(NodeLock&& o) noexcept;
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;
  ~NodeLock();
  bool held() const { return fd_ >= 0; }
  // The descriptor that holds the lock, for a door to be given.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Takes node's lock in the tree without waiting, making DIR/LOCKS when it
// is not there. Not held when another holds it (busy true) or when it
// cannot be taken (why says why, for the log).
NodeLock TryLockNode(const std::string& bbsDir, int node, bool& busy, std::string& why);

}  // namespace sysx
