// Terminal lines on pseudo-terminals: raw bytes both ways, the UART's speed
// and format in the device's settings, carrier until the far side hangs up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "edges/line_setting.h"
#include "edges/line_tty.h"
#include "tests/support/host_clock.h"
#include "tests/support/line_bytes.h"

namespace {

using vtest::Deadline;
using vtest::HostNs;
using namespace std::chrono_literals;

using pc::host::TtyLine;

struct Pty {
  int master = -1;
  std::string slavePath;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slavePath = ::ptsname(master);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  // The slave's settings, read through the master (they share them).
  termios Settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(master, &t), 0);
    return t;
  }
};

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(char(i));
  return s;
}

TEST(TtyLine, PassesEveryByteUnchangedBothWays) {
  Pty pty;
  std::string error;
  auto line = pc::host::OpenLineFromSetting("tty:" + pty.slavePath, error);
  ASSERT_TRUE(line) << error;
  EXPECT_TRUE(line->Dcd());
  EXPECT_TRUE(line->Cts());
  EXPECT_TRUE(line->Dsr());
  EXPECT_GE(line->PollFd(), 0);

  const std::string all = AllBytes();  // CR, LF, ^C, ^S, ^Q, DEL: nothing is interpreted
  ASSERT_EQ(::write(pty.master, all.data(), all.size()), 256);
  EXPECT_TRUE(vtest::TakeFromLine(*line, 256) == all);

  for (char c : all) line->Transmit(uint8_t(c), 0);
  line->Pump(HostNs());
  EXPECT_TRUE(vtest::ReadFarEnd(pty.master, 256) == all);

  termios t = pty.Settings();
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_cflag & HUPCL) << "closing the line must not hang up the modem";
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
}

struct FormatCase {
  uint32_t baud;
  uint8_t lcr;
  speed_t speed;
  tcflag_t size;
  bool parity, odd, stick, twoStop;
};

TEST(TtyLine, LineControlBecomesTheDeviceFormat) {
  const FormatCase cases[] = {
      {2400, 0x03, B2400, CS8, false, false, false, false},    // 8N1
      {1200, 0x1A, B1200, CS7, true, false, false, false},     // 7E1
      {300, 0x0A, B300, CS7, true, true, false, false},        // 7O1
      {19200, 0x07, B19200, CS8, false, false, false, true},   // 8N2
      {38400, 0x00, B38400, CS5, false, false, false, false},  // 5N1
      {9600, 0x2B, B9600, CS8, true, true, true, false},       // 8M1
      {9600, 0x3B, B9600, CS8, true, false, true, false},      // 8S1
      {57600, 0x01, B57600, CS6, false, false, false, false},  // 6N1
      {115200, 0x03, B115200, CS8, false, false, false, false},
      {110, 0x03, B110, CS8, false, false, false, false},      // divisor 1047
      {16457, 0x03, B19200, CS8, false, false, false, false},  // divisor 7: the nearest speed
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " lcr " + std::to_string(c.lcr));
    termios t{};
    t.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL;
    TtyLine::ApplyLineFormat(t, c.baud, c.lcr);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(bool(t.c_cflag & PARENB), c.parity);
    EXPECT_EQ(bool(t.c_cflag & PARODD), c.odd);
#ifdef CMSPAR
    EXPECT_EQ(bool(t.c_cflag & CMSPAR), c.stick);
#endif
    EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.twoStop);
    EXPECT_TRUE(t.c_cflag & CREAD);
  }
}

// A pseudo-terminal keeps only the speed of what it is told (its data are
// always eight bits without parity), which is what the caller's side reads.
TEST(TtyLine, SpeedReachesThePseudoTerminal) {
  Pty pty;
  std::string error;
  auto line = pc::host::OpenLineFromSetting("tty:" + pty.slavePath, error);
  ASSERT_TRUE(line) << error;
  for (uint32_t baud : {2400u, 38400u, 115200u, 300u}) {
    line->SetLineFormat(baud, 0x83);  // divisor latch open: not a format yet
    line->SetLineFormat(baud, 0x03);
    termios t = pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), TtyLine::NearestSpeed(baud));
  }
  line->SetLineFormat(0, 0x07);  // baud 0: format only, the speed stays
  termios t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), B300);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
}

TEST(TtyLine, NearestSpeed) {
  uint32_t chosen = 0;
  EXPECT_EQ(TtyLine::NearestSpeed(2400, &chosen), B2400);
  EXPECT_EQ(chosen, 2400u);
  EXPECT_EQ(TtyLine::NearestSpeed(14400, &chosen), B9600);  // 4800 away from 9600 and from 19200: the lower
  EXPECT_EQ(TtyLine::NearestSpeed(28800, &chosen), B19200);
  EXPECT_EQ(TtyLine::NearestSpeed(1, &chosen), B50);
}

TEST(TtyLine, PseudoTerminalHasCarrierUntilItHangsUp) {
  Pty pty;
  std::string error;
  auto line = TtyLine::Open(pty.slavePath, error);
  ASSERT_TRUE(line) << error;
  EXPECT_FALSE(line->HasModemLines());
  line->SetModemControl(false, false);  // nothing to drive: carrier stays
  line->Pump(HostNs());
  EXPECT_TRUE(line->Dcd());

  ::close(pty.master);
  pty.master = -1;
  for (Deadline end(5s); line->Dcd() && !end.Passed();) {
    line->Pump(HostNs());
    ::poll(nullptr, 0, 1);
  }
  EXPECT_FALSE(line->Dcd());
  EXPECT_FALSE(line->Cts());
  EXPECT_EQ(line->PollFd(), -1);
  line->Transmit('x', 0);  // goes nowhere, and does not block
  line->Pump(HostNs());
}

TEST(TtyLine, InheritedTerminalIsPutBackAsFound) {
  Pty pty;
  int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  int keep = ::dup(slave);  // the line closes its descriptor; we look through this one
  {
    std::string error;
    auto line = pc::host::OpenLineFromSetting("fd:" + std::to_string(slave), error);
    ASSERT_TRUE(line) << error;
    line->SetLineFormat(1200, 0x1A);
    termios during{};
    ::tcgetattr(keep, &during);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_EQ(cfgetospeed(&during), B1200);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(keep, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(::fcntl(keep, F_GETFL) & O_NONBLOCK, 0);
  ::close(keep);
}

// The end of a door is never held up by its line. A far end that holds
// flow control (XOFF sent, CTS down) and reads nothing, with output the
// line still has: the inherited terminal is put back at once, as found.
TEST(TtyLine, ALineWhoseFarEndHoldsItsOutputEndsAtOnce) {
  Pty pty;
  int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios held{};
  ASSERT_EQ(::tcgetattr(slave, &held), 0);
  held.c_iflag |= IXON;
  held.c_cflag |= CRTSCTS;
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &held), 0);
  ASSERT_EQ(::write(pty.master, "\x13", 1), 1);  // XOFF while the terminal still obeys it
  int keep = ::dup(slave);
  auto start = std::chrono::steady_clock::now();
  {
    std::string error;
    auto line = pc::host::OpenLineFromSetting("fd:" + std::to_string(slave), error);
    ASSERT_TRUE(line) << error;
    for (int i = 0; i < 200000; ++i) line->Transmit('x', 0);  // more than the device takes
    line->Pump(HostNs());
    start = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  termios after{};
  ASSERT_EQ(::tcgetattr(keep, &after), 0);
  EXPECT_EQ(after.c_iflag, held.c_iflag);
  EXPECT_EQ(after.c_cflag, held.c_cflag);
  ::close(keep);
}

// Output the device holds and does not send is waited for only while it
// moves; a queue that stands still is thrown away after the stall.
TEST(TtyLine, DrainWaitsOnlyWhileTheOutputMoves) {
  static int left, step;  // the fake device's queue, for a function without captures
  struct Case {
    const char* what;
    int start;
    int step;  // bytes sent per look
    bool drained;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"nothing queued", 0, 0, true, 50ms},
      {"held", 500, 0, false, 400ms},
      {"slow but moving", 30, 1, true, 2000ms},
  };
  Pty pty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    left = c.start;
    step = c.step;
    auto start = std::chrono::steady_clock::now();
    bool drained = TtyLine::DrainOutput(pty.master, 100000000, 3000000000, [](int) {
      int now = left;
      left = std::max(0, left - step);
      return now;
    });
    EXPECT_EQ(drained, c.drained);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
  }
}

}  // namespace
