// One owner for a descriptor: it is closed when its owner goes, and changes
// owner only by a move or by Release, the one explicit way to give it away
// (to a child process, or to another owner that takes it).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pc::host {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor away: the caller owns it now.
  [[nodiscard]] int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it holds and takes fd (none by default). errno stays as it
  // was, so a failure's reason read after the owner goes is the failure's.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes it now and says how that went (0, or -1 with errno): a written
  // file whose close fails may have lost what was written.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(Release());
  }

 private:
  int fd_ = -1;
};

// A connected pair of sockets, each end with its owner; false (errno says
// why, both ends left empty) when there is none.
inline bool SocketPair(int domain, int type, UniqueFd& a, UniqueFd& b) {
  int sv[2];
  if (::socketpair(domain, type, 0, sv) != 0) return false;
  a.Reset(sv[0]);
  b.Reset(sv[1]);
  return true;
}

// A pipe (flags as pipe2 takes them), each end with its owner; false (errno
// says why) when there is none.
inline bool Pipe(int flags, UniqueFd& read, UniqueFd& write) {
  int p[2];
  if (::pipe2(p, flags) != 0) return false;
  read.Reset(p[0]);
  write.Reset(p[1]);
  return true;
}

}  // namespace pc::host
