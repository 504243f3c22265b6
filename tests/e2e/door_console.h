// A door's console socket read by hand, as a test reads it: the door's own
// screen, cell by cell, and its end; and unlike sysx attach, a reader that
// can stop reading.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "edges/console_protocol.h"
#include "edges/terminal.h"
#include "tests/support/host_clock.h"

namespace e2e {

struct RawAttacher {
  int fd = -1;
  pc::host::console::MessageReader in;
  pc::host::ScreenImage image;
  std::string ended;  // the door's 'E' text

  explicit RawAttacher(const std::string& path,
                       pc::host::console::Mode mode = pc::host::console::Mode::Watch) {
    fd = pc::host::console::ConnectUnix(path).Release();
    if (fd < 0) return;
    std::string out = pc::host::console::HelloMessage(mode);
    [[maybe_unused]] ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  ~RawAttacher() {
    if (fd >= 0) close(fd);
  }
  RawAttacher(const RawAttacher&) = delete;
  RawAttacher& operator=(const RawAttacher&) = delete;

  // Reads and applies what comes for up to ms, or until done() holds.
  bool ReadUntil(const std::function<bool()>& done, int ms) {
    namespace console = pc::host::console;
    auto nowMs = [] { return (long long)(vtest::HostNs() / 1000000); };
    long long end = nowMs() + ms;
    while (!done()) {
      pollfd p{fd, POLLIN, 0};
      if (nowMs() >= end || poll(&p, 1, int(end - nowMs())) <= 0) return done();
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return done();
      in.Feed(buf, size_t(n));
      char type;
      std::string payload;
      while (in.Next(type, payload)) {
        if (type == console::msg::kFrame) console::ApplyFrame(payload, image);
        if (type == console::msg::kEnd) ended = payload;
      }
    }
    return true;
  }
};

}  // namespace e2e
