// The descriptor-backed line: input queue, output queue, carrier.
#include "edges/line_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "edges/line_telnet.h"
#include "platform/uart_registers.h"

namespace pc::host {

namespace {

// The kernel's struct sched_attr (its first version with the utilization
// bounds); the C library has no call for these attributes yet, nor the
// struct beside its own sched_param.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime, deadline, period;
  uint32_t utilMin, utilMax;
};

}  // namespace

void AskForShortTurns() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  // Only the ordinary policies take a turn's length; a real-time one set
  // by the sysop stays as it is.
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
  attr.size = sizeof attr;
  attr.runtime = kShortTurnNs;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

StreamLine::StreamLine(UniqueFd fd, Kind kind) : fd_(fd.Get()), kind_(kind), owned_(std::move(fd)) {
  AskForShortTurns();
}

StreamLine::~StreamLine() {
  if (restoreFlags_ && fd_ >= 0) ::fcntl(fd_, F_SETFL, savedStatusFlags_);
}

void StreamLine::UseTelnet(bool hostsCaller) {
  telnet_ = std::make_unique<TelnetCodec>();
  if (!hostsCaller) return;
  telnet_->Request(TelnetCodec::Side::Ours, telnet::kEcho, out_);
  telnet_->Request(TelnetCodec::Side::Ours, telnet::kSuppressGoAhead, out_);
  Flush();
}

int StreamLine::NextByte() { return in_.empty() ? -1 : in_.front(); }

uint8_t StreamLine::NextByteErrors() {
  return !gaps_.empty() && gaps_.front() == taken_ ? pc::uart8250::kLsrOverrun : 0;
}

void StreamLine::TakeByte() {
  if (in_.empty()) return;
  in_.pop_front();
  ++taken_;
  while (!gaps_.empty() && gaps_.front() < taken_) gaps_.pop_front();
}

void StreamLine::Transmit(uint8_t byte, uint64_t atNs) {
  if (!connected_) return;  // no carrier: the byte goes nowhere
  if (PendingOutput() == 0) {
    oldestUnsentNs_ = atNs;
    batchSeen_ = false;
  }
  if (telnet_)
    telnet_->Encode(byte, out_);
  else
    out_.push_back(byte);
  // Bytes are written in batches rather than one system call each. On a
  // line running live a batch spans at most a millisecond of line time,
  // what a 16550's FIFO sends in one burst at the top speeds; the bytes the
  // UART brings up to a time the machine has already looked at (a late
  // program's, caught up at a wake-up) are due together and go as one, at
  // the next pump or before the next sleep. While the caller is not
  // reading, only the pumps try again.
  bool live = atNs > lastPumpNs_;
  bool due = (live && atNs - oldestUnsentNs_ >= kFlushNs) || PendingOutput() >= 4096;
  if ((due && !writeBlocked_) || PendingOutput() > kOutputLimit) Flush();
}

void StreamLine::Pump(uint64_t nowNs) {
  if (!connected_) return;
  lastPumpNs_ = nowNs;
  size_t before = PendingOutput();
  if (!haveRead_ || nowNs < lastReadNs_ || nowNs - lastReadNs_ >= kReadGapNs) {
    haveRead_ = true;
    lastReadNs_ = nowNs;
    ReadAvailable();
  }
  // Output waits for its batch to be due (NextEventNs brings the pump then);
  // answers to the caller's telnet commands go at once. A batch is due a
  // millisecond after a pump first saw it (the bytes a wake-up's pump finds
  // new, the UART's first of those due meanwhile, wait for the rest the
  // program then catches up on). Its bytes' times are the
  // line's, which may stand some milliseconds behind the machine's after the
  // program was late (line.h): measured from them, every byte of a line
  // running behind would be due alone. Bytes further behind than any busy
  // line falls came from a line that stood still, and go at once.
  size_t pending = PendingOutput();
  if (pending == 0) return;
  if (!batchSeen_) {
    batchSeen_ = true;
    batchSeenNs_ = nowNs;
  }
  bool due = nowNs < batchSeenNs_ || nowNs - batchSeenNs_ >= kFlushNs || nowNs - oldestUnsentNs_ >= kStaleNs ||
             pending >= 4096;
  if (due || pending > before) Flush();
}

int StreamLine::PollFd() {
  // After the end of the connection the descriptor stays readable (end of
  // file): waking the idle wait for it would only spin. A full queue is
  // still read (and what does not fit dropped), so the descriptor is.
  return connected_ ? fd_ : -1;
}

uint64_t StreamLine::NextEventNs() {
  if (!connected_ || PendingOutput() == 0 || writeBlocked_) return UINT64_MAX;
  return (batchSeen_ ? batchSeenNs_ : oldestUnsentNs_) + kFlushNs;
}

bool StreamLine::ReadEndsLine(long result, int err) const {
  if (result == 0) return true;  // end of file: the caller hung up
  return err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
}

// A caller who sends faster than the door takes finds the queue full:
// what comes then is read all the same and dropped, as a UART's receiver
// loses what it has no room for, so the end of the connection behind a
// paste is seen as soon as it arrives. The byte that next enters the queue
// comes with the overrun.
void StreamLine::DropBeyondLimit() {
  lost_ += in_.size() - kInputLimit;
  in_.resize(kInputLimit);
  uint64_t at = taken_ + kInputLimit;
  if (!gaps_.empty() && gaps_.back() == at) return;
  if (gaps_.size() >= kGapLimit) gaps_.pop_back();  // one overrun told for two
  gaps_.push_back(at);
}

void StreamLine::ReadAvailable() {
  uint8_t buf[16384];
  // Until "try again", so an end of file right behind data is seen now;
  // at most kReadsPerPump reads, so a flood cannot hold the door.
  for (int reads = 0; connected_ && reads < kReadsPerPump; ++reads) {
    long n = kind_ == Kind::Socket ? long(::recv(fd_, buf, sizeof buf, MSG_DONTWAIT))
                                   : long(::read(fd_, buf, sizeof buf));
    if (n > 0) {
      if (telnet_) {
        telnet_->Decode(buf, size_t(n), in_, out_);  // answers go out in Pump's flush
      } else {
        in_.insert(in_.end(), buf, buf + n);
      }
      if (in_.size() > kInputLimit) DropBeyondLimit();
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (n < 0 && err == EINTR) continue;
    if (ReadEndsLine(n, err)) HangUp();
    break;
  }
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
