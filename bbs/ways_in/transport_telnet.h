// Telnet, the first way in: a listening TCP socket, and the accepted
// connection itself as the caller's stream. The negotiation is the
// dialog's, on the stream.
#pragma once

#include <memory>
#include <string>

#include "bbs/ways_in/transport.h"

namespace sysx {

class TelnetTransport : public ListeningTransport {
 public:
  // Listens on where (HOST:PORT), the value of --listen.
  explicit TelnetTransport(const std::string& where);

  const WayIn& Entry() const override { return kTelnetWay; }
  // A telnet caller has come in when they give their name.
  bool OpensToTheName() const override { return true; }
  // Its opening reads nothing of the caller's (the negotiation and the name
  // prompt are the dialog's): a sandboxed process for it would hold the
  // call's socket for nothing, a process and its memory more for each call.
  bool OpensInSandbox() const override { return false; }
  std::unique_ptr<CallerStream> Open(pc::host::UniqueFd accepted, const std::string& peer, long long deadlineMs,
                                     std::string& why) override;
};

}  // namespace sysx
