// A caller's stream for a way in that speaks a protocol of its own over the
// caller's connection (SSH, rlogin's in-band window messages): the rest of
// serve and the door get one end of a socket pair, and the pump carries
// bytes between the other end and the connection, in steps of the
// process's one poll loop.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "bbs/ways_in/transport.h"
#include "edges/unique_fd.h"

namespace sysx {

// What a pump carries, one step at a time. It never waits itself: every
// wait of its process (the dialog's reads and writes, the door runner's
// wait for the door, the opening's wait for the caller's process) polls the
// body's descriptors beside its own and lets the body take its step, as
// sshd's session loop serves the channel and the child in one poll.
class PumpBody {
 public:
  virtual ~PumpBody() = default;
  // Appends the descriptors it waits on now (an fd of -1 is passed over);
  // returns how long it may wait at most in milliseconds, -1 for as long as
  // none of them is ready.
  virtual int Want(std::vector<pollfd>& fds) = 0;
  // After each poll, with the entries Want appended, their revents set (all
  // 0 when only the time passed or another's descriptor woke the poll).
  // False once it has ended; it is not asked again.
  virtual bool Step(const pollfd* fds) = 0;
  // The grace is over: it ends now, whatever is left to send.
  virtual void Stop() {}
};

// The one pump of every way in that carries a caller's bytes (SSH, rlogin,
// the web page, sysx door's relay). At most one runs in a thread, and
// from Start to Finish every PollWithPump of that thread steps its body: a
// caller's process has that one thread. It ends by one rule: Finish gives the body graceMs to end by itself (it
// sends what the door and the dialog wrote last and closes the caller's
// connection in order), then stops it.
class Pump {
 public:
  Pump() = default;
  ~Pump() { Finish(0); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Throws Failure when another pump already runs in this thread.
  void Start(PumpBody& body);
  void Finish(int graceMs);
  // True from Start until the body ended or was stopped.
  bool Running() const { return body_ != nullptr; }

 private:
  friend int PollWithPump(pollfd* fds, nfds_t count, int timeoutMs);
  friend int PollUntilPumpEnds(pollfd* fds, nfds_t count, int timeoutMs);
  // untilEnd: also over once the body has ended.
  int Poll(pollfd* fds, nfds_t count, int timeoutMs, bool untilEnd);

  PumpBody* body_ = nullptr;
  bool stepping_ = false;
  std::vector<pollfd> polled_;
};

// As ::poll, for every wait of a process that may run a pump: the thread's
// pump's descriptors are polled beside fds and its body steps after each
// poll, until one of fds is ready (their count is returned, their revents
// set), timeoutMs has passed (0; -1 waits without end) or a signal came
// (-1, errno EINTR). Without a pump it is ::poll itself.
int PollWithPump(pollfd* fds, nfds_t count, int timeoutMs);
// As PollWithPump, and over (0) as well once no pump runs on this thread:
// the wait of a process that lives for its pump's call alone.
int PollUntilPumpEnds(pollfd* fds, nfds_t count, int timeoutMs);

class PumpedStream : public CallerStream, protected PumpBody {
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
  // The body (this stream's Want and Step) steps in the process's waits
  // from now on. The derived class's destructor calls Finish() before its
  // members go.
  void Start() { pump_.Start(*this); }
  void Finish();

  CallerHints hints_;

 private:
  pc::host::UniqueFd far_;
  Pump pump_;
  bool finished_ = false;
};

// Writes all of data to a non-blocking descriptor, waiting for room (in
// PollWithPump) up to deadlineMs (MonotonicNowMs). False when it could
// not.
bool WriteAllBy(int fd, const char* data, size_t size, long long deadlineMs);

}  // namespace sysx
