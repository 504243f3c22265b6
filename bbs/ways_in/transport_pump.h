// A caller's stream for a way in that speaks a protocol of its own over the
// caller's connection (SSH, rlogin's in-band window messages): the rest of
// serve and the door get one end of a socket pair, and a thread of the
// caller's process carries bytes between the other end and the connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "bbs/ways_in/transport.h"

namespace sysx {

class PumpedStream : public CallerStream {
 public:
  // Makes the socket pair (both ends close-on-exec: the door gets its own
  // copy of Fd() from serve, nothing else of the pump). Throws Failure.
  explicit PumpedStream(CallerHints hints);
  // Closes Fd() unless its holder already did, gives the pump kGraceMs to
  // send what the door and the dialog wrote last and close the caller's
  // connection in order, then ends it.
  ~PumpedStream() override;
  PumpedStream(const PumpedStream&) = delete;
  PumpedStream& operator=(const PumpedStream&) = delete;

  int Fd() const override { return fd_; }
  bool Telnet() const override { return false; }
  const CallerHints& Hints() const override { return hints_; }

  static constexpr int kGraceMs = 3000;

  // Sends what it can of pending to fd without waiting and drops what went;
  // false when the other side is gone.
  static bool SendSome(int fd, std::string& pending);

 protected:
  // The pump's end, non-blocking; the pump closes it (CloseFar) when the
  // caller goes, which the door reads as a lost carrier.
  int FarFd() const { return far_; }
  void CloseFar();
  // Readable once the pump must end now, whatever is left to send.
  int StopFd() const { return stop_[0]; }
  // Runs body on the pump's thread, with every signal blocked there so the
  // caller's process keeps taking them where it waits for them. The
  // derived class's destructor calls Finish() before its members go.
  void Start(std::function<void()> body);
  void Finish();

  CallerHints hints_;

 private:
  int fd_ = -1, far_ = -1;
  int stop_[2] = {-1, -1};
  int done_[2] = {-1, -1};  // written by the pump as it ends
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::thread thread_;
  bool finished_ = false;
};

// Writes all of data to a non-blocking descriptor, waiting for room up to
// deadlineMs (MonotonicNowMs) or until stopFd (or -1) is readable. False
// when it could not.
bool WriteAllBy(int fd, const char* data, size_t size, long long deadlineMs, int stopFd);

}  // namespace sysx
