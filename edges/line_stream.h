// A caller's line over a host descriptor: a connected socket, a terminal or
// any other byte stream. It never blocks the door: what arrives is read in
// Pump into an input queue that the UART takes from at its own pace, and
// what the UART sends is queued and written as the descriptor accepts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "edges/unique_fd.h"
#include "platform/line.h"

namespace pc::host {

class TelnetCodec;

// The calling thread (and what it starts after) asks the kernel's scheduler
// for short turns on a core, kShortTurnNs at a time. A door pacing its
// caller's line wakes every few milliseconds for a few tens of
// microseconds; on a host that is starting many calls at once, each
// start-up and login takes a core for milliseconds, and a door behind them
// in the run queue was seen to wait tens of milliseconds at a wake-up, its
// bytes leaving late. A thread asking for a shorter turn is given its turn
// sooner (earliest eligible virtual deadline first). No privilege is
// needed, the door's share of the CPU is unchanged, and a kernel without
// such turns ignores the request.
void AskForShortTurns();
constexpr uint64_t kShortTurnNs = 500000;

class StreamLine : public pc::LineEdge {
 public:
  enum class Kind { Socket, Terminal, Stream };

  // Takes over fd, closed when the line goes. The thread that makes the
  // line is the one that paces it (AskForShortTurns).
  StreamLine(UniqueFd fd, Kind kind);
  ~StreamLine() override;
  StreamLine(const StreamLine&) = delete;
  StreamLine& operator=(const StreamLine&) = delete;

  // Telnet framing on both directions from now on. hostsCaller: the door
  // itself took the caller's connection (a listen: or connect: line), so it
  // offers to echo and to suppress go-ahead at once, for the caller's client
  // to leave its line mode; on a line handed over by a BBS that negotiated
  // already, the door only refuses what it is asked.
  void UseTelnet(bool hostsCaller);
  // The descriptor's file status flags as another process shares them (an
  // inherited descriptor we made non-blocking): put back at the end, so the
  // BBS does not find its own descriptor non-blocking after the door.
  void RestoreStatusFlagsAtEnd(int flags) {
    restoreFlags_ = true;
    savedStatusFlags_ = flags;
  }

  bool Dcd() override { return connected_; }
  int NextByte() override;
  // An overrun for the first byte queued after bytes were dropped.
  uint8_t NextByteErrors() override;
  void TakeByte() override;
  void Transmit(uint8_t byte, uint64_t atNs) override;
  void Pump(uint64_t nowNs) override;
  int PollFd() override;
  void NothingToRead(uint64_t nowNs) override {
    haveRead_ = true;  // as good as a read that found nothing
    lastReadNs_ = nowNs;
  }
  uint64_t NextEventNs() override;
  bool OutputPending() override { return connected_ && PendingOutput() > 0; }
  // The last bytes of a burst (an echo, the end of a screen) go at once
  // instead of waiting out the batch's millisecond.
  void TransmitterIdle() override { SendNow(); }
  // Nor does a batch wait out the machine's sleep (the UART asks before it):
  // at a wake-up the UART hands over all that fell due meanwhile, and it
  // goes before the next.
  void SendNow() override {
    if (connected_ && PendingOutput() > 0 && !writeBlocked_) Flush();
  }

  bool Connected() const { return connected_; }
  size_t PendingInput() const { return in_.size(); }
  // The caller's bytes dropped because the input queue was full.
  uint64_t InputLost() const { return lost_; }
  size_t PendingOutput() const { return out_.size() - outHead_; }
  int Fd() const { return fd_; }

  // Input the door has not taken beyond this is dropped as it arrives (an
  // overrun, as on a UART whose receiver is full), so a caller who pastes a
  // lot and hangs up is seen to be gone at once, not after the door has
  // read it all; unsent output beyond kOutputLimit means the caller has
  // stopped reading for minutes at full speed, and the line counts as gone.
  // The input queue is large so that only a paste far beyond what a door
  // takes loses anything.
  static constexpr size_t kInputLimit = 2 * 1024 * 1024;
  // Reads of the descriptor at most in one pump.
  static constexpr int kReadsPerPump = 64;
  static constexpr size_t kOutputLimit = 4 * 1024 * 1024;
  // A batch spans at most this much line time, and waits at most this long
  // after its last byte before a write is tried.
  static constexpr uint64_t kFlushNs = 1000000;
  // Beyond the 20 ms the line absorbs of a late program (platform/line.h).
  static constexpr uint64_t kStaleNs = 50000000;
  // The UART pumps its line at every register access; the descriptor is
  // read at most this often (a few character times at the top speed), and
  // whenever the idle wait saw it readable that long after the last read.
  static constexpr uint64_t kReadGapNs = 250000;

 protected:
  // The connection has ended: carrier drops, output goes nowhere from now on.
  void HangUp();
  void ReadAvailable();
  void DropBeyondLimit();
  void Flush();
  // A read of 0 bytes or an error other than "try again".
  virtual bool ReadEndsLine(long result, int err) const;

  int fd_;
  Kind kind_;
  UniqueFd owned_;  // fd_'s owner
  bool connected_ = true;

 private:
  std::deque<uint8_t> in_;
  uint64_t taken_ = 0;  // bytes the UART took from the queue, all told
  // Where bytes were dropped: the count of bytes taken at which the byte
  // behind each gap comes (at most kGapLimit kept).
  std::deque<uint64_t> gaps_;
  static constexpr size_t kGapLimit = 1024;
  uint64_t lost_ = 0;
  std::vector<uint8_t> out_;
  size_t outHead_ = 0;
  bool writeBlocked_ = false;  // the descriptor took no more at the last try
  uint64_t oldestUnsentNs_ = 0;  // the line time of the batch's first byte
  bool batchSeen_ = false;       // a pump has seen the batch,
  uint64_t batchSeenNs_ = 0;     // first at this machine time
  uint64_t lastPumpNs_ = 0;      // the machine time of the last pump
  bool haveRead_ = false;
  uint64_t lastReadNs_ = 0;
  std::unique_ptr<TelnetCodec> telnet_;
  bool restoreFlags_ = false;
  int savedStatusFlags_ = 0;
};

}  // namespace pc::host
