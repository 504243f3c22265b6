// Terminal devices as the caller's line: raw mode, speed and format from
// the UART, modem lines both ways.
#include "edges/line_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "edges/host_clock.h"
#include "platform/uart_registers.h"

namespace pc::host {

namespace {

// Line control bits as the UART holds them.
using namespace pc::uart8250;

struct SpeedEntry {
  uint32_t baud;
  speed_t code;
};
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
};

}  // namespace

TtyLine::TtyLine(UniqueFd fd) : StreamLine(std::move(fd), Kind::Terminal) {}

std::unique_ptr<TtyLine> TtyLine::Open(const std::string& path, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TtyLine> line(new TtyLine(std::move(fd)));
  if (!line->MakeRaw(error)) {
    error = path + ": " + error;
    return nullptr;
  }
  return line;
}

std::unique_ptr<TtyLine> TtyLine::Adopt(int fd, std::string& error) {
  std::unique_ptr<TtyLine> line(new TtyLine(UniqueFd(fd)));
  line->savedFlags_ = ::fcntl(fd, F_GETFL);
  if (line->savedFlags_ < 0 || ::fcntl(fd, F_SETFL, line->savedFlags_ | O_NONBLOCK) < 0) {
    error = std::string("cannot use the terminal: ") + std::strerror(errno);
    [[maybe_unused]] int kept = line->owned_.Release();  // a line not made stays its giver's
    return nullptr;
  }
  if (!line->MakeRaw(error)) {
    ::fcntl(fd, F_SETFL, line->savedFlags_);
    [[maybe_unused]] int kept = line->owned_.Release();  // a line not made stays its giver's
    return nullptr;
  }
  line->restoreOnClose_ = true;
  return line;
}

TtyLine::~TtyLine() {
  // The caller gets the last bytes if the line moves them; a far end that
  // holds them up does not keep the door (and the node) from ending, nor
  // does the last close of a serial port wait out its own long drain.
  DrainOutput(fd_, kDrainStallNs, kDrainMostNs);
  // An inherited terminal goes back as we found it. A device we opened stays
  // as the door left it; hang-up on close is off, so the modem keeps the
  // caller for the BBS.
  if (restoreOnClose_) {
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ::fcntl(fd_, F_SETFL, savedFlags_);
  }
}

int TtyLine::DeviceQueuedOutput(int fd) {
  int queued = 0;
  return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

bool TtyLine::DrainOutput(int fd, uint64_t stallNs, uint64_t mostNs, QueuedOutput queued) {
  const uint64_t start = HostMonotonicNs();
  uint64_t movedNs = start;
  int left = queued(fd);
  while (left > 0) {
    uint64_t now = HostMonotonicNs();
    if (now - movedNs >= stallNs || now - start >= mostNs) {
      ::tcflush(fd, TCOFLUSH);
      return false;
    }
    ::poll(nullptr, 0, 5);
    int n = queued(fd);
    if (n < left) movedNs = HostMonotonicNs();
    left = n;
  }
  return true;
}

bool TtyLine::MakeRaw(std::string& error) {
  if (::tcgetattr(fd_, &saved_) != 0) {
    error = std::string("not a terminal: ") + std::strerror(errno);
    return false;
  }
  termios t = saved_;
  ::cfmakeraw(&t);
  // The door's own driver does flow control through the UART; the device
  // passes every byte both ways and never hangs up the modem on close.
  t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~tcflag_t(HUPCL | CRTSCTS);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
    error = std::string("cannot set raw mode: ") + std::strerror(errno);
    return false;
  }
  int bits = 0;
  modemLines_ = ::ioctl(fd_, TIOCMGET, &bits) == 0;
  modemBits_ = bits;
  return true;
}

speed_t TtyLine::NearestSpeed(uint32_t baud, uint32_t* chosenBaud) {
  const SpeedEntry* best = &kSpeeds[0];
  for (const SpeedEntry& e : kSpeeds) {
    uint32_t d = e.baud > baud ? e.baud - baud : baud - e.baud;
    uint32_t bd = best->baud > baud ? best->baud - baud : baud - best->baud;
    if (d < bd) best = &e;
  }
  if (chosenBaud) *chosenBaud = best->baud;
  return best->code;
}

void TtyLine::SetLineFormat(uint32_t baud, uint8_t lcr) {
  if (lcr & kLcrDlab) return;  // the divisor is being written; wait for the format
  uint8_t format = lcr & uint8_t(~(kLcrDlab | kLcrBreak));
  if (haveFormat_ && baud == baud_ && format == format_) return;
  haveFormat_ = true;
  baud_ = baud;
  format_ = format;
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) return;
  ApplyLineFormat(t, baud, lcr);
  ::tcsetattr(fd_, TCSANOW, &t);
}

// The UART holds the line spacing for the character it spoils; the device
// holds it from now until a pump at least a character time later.
void TtyLine::SendBreak() {
  if (!connected_ || breakOn_) return;
  if (::ioctl(fd_, TIOCSBRK) != 0) return;
  breakOn_ = true;
  uint64_t charNs = 10ULL * 1000000000ULL / (baud_ ? baud_ : 2400);
  breakEndNs_ = lastPumpNs_ + std::max<uint64_t>(charNs, 1000000);
}

void TtyLine::ApplyLineFormat(termios& t, uint32_t baud, uint8_t lcr) {
  t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD);
#ifdef CMSPAR
  t.c_cflag &= ~tcflag_t(CMSPAR);
#endif
  static const tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[lcr & kLcrWordLength];
  if (lcr & kLcrTwoStop) t.c_cflag |= CSTOPB;
  if (lcr & kLcrParity) {
    t.c_cflag |= PARENB;
    bool even = (lcr & kLcrEven) != 0;
    if (lcr & kLcrStick) {
#ifdef CMSPAR
      // Mark is stick parity with the odd bit, space with the even bit.
      t.c_cflag |= CMSPAR | (even ? 0 : PARODD);
#else
      t.c_cflag &= ~tcflag_t(PARENB);  // no stick parity here: send none
#endif
    } else if (!even) {
      t.c_cflag |= PARODD;
    }
  }
  if (baud != 0) {
    speed_t s = NearestSpeed(baud);
    ::cfsetispeed(&t, s);
    ::cfsetospeed(&t, s);
  }
}

// The first report is the virtual UART's power-on state (DTR and RTS off),
// not the program's choice: the modem keeps the lines as the BBS left them
// (dropping DTR would hang up the caller before the door has started) until
// the program changes them.
void TtyLine::SetModemControl(bool dtr, bool rts) {
  if (!controlSeen_) {
    controlSeen_ = true;
    dtr_ = dtr;
    rts_ = rts;
    return;
  }
  int on = 0, off = 0;
  if (dtr != dtr_) (dtr ? on : off) |= TIOCM_DTR;
  if (rts != rts_) (rts ? on : off) |= TIOCM_RTS;
  dtr_ = dtr;
  rts_ = rts;
  if (!modemLines_ || !connected_) return;
  if (on) ::ioctl(fd_, TIOCMBIS, &on);
  if (off) ::ioctl(fd_, TIOCMBIC, &off);
}

void TtyLine::ReadModemStatus() {
  int bits = 0;
  if (modemLines_ && ::ioctl(fd_, TIOCMGET, &bits) == 0) modemBits_ = bits;
}

void TtyLine::Pump(uint64_t nowNs) {
  lastPumpNs_ = nowNs;
  if (breakOn_ && nowNs >= breakEndNs_) {
    breakOn_ = false;
    ::ioctl(fd_, TIOCCBRK);
  }
  StreamLine::Pump(nowNs);
  if (modemLines_ && nowNs - statusReadNs_ >= 1000000) {
    statusReadNs_ = nowNs;
    ReadModemStatus();
  }
}

bool TtyLine::Dcd() { return connected_ && (!modemLines_ || (modemBits_ & TIOCM_CAR)); }
bool TtyLine::Cts() { return connected_ && (!modemLines_ || (modemBits_ & TIOCM_CTS)); }
bool TtyLine::Dsr() { return connected_ && (!modemLines_ || (modemBits_ & TIOCM_DSR)); }
bool TtyLine::Ri() { return connected_ && modemLines_ && (modemBits_ & TIOCM_RNG); }

}  // namespace pc::host
