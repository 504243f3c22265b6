#include "bbs/ways_in/transport_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "edges/signal_wake.h"

namespace sysx {

Pump::Pump() {
  if (!pc::host::Pipe(O_CLOEXEC | O_NONBLOCK, stopRead_, stopWrite_) ||
      !pc::host::Pipe(O_CLOEXEC | O_NONBLOCK, doneRead_, doneWrite_))
    throw Failure(std::string("pipe: ") + std::strerror(errno));  // the members close what was made
}

void Pump::Start(std::function<void()> body) {
  int doneWrite = doneWrite_.Get();  // outlives the thread: Finish joins it first
  thread_ = pc::host::ThreadWithoutSignals([body = std::move(body), doneWrite] {
    body();
    [[maybe_unused]] ssize_t n = ::write(doneWrite, "d", 1);
  });
}

void Pump::Finish(int graceMs, const std::function<void()>& wake) {
  if (thread_.joinable()) {
    long long end = MonotonicNowMs() + graceMs;
    for (;;) {
      pollfd p{doneRead_.Get(), POLLIN, 0};
      long long left = end - MonotonicNowMs();
      if (left <= 0 || ::poll(&p, 1, int(left)) > 0) break;
    }
    stopping_ = true;
    [[maybe_unused]] ssize_t n = ::write(stopWrite_.Get(), "s", 1);
    if (wake) wake();
    thread_.join();
  }
  for (pc::host::UniqueFd* end : {&stopRead_, &stopWrite_, &doneRead_, &doneWrite_}) end->Reset();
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
  pump_.Finish(kGraceMs, nullptr);
  CloseFar();
}

PumpedStream::~PumpedStream() { Finish(); }

bool PumpedStream::SendSome(int fd, std::string& pending) {
  if (pending.empty()) return true;
  ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) pending.erase(0, size_t(n));
  return n >= 0 || errno == EAGAIN || errno == EINTR;
}

bool WriteAllBy(int fd, const char* data, size_t size, long long deadlineMs, int stopFd) {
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
    pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    if (::poll(p, stopFd >= 0 ? 2 : 1, int(left)) < 0 && errno != EINTR) return false;
    if (stopFd >= 0 && (p[1].revents & POLLIN)) return false;
  }
  return true;
}

}  // namespace sysx
