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

// The one pump of every way in that carries a caller's bytes on a thread of
// the caller's process (SSH, rlogin, the web page, sysx door's relay): the
// thread takes no signal, so the process keeps them where it waits for them,
// and it ends by one rule. Finish gives the body graceMs to end by itself
// (it sends what the door and the dialog wrote last and closes the caller's
// connection in order), then asks it to stop (StopFd readable, Stopping
// true, and wake called for a body that waits elsewhere), and joins it.
class Pump {
 public:
  Pump();  // throws Failure without its pipes
  ~Pump() { Finish(0, nullptr); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  void Start(std::function<void()> body);
  void Finish(int graceMs, const std::function<void()>& wake);
  // Readable once the body must end now, whatever is left to send.
  int StopFd() const { return stopRead_.Get(); }
  bool Stopping() const { return stopping_; }
  // Readable once the body has ended.
  int DoneFd() const { return doneRead_.Get(); }

 private:
  pc::host::UniqueFd stopRead_, stopWrite_;
  pc::host::UniqueFd doneRead_, doneWrite_;  // written by the body's thread as it ends
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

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

  bool Telnet() const override { return false; }
  const CallerHints& Hints() const override { return hints_; }

  static constexpr int kGraceMs = 3000;

  // Sends what it can of pending to fd without waiting and drops what went;
  // false when the other side is gone.
  static bool SendSome(int fd, std::string& pending);

 protected:
  // The pump's end, non-blocking; the pump closes it (CloseFar) when the
  // caller goes, which the door reads as a lost carrier.
  int FarFd() const { return far_.Get(); }
  void CloseFar();
  // Readable once the pump must end now, whatever is left to send.
  int StopFd() const { return pump_.StopFd(); }
  // Runs body on the pump's thread. The derived class's destructor calls
  // Finish() before its members go.
  void Start(std::function<void()> body) { pump_.Start(std::move(body)); }
  void Finish();

  CallerHints hints_;

 private:
  pc::host::UniqueFd far_;
  Pump pump_;
  bool finished_ = false;
};

// Writes all of data to a non-blocking descriptor, waiting for room up to
// deadlineMs (MonotonicNowMs) or until stopFd (or -1) is readable. False
// when it could not.
bool WriteAllBy(int fd, const char* data, size_t size, long long deadlineMs, int stopFd);

}  // namespace sysx
