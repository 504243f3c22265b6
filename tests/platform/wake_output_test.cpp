// The door's output on the host clock, as the host sees it: what the door
// hands its line at a wake-up (the bytes the UART finished while the door
// slept, and those the driver then catches up on) reaches the caller in one
// write, so a bulletin costs the host one send a wake-up, every byte in
// order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "edges/line_stream.h"
#include "serial/serial.h"
#include "serial/uart_driver.h"
#include "tests/support/manual_host_clock.h"

namespace {

// The host's clock, and the caller on a socket pair that keeps each write
// apart: at each of the door's sleeps, the writes that came since the last.
struct CallerWatchingHost : vtest::ManualHostClock {
  int caller = -1;
  std::string got;
  std::vector<size_t> writesBeforeSleep;

  size_t TakeWrites() {
    size_t writes = 0;
    char buf[65536];
    for (long n; (n = ::recv(caller, buf, sizeof buf, MSG_DONTWAIT)) > 0; ++writes) got.append(buf, size_t(n));
    return writes;
  }
  bool WaitUntil(uint64_t deadlineNs, const std::vector<int>& fds) override {
    writesBeforeSleep.push_back(TakeWrites());
    return ManualHostClock::WaitUntil(deadlineNs, fds);
  }
};

TEST(WakeOutput, EachWakeUpHandsTheCallerOneWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  auto owned = std::make_unique<CallerWatchingHost>();
  CallerWatchingHost& host = *owned;
  host.caller = sv[1];
  host.monotonicNs = 5'000'000'000ULL;
  pc::MachineConfig cfg;
  cfg.virtualTime = false;
  pc::Machine m(cfg, std::move(owned));
  m.MakeCurrent();
  m.AttachLine(0,
               std::make_unique<pc::host::StreamLine>(pc::host::UniqueFd(sv[0]), pc::host::StreamLine::Kind::Socket));
  serial::InitSerialDriver();
  serial::PortRecord* port = nullptr;
  serial::OpenPort(port, 0, 100, 4000);
  ASSERT_EQ(serial::CommStatus, 0);
  serial::SetLine(port, 115200, 0, 8, 1);

  std::string text;
  for (size_t i = 0; i < 3300; ++i) text.push_back(char(' ' + i % 95));
  for (char c : text) serial::PutChar(port, uint8_t(c));
  serial::WaitOutputDrained(port, 200);
  m.FinishOutput(1.0);
  host.TakeWrites();

  EXPECT_EQ(host.got, text) << "bytes lost or out of order";
  size_t writes = 0, split = 0, firstSplit = 0;
  for (size_t i = 0; i < host.writesBeforeSleep.size(); ++i) {
    writes += host.writesBeforeSleep[i];
    if (host.writesBeforeSleep[i] > 1 && split++ == 0) firstSplit = i;
  }
  EXPECT_EQ(split, 0u) << "of " << host.writesBeforeSleep.size() << " wake-ups, " << split
                       << " handed the caller more than one write, the first wake-up " << firstSplit;
  // The wake-ups come milliseconds apart, each with what fell due since:
  // never a send for every few characters.
  EXPECT_GE(text.size() / std::max<size_t>(1, writes), 10u);
  serial::ClosePort(port);
  m.AttachLine(0, nullptr);
  ::close(sv[1]);
}

}  // namespace
