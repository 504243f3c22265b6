// Loopback TCP for tests of the real lines. Every port is one the system
// picked for a socket the test keeps open for as long as it needs the port:
// a port picked, freed and named again later could meanwhile be taken by
// another test running at the same time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {

namespace loopback_detail {
inline int BindLoopback(int& port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace loopback_detail

// A listening socket on 127.0.0.1 at a port of the system's choosing; -1
// when that fails.
inline int LoopbackListener(int& port) {
  int fd = loopback_detail::BindLoopback(port, false);
  if (fd >= 0 && ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// A port of 127.0.0.1 held for the test without listening on it: bound
// with SO_REUSEADDR and never listening, so the system gives it to no one
// else, a connection to it is refused, and a listener that also asks for
// SO_REUSEADDR (the door's listen: line does) can still listen there.
class ReservedPort {
 public:
  ReservedPort() : fd_(loopback_detail::BindLoopback(port_, true)) {}
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_ = -1;
};

}  // namespace vtest
