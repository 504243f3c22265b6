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
  std::unique_ptr<CallerStream> Open(pc::host::UniqueFd accepted, const std::string& peer, long long deadlineMs,
                                     std::string& why) override;
};

}  // namespace sysx
