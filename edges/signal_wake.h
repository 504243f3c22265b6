// A signal's arrival as a byte on a pipe (the self-pipe), so that a poll loop
// wakes for it: every program here that waits in poll and must end on a
// signal (serve, the bridge, attach, the door's stop request) uses this one.
// A handler may only do what is async-signal-safe: it stores its flag and
// calls SignalWake::Notify with the write end it was given.
#pragma once

#include <functional>
#include <thread>

#include "edges/unique_fd.h"

namespace pc::host {

class SignalWake {
 public:
  SignalWake() = default;
  SignalWake(const SignalWake&) = delete;
  SignalWake& operator=(const SignalWake&) = delete;
  ~SignalWake() { Close(); }

  // Opens the pipe, both ends non-blocking and closed on exec; false (errno
  // set) when it cannot.
  bool Open();
  void Close();
  bool IsOpen() const { return read_.Valid(); }
  int ReadFd() const { return read_.Get(); }
  int WriteFd() const { return write_.Get(); }
  // Reads away what the handlers wrote.
  void Drain() const;

  // From a signal handler: one byte to writeFd (nothing when it is -1), with
  // errno kept as the interrupted code had it. A full pipe already wakes.
  static void Notify(int writeFd);

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// Installs handler for sig with every other signal let through; restart
// says whether a blocked call goes on after it (SA_RESTART) or returns
// EINTR so that its caller sees the flag at once.
void CatchSignal(int sig, void (*handler)(int), bool restart);

// A thread that takes no signal: a process's handlers and the loops they wake
// belong to its main thread, never to a helper thread that happens to run.
std::thread ThreadWithoutSignals(std::function<void()> body);

}  // namespace pc::host
