#include "bbs/ways_in/transport_telnet.h"

namespace sysx {

TelnetTransport::TelnetTransport(const std::string& where) { Listen(where, "--listen"); }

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
