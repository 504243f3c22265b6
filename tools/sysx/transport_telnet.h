// Telnet, the first way in: a listening TCP socket, and the accepted
// connection itself as the caller's stream. The negotiation is the
// dialog's, on the stream.
#pragma once

#include <memory>
#include <string>

#include "tools/sysx/transport.h"

namespace sysx {

class TelnetTransport : public Transport {
 public:
  // Listens on where (HOST:PORT), the value of --listen.
  explicit TelnetTransport(const std::string& where);
  ~TelnetTransport() override;
  TelnetTransport(const TelnetTransport&) = delete;
  TelnetTransport& operator=(const TelnetTransport&) = delete;

  const char* Way() const override { return "telnet"; }
  int ListenFd() const override { return fd_; }
  std::string Bound() const override { return bound_; }
  std::unique_ptr<CallerStream> Open(int acceptedFd, const std::string& peer, long long deadlineMs,
                                     std::string& why) override;
  void StopListening() override;

 private:
  int fd_ = -1;
  std::string bound_;
};

}  // namespace sysx
