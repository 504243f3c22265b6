#include "edges/node_lock.h"
#include "edges/whole_number.h"
#include "edges/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pc::host {

std::string NodeLockPath(const std::string& lockDir, int node) {
  return lockDir + "/node" + std::to_string(node) + ".lock";
}

int TryLockNode(const std::string& lockDir, int node) {
  std::string path = NodeLockPath(lockDir, node);
  UniqueFd fd;
  do fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  while (!fd && errno == EINTR);
  if (!fd) return -1;
  int r;
  do r = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) return -1;  // closed, with flock's errno kept
  return fd.Release();
}

namespace {

// The descriptor "fd:N" names, when it is open on this very lock file and
// holds its lock: flock on the description that already holds the lock
// succeeds, on any other it would fail while the parent holds it.
int InheritedLock(const char* inherited, const std::string& path) {
  if (inherited == nullptr || std::strncmp(inherited, "fd:", 3) != 0) return -1;
  std::optional<long long> number = ParseWholeNumber(inherited + 3, 0, 65535);
  if (!number) return -1;
  long fd = long(*number);
  struct stat held, file;
  if (::fstat(int(fd), &held) != 0 || ::stat(path.c_str(), &file) != 0) return -1;
  if (held.st_dev != file.st_dev || held.st_ino != file.st_ino) return -1;
  if (::flock(int(fd), LOCK_EX | LOCK_NB) != 0) return -1;
  ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);  // the door's own children do not keep the node
  return int(fd);
}

}  // namespace

std::string HoldDoorNodeLock(const std::string& lockDir, int node, const char* inherited, int& heldFd) {
  heldFd = -1;
  struct stat st;
  if (::stat(lockDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  std::string path = NodeLockPath(lockDir, node);
  heldFd = InheritedLock(inherited, path);
  if (heldFd >= 0) return "";
  heldFd = TryLockNode(lockDir, node);
  if (heldFd >= 0) return "";
  if (errno == EWOULDBLOCK)
    return "node " + std::to_string(node) + " is in use: another door runs on it (" + path +
           " is locked); not started";
  return "cannot lock node " + std::to_string(node) + " (" + path + ": " + std::strerror(errno) + "); not started";
}

}  // namespace pc::host
