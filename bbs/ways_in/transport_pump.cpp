#include "bbs/ways_in/transport_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "edges/line_stream.h"

namespace sysx {

namespace {

// The pump whose body steps in the waits of the thread that started it:
// in a caller's process, its one thread.
thread_local Pump* gRunning = nullptr;

// The shorter of two waits, -1 being none.
int Sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

void Pump::Start(PumpBody& body) {
  if (gRunning != nullptr && gRunning != this) throw Failure("a second pump in one process");
  body_ = &body;
  gRunning = this;
  // The pump hands each of the door's bursts on as it comes: like the
  // door, the thread it steps in is given its turn soon after it wakes.
  pc::host::AskForShortTurns();
}

void Pump::Finish(int graceMs) {
  long long end = MonotonicNowMs() + graceMs;
  for (long long left; body_ != nullptr && (left = end - MonotonicNowMs()) > 0;) Poll(nullptr, 0, int(left), true);
  if (body_ != nullptr) body_->Stop();
  body_ = nullptr;
  if (gRunning == this) gRunning = nullptr;
}

int Pump::Poll(pollfd* fds, nfds_t count, int timeoutMs, bool untilEnd) {
  const long long end = timeoutMs < 0 ? 0 : MonotonicNowMs() + timeoutMs;
  for (;;) {
    int wait = timeoutMs < 0 ? -1 : int(std::max(0LL, end - MonotonicNowMs()));
    polled_.assign(fds, fds + count);
    PumpBody* body = body_;
    if (body != nullptr) wait = Sooner(wait, body->Want(polled_));
    int r = ::poll(polled_.data(), polled_.size(), wait);
    if (r < 0) return r;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = polled_[i].revents;
      if (fds[i].revents != 0) ++ready;
    }
    if (body != nullptr) {
      // A body that waits in a wait of its own would step again inside
      // its step: that wait polls only its own descriptors.
      stepping_ = true;
      bool goesOn = body->Step(polled_.data() + count);
      stepping_ = false;
      if (!goesOn) body_ = nullptr;
    }
    if (ready > 0) return ready;
    if (untilEnd && body_ == nullptr) return 0;
    if (timeoutMs >= 0 && MonotonicNowMs() >= end) return 0;
  }
}

int PollWithPump(pollfd* fds, nfds_t count, int timeoutMs) {
  if (gRunning == nullptr || gRunning->stepping_) return ::poll(fds, count, timeoutMs);
  return gRunning->Poll(fds, count, timeoutMs, false);
}

int PollUntilPumpEnds(pollfd* fds, nfds_t count, int timeoutMs) {
  if (gRunning == nullptr || !gRunning->Running()) return 0;
  if (gRunning->stepping_) return ::poll(fds, count, timeoutMs);
  return gRunning->Poll(fds, count, timeoutMs, true);
}

PumpedStream::PumpedStream(CallerHints hints) : hints_(std::move(hints)) {
  pc::host::UniqueFd near;
  if (!pc::host::SocketPair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, near, far_))
    throw Failure(std::string("socketpair: ") + std::strerror(errno));
  TakeFd(std::move(near));
  ::fcntl(far_.Get(), F_SETFL, ::fcntl(far_.Get(), F_GETFL) | O_NONBLOCK);
}

void PumpedStream::CloseFar() { far_.Reset(); }

void PumpedStream::Finish() {
  if (finished_) return;
  finished_ = true;
  // Closing the door's end (unless it was given away, and its taker closed
  // it) is what tells the pump the door and the dialog are done.
  Hangup();
  pump_.Finish(kGraceMs);
  CloseFar();
}

PumpedStream::~PumpedStream() { Finish(); }

bool PumpedStream::SendSome(int fd, std::string& pending) {
  if (pending.empty()) return true;
  ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) pending.erase(0, size_t(n));
  return n >= 0 || errno == EAGAIN || errno == EINTR;
}

bool WriteAllBy(int fd, const char* data, size_t size, long long deadlineMs) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    long long left = deadlineMs - MonotonicNowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (PollWithPump(&p, 1, int(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace sysx
