// The descriptor-backed line: input queue, output queue, carrier.
#include "edges/line_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "edges/line_telnet.h"

namespace pc::host {

namespace {

// The peer shut its side of a socket: poll says so however much it sent
// before that is still unread.
#ifdef POLLRDHUP
constexpr short kPeerClosed = POLLRDHUP;
#else
constexpr short kPeerClosed = 0;
#endif

}  // namespace

StreamLine::StreamLine(int fd, Kind kind, bool ownsFd) : fd_(fd), kind_(kind), ownsFd_(ownsFd) {}

StreamLine::~StreamLine() {
  if (restoreFlags_ && fd_ >= 0) ::fcntl(fd_, F_SETFL, savedStatusFlags_);
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

void StreamLine::UseTelnet(bool hostsCaller) {
  telnet_ = std::make_unique<TelnetCodec>();
  if (!hostsCaller) return;
  telnet_->Request(TelnetCodec::Side::Ours, telnet::kEcho, out_);
  telnet_->Request(TelnetCodec::Side::Ours, telnet::kSuppressGoAhead, out_);
  Flush();
}

int StreamLine::NextByte() { return in_.empty() ? -1 : in_.front(); }

void StreamLine::TakeByte() {
  if (!in_.empty()) in_.pop_front();
}

void StreamLine::Transmit(uint8_t byte, uint64_t atNs) {
  if (!connected_) return;  // no carrier: the byte goes nowhere
  if (PendingOutput() == 0) oldestUnsentNs_ = atNs;
  if (telnet_)
    telnet_->Encode(byte, out_);
  else
    out_.push_back(byte);
  // Bytes are written in small batches rather than one system call each;
  // the batch never waits longer than a millisecond of line time. While the
  // caller is not reading, only the pumps try again.
  bool due = atNs - oldestUnsentNs_ >= kFlushNs || PendingOutput() >= 4096;
  if ((due && !writeBlocked_) || PendingOutput() > kOutputLimit) Flush();
}

void StreamLine::Pump(uint64_t nowNs) {
  if (!connected_) return;
  size_t before = PendingOutput();
  if (!haveRead_ || nowNs < lastReadNs_ || nowNs - lastReadNs_ >= kReadGapNs) {
    haveRead_ = true;
    lastReadNs_ = nowNs;
    ReadAvailable();
  }
  // Output waits for its batch to be due (NextEventNs brings the pump then);
  // answers to the caller's telnet commands go at once.
  size_t pending = PendingOutput();
  if (pending == 0) return;
  bool due = nowNs < oldestUnsentNs_ || nowNs - oldestUnsentNs_ >= kFlushNs || pending >= 4096;
  if (due || pending > before) Flush();
}

int StreamLine::PollFd() {
  // After the end of the connection the descriptor stays readable (end of
  // file); with a full input queue there is nothing to read it for. Either
  // way, waking the idle wait for it would only spin.
  if (!connected_ || !InputRoom()) return -1;
  return fd_;
}

uint64_t StreamLine::NextEventNs() {
  if (!connected_ || PendingOutput() == 0 || writeBlocked_) return UINT64_MAX;
  return oldestUnsentNs_ + kFlushNs;
}

bool StreamLine::ReadEndsLine(long result, int err) const {
  if (result == 0) return true;  // end of file: the caller hung up
  return err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
}

bool StreamLine::InputRoom() const { return in_.size() + kInputChunk <= kInputLimit || in_.empty(); }

// Behind input the queue has no room for, an end of the connection is not
// read; the descriptor tells it all the same (the peer's close of a
// socket, a terminal's or a pipe's hang-up), and the caller is gone then,
// whatever is still queued.
void StreamLine::SeeHangUpBehindInput() {
  pollfd p{fd_, kPeerClosed, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | kPeerClosed))) HangUp();
}

void StreamLine::ReadAvailable() {
  uint8_t buf[16384];
  if (!InputRoom()) return SeeHangUpBehindInput();
  while (connected_ && in_.size() < kInputLimit) {
    size_t want = std::min(sizeof buf, kInputLimit - in_.size());
    long n = kind_ == Kind::Socket ? long(::recv(fd_, buf, want, MSG_DONTWAIT))
                                   : long(::read(fd_, buf, want));
    if (n > 0) {
      if (telnet_) {
        telnet_->Decode(buf, size_t(n), in_, out_);  // answers go out in Pump's flush
      } else {
        in_.insert(in_.end(), buf, buf + n);
      }
      continue;  // until "try again", so an end of file right behind data is seen now
    }
    int err = n < 0 ? errno : 0;
    if (n < 0 && err == EINTR) continue;
    if (ReadEndsLine(n, err)) HangUp();
    break;
  }
  if (connected_ && in_.size() >= kInputLimit) SeeHangUpBehindInput();
}

void StreamLine::Flush() {
  while (connected_ && PendingOutput() > 0) {
    const uint8_t* p = out_.data() + outHead_;
    size_t n = PendingOutput();
    long w = kind_ == Kind::Socket ? long(::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL))
                                   : long(::write(fd_, p, n));
    if (w > 0) {
      outHead_ += size_t(w);
      writeBlocked_ = false;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A slow caller: keep the bytes and try again at the next pump.
      writeBlocked_ = true;
      if (PendingOutput() > kOutputLimit) HangUp();
      break;
    }
    HangUp();  // broken pipe, reset, hang-up: the connection is gone
  }
  if (outHead_ == out_.size()) {
    out_.clear();
    outHead_ = 0;
  } else if (outHead_ > 65536 && outHead_ * 2 > out_.size()) {
    out_.erase(out_.begin(), out_.begin() + long(outHead_));
    outHead_ = 0;
  }
}

void StreamLine::HangUp() {
  if (!connected_) return;
  connected_ = false;
  out_.clear();
  outHead_ = 0;
  writeBlocked_ = false;
  // Let the far end see the end too (it matters when we gave up on a caller
  // who stopped reading). Bytes already received stay for the UART to take.
  if (kind_ == Kind::Socket) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace pc::host
