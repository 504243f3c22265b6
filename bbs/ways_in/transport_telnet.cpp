#include "bbs/ways_in/transport_telnet.h"

#include "edges/line_socket.h"

namespace sysx {

TelnetTransport::TelnetTransport(const std::string& where) { Listen(where, "--listen"); }

std::unique_ptr<CallerStream> TelnetTransport::Open(pc::host::UniqueFd accepted, const std::string& peer,
                                                    long long deadlineMs, std::string& why) {
  (void)deadlineMs;
  (void)why;
  // The negotiation, its answers and the name prompt are small writes each
  // waited on by the other side: none may sit out a delayed ACK.
  pc::host::PrepareLineSocket(accepted.Get());
  CallerHints hints;
  hints.way = Way();
  hints.peer = peer;
  return std::make_unique<SocketStream>(std::move(accepted), true, std::move(hints));
}

}  // namespace sysx
