/*
 * Holds one listening socket from construction until StopListening or destruction, and wraps each
 * accepted descriptor in a SocketStream.
 */
#include "tools/sysx/transport_telnet.h"

#include <unistd.h>

namespace sysx {

TelnetTransport::TelnetTransport(const std::string& where) { fd_ = ListenOn(where, "--listen", bound_); }

TelnetTransport::~TelnetTransport() { StopListening(); }

void TelnetTransport::StopListening() {
  if (fd_ >= 0) ::close(fd_);
  // The destructor calls this again after an explicit stop; -1 keeps it from closing a descriptor
  // number since reused.
  fd_ = -1;
}

// No opening exchange happens here, so deadlineMs and why go unused.
std::unique_ptr<CallerStream> TelnetTransport::Open(int acceptedFd, const std::string& peer, long long deadlineMs,
                                                    std::string& why) {
  (void)deadlineMs;
  (void)why;
  CallerHints hints;
  hints.way = Way();
  hints.peer = peer;
  return std::make_unique<SocketStream>(acceptedFd, true, std::move(hints));
}

}  // namespace sysx
