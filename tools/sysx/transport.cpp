#include "tools/sysx/transport.h"

#include <sys/socket.h>
#include <unistd.h>

namespace sysx {

// One send that goes into the socket's empty buffer or not at all, what the
// caller already sent read away so that the close is not a reset that could
// drop the message, and the close.
void Transport::TurnAwayAtOnce(int fd, const std::string& text) {
  [[maybe_unused]] ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[512];
  for (int i = 0; i < 8 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace sysx
