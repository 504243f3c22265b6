// Reading a caller's or a door's end of a line in tests of the ways in.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

#include "bbs/basics.h"
#include "bbs/ways_in/transport_pump.h"

namespace sysx_test {

// What fd gives until `want` has come ("": until its end), it ends, or ms
// pass. It waits as a caller's process does: a pump this thread started
// carries its call meanwhile.
inline std::string ReadUntil(int fd, const std::string& want, int ms) {
  std::string got;
  long long end = sysx::MonotonicNowMs() + ms;
  while (want.empty() || got.find(want) == std::string::npos) {
    long long left = end - sysx::MonotonicNowMs();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || sysx::PollWithPump(&p, 1, int(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

}  // namespace sysx_test
