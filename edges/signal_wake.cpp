/*
 * Wakes a poll loop from a signal handler through a pipe, and starts helper threads that leave
 * signals to the others.
 */
#include "edges/signal_wake.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pc::host {

bool SignalWake::Open() {
  Close();
  return Pipe(O_NONBLOCK | O_CLOEXEC, read_, write_);
}

void SignalWake::Close() {
  read_.Reset();
  write_.Reset();
}

void SignalWake::Drain() const {
  char buf[64];
  // The read end is non-blocking, so an empty pipe ends the loop: 100 bytes take reads of 64 and
  // 36, then a failing one.
  while (read_.Valid() && ::read(read_.Get(), buf, sizeof buf) > 0) {
  }
}

void SignalWake::Notify(int writeFd) {
  if (writeFd < 0) return;
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(writeFd, &byte, 1);
  errno = saved;
}

std::thread ThreadWithoutSignals(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The new thread inherits the mask in force here, so it starts with signals already blocked.
  std::thread thread(std::move(body));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

void CatchSignal(int sig, void (*handler)(int), bool restart) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace pc::host
