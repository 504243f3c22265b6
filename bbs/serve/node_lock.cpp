/*
 * Takes a node's lock by making the tree's lock directory if need be and handing the locked
 * descriptor to a NodeLock; a failure returns one that holds nothing.
 */
#include "bbs/serve/node_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "edges/node_lock.h"

namespace sysx {

std::string LockDir(const std::string& bbsDir) { return bbsDir + "/LOCKS"; }

NodeLock TryLockNode(const std::string& bbsDir, int node, bool& busy, std::string& why) {
  busy = false;
  why.clear();
  std::string dir = LockDir(bbsDir);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    why = "cannot make " + dir + ": " + std::strerror(errno);
    return NodeLock();
  }
  int fd = pc::host::TryLockNode(dir, node);
  if (fd >= 0) return NodeLock(fd);
  // errno still comes from the failed lock call here; another call put between could make a busy
  // node look like an error.
  busy = errno == EWOULDBLOCK;
  why = busy ? "another door runs on it (" + pc::host::NodeLockPath(dir, node) + " is locked)"
             : "cannot lock " + pc::host::NodeLockPath(dir, node) + ": " + std::strerror(errno);
  return NodeLock();
}

}  // namespace sysx
