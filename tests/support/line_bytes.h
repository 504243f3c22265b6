// Bytes through a real line in tests: what the line takes in from its host
// end, and what comes out at the far end, each gathered until a count came
// or the wait ran out.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/line.h"
#include "tests/support/host_clock.h"

namespace vtest {

// Pumps the line and takes its bytes until `count` came or five seconds
// passed, waiting on the line's own descriptor in between.
inline std::string TakeFromLine(pc::LineEdge& line, size_t count) {
  using namespace std::chrono_literals;
  std::string got;
  for (Deadline end(5s); got.size() < count && !end.Passed();) {
    line.Pump(HostNs());
    for (int b; (b = line.NextByte()) >= 0; line.TakeByte()) got.push_back(char(b));
    pollfd p{line.PollFd(), POLLIN, 0};
    if (got.size() < count) ::poll(&p, 1, 5);
  }
  return got;
}

// Reads the far end until at least `count` bytes came, it ended, or five
// seconds went by with nothing; whatever more came in the same reads is kept,
// so a test sees bytes the line should not have sent.
inline std::string ReadFarEnd(int fd, size_t count) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (got.size() < count && ::poll(&p, 1, 5000) > 0) {
    long n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

}  // namespace vtest
