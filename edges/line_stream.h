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

#include "platform/line.h"

namespace pc::host {

class TelnetCodec;

class StreamLine : public pc::LineEdge {
 public:
  enum class Kind { Socket, Terminal, Stream };

  // Takes over fd (closed on destruction when ownsFd).
  StreamLine(int fd, Kind kind, bool ownsFd);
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
  void TransmitterIdle() override {
    if (connected_ && PendingOutput() > 0 && !writeBlocked_) Flush();
  }

  bool Connected() const { return connected_; }
  size_t PendingInput() const { return in_.size(); }
  size_t PendingOutput() const { return out_.size() - outHead_; }
  int Fd() const { return fd_; }

  // Unread input beyond this stays in the host's buffers (the caller's side
  // then sees flow control); unsent output beyond this means the caller has
  // stopped reading for minutes at full speed, and the line counts as gone.
  // The input queue is large so that a caller who pastes a lot and hangs up
  // is seen to be gone at once, not after the door has read it all.
  static constexpr size_t kInputLimit = 2 * 1024 * 1024;
  // A full queue is read again (and its descriptor polled) only once this
  // much has room: a flood costs one read per chunk, not one per byte taken.
  static constexpr size_t kInputChunk = 16 * 1024;
  static constexpr size_t kOutputLimit = 4 * 1024 * 1024;
  // Output sits at most this long (machine time) before a write is tried.
  static constexpr uint64_t kFlushNs = 1000000;
  // The UART pumps its line at every register access; the descriptor is
  // read at most this often (a few character times at the top speed), and
  // whenever the idle wait saw it readable that long after the last read.
  static constexpr uint64_t kReadGapNs = 250000;

 protected:
  // The connection has ended: carrier drops, output goes nowhere from now on.
  void HangUp();
  void ReadAvailable();
  void SeeHangUpBehindInput();
  bool InputRoom() const;  // room for a chunk of input
  void Flush();
  // A read of 0 bytes or an error other than "try again".
  virtual bool ReadEndsLine(long result, int err) const;

  int fd_;
  Kind kind_;
  bool ownsFd_;
  bool connected_ = true;

 private:
  std::deque<uint8_t> in_;
  std::vector<uint8_t> out_;
  size_t outHead_ = 0;
  bool writeBlocked_ = false;  // the descriptor took no more at the last try
  uint64_t oldestUnsentNs_ = 0;
  bool haveRead_ = false;
  uint64_t lastReadNs_ = 0;
  std::unique_ptr<TelnetCodec> telnet_;
  bool restoreFlags_ = false;
  int savedStatusFlags_ = 0;
};

}  // namespace pc::host
