// The descriptor line on a socket pair: both directions in order, a slow or
// vanished caller, and output that never sits unsent.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "edges/line_stream.h"
#include "tests/support/host_clock.h"
#include "tests/support/sched_turn.h"

namespace {

using vtest::Deadline;
using vtest::HostNs;
using namespace std::chrono_literals;

using pc::host::StreamLine;

struct SocketPair {
  int ours = -1, peer = -1;
  explicit SocketPair(int type = SOCK_STREAM) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type, 0, sv), 0);
    ours = sv[0];
    peer = sv[1];
  }
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  void ClosePeer() {
    ::close(peer);
    peer = -1;
  }
};

// Reads from fd until `count` bytes arrived or five seconds passed.
std::string ReadExactly(int fd, size_t count) {
  std::string got;
  char buf[65536];
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    long n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// Pumps the line until `count` bytes can be taken or five seconds passed.
std::string TakeAll(StreamLine& line, size_t count) {
  std::string got;
  for (Deadline end(5s); got.size() < count && !end.Passed();) {
    line.Pump(HostNs());
    for (int b; (b = line.NextByte()) >= 0; line.TakeByte()) got.push_back(char(b));
    if (got.size() < count) {
      pollfd p{line.Fd(), POLLIN, 0};
      ::poll(&p, 1, 25);
    }
  }
  return got;
}

// What a test sends at once, each read before the next comes, so the
// queue fills exactly whatever the host's pace.
constexpr size_t kPiece = 16 * 1024;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
  return s;
}

TEST(StreamLine, CarriesBytesBothWaysWithCarrierUp) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  EXPECT_TRUE(line.Dcd());
  EXPECT_TRUE(line.Cts());
  EXPECT_TRUE(line.Dsr());
  EXPECT_EQ(line.PollFd(), sp.ours);
  EXPECT_EQ(line.NextByte(), -1);

  ASSERT_EQ(::write(sp.peer, "hi\r\xff", 4), 4);
  EXPECT_EQ(TakeAll(line, 4), std::string("hi\r\xff", 4));

  for (char c : std::string("bulletin\x00\xff", 10)) line.Transmit(uint8_t(c), 0);
  line.Pump(HostNs());
  EXPECT_EQ(ReadExactly(sp.peer, 10), std::string("bulletin\x00\xff", 10));
}

// A flood taken slowly, as a UART at line speed would take it: the queue
// stays bounded, and what finds it full is dropped (the host's buffers
// never hold the caller's hang-up back). What is kept is in order, the
// first queue-full whole, and the drops are counted.
TEST(StreamLine, KeepsBytesInOrderUnderAFloodAndDropsWhatFindsTheQueueFull) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  const std::string flood = Pattern(3 * StreamLine::kInputLimit + 123);
  std::thread writer([&] {
    size_t off = 0;
    while (off < flood.size()) {
      long n = ::send(sp.peer, flood.data() + off, flood.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    sp.ClosePeer();
  });
  std::string got;
  size_t most = 0, overruns = 0;
  for (Deadline end(10s); (line.Dcd() || line.NextByte() >= 0) && !end.Passed();) {
    line.Pump(HostNs());
    most = std::max(most, line.PendingInput());
    for (int i = 0; i < 4096 && line.NextByte() >= 0; ++i, line.TakeByte()) {
      if (line.NextByteErrors() & 0x02) ++overruns;
      got.push_back(char(line.NextByte()));
    }
    if (line.PendingInput() == 0) {
      pollfd p{sp.ours, POLLIN, 0};
      ::poll(&p, 1, 25);
    }
  }
  writer.join();
  EXPECT_LE(most, StreamLine::kInputLimit);
  ASSERT_EQ(got.size() + line.InputLost(), flood.size());
  ASSERT_GT(line.InputLost(), 0u);
  EXPECT_GT(overruns, 0u) << "the byte after a drop comes with an overrun";
  EXPECT_TRUE(got.compare(0, StreamLine::kInputLimit, flood, 0, StreamLine::kInputLimit) == 0);
  size_t at = 0;  // what was kept is the flood with runs left out, in order
  for (char c : got) {
    while (at < flood.size() && flood[at] != c) ++at;
    ASSERT_LT(at, flood.size());
    ++at;
  }
}

// The queue filled to its limit exactly, ten bytes more come: they are
// read and dropped (the descriptor stays polled, so the idle wait sees what
// comes, and reading it leaves nothing to spin on), and the next byte that
// finds room carries the overrun, as the chip's receiver would.
TEST(StreamLine, BytesThatFindTheQueueFullAreDroppedAsAnOverrun) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  const std::string bytes = Pattern(StreamLine::kInputLimit);
  uint64_t t = 0;
  for (size_t sent = 0; sent < bytes.size();) {
    size_t piece = std::min(kPiece, bytes.size() - sent);
    ASSERT_EQ(::send(sp.peer, bytes.data() + sent, piece, MSG_DONTWAIT | MSG_NOSIGNAL), long(piece)) << sent;
    sent += piece;
    line.Pump(t += StreamLine::kReadGapNs);
  }
  ASSERT_EQ(line.PendingInput(), StreamLine::kInputLimit);
  ASSERT_EQ(::send(sp.peer, "0123456789", 10, MSG_DONTWAIT | MSG_NOSIGNAL), 10);
  EXPECT_EQ(line.PollFd(), sp.ours);
  line.Pump(t += StreamLine::kReadGapNs);
  EXPECT_EQ(line.PendingInput(), StreamLine::kInputLimit);
  EXPECT_EQ(line.InputLost(), 10u);
  pollfd p{sp.ours, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing left to wake the idle wait";

  line.TakeByte();
  ASSERT_EQ(::send(sp.peer, "ab", 2, MSG_DONTWAIT | MSG_NOSIGNAL), 2);
  line.Pump(t += StreamLine::kReadGapNs);
  EXPECT_EQ(line.InputLost(), 11u) << "room for one: a kept, b dropped";
  size_t errored = 0;
  std::string last;
  for (int b; (b = line.NextByte()) >= 0; line.TakeByte()) {
    if (line.NextByteErrors() != 0) ++errored;
    last = std::string(1, char(b)) + (line.NextByteErrors() == 0x02 ? "!" : "");
  }
  EXPECT_EQ(errored, 1u);
  EXPECT_EQ(last, "a!") << "the byte behind the drop carries the overrun";
}

TEST(StreamLine, SlowCallerNeverBlocksAndGetsEverythingLater) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  const std::string text = Pattern(1500000);  // far more than the socket buffers hold
  uint64_t t = 0;
  for (char c : text) {
    line.Transmit(uint8_t(c), t);
    t += 86806;  // a character time at 115200
  }
  line.Pump(t);
  EXPECT_GT(line.PendingOutput(), 0u);
  EXPECT_EQ(line.NextEventNs(), UINT64_MAX) << "a blocked write is retried at pumps, not spun on";
  std::string got;
  std::thread reader([&] { got = ReadExactly(sp.peer, text.size()); });
  for (Deadline end(10s); line.PendingOutput() > 0 && !end.Passed();) {
    line.Pump(t);
    pollfd p{sp.ours, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  reader.join();
  EXPECT_TRUE(line.Dcd());
  ASSERT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

TEST(StreamLine, CallerWhoStopsReadingForGoodLosesCarrier) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  for (size_t i = 0; i < StreamLine::kOutputLimit + 600000 && line.Dcd(); ++i)
    line.Transmit(uint8_t(i), i * 1000);
  line.Pump(HostNs());
  EXPECT_FALSE(line.Dcd());
  EXPECT_EQ(line.PendingOutput(), 0u);
  line.Transmit('x', 0);  // goes nowhere
  EXPECT_EQ(line.PendingOutput(), 0u);
}

TEST(StreamLine, HangUpDropsCarrierButKeepsWhatArrived) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  ASSERT_EQ(::write(sp.peer, "bye", 3), 3);
  sp.ClosePeer();
  line.Pump(HostNs());
  EXPECT_FALSE(line.Dcd());
  EXPECT_FALSE(line.Cts());
  EXPECT_FALSE(line.Dsr());
  EXPECT_EQ(line.PollFd(), -1) << "end of file stays readable; polling it would spin";
  EXPECT_EQ(TakeAll(line, 3), "bye");
}

// A caller who pastes a megabyte and hangs up is gone at once, not once the
// door has read it all; what came before the hang-up can still be read.
TEST(StreamLine, AHangUpBehindAPasteDropsCarrierAtOnce) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  const std::string paste = Pattern(1000000);
  std::thread caller([&] {
    for (size_t off = 0; off < paste.size();) {
      long n = ::send(sp.peer, paste.data() + off, paste.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    sp.ClosePeer();
  });
  for (Deadline end(5s); line.Dcd() && !end.Passed();) {
    line.Pump(HostNs());
    pollfd p{sp.ours, POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  caller.join();
  EXPECT_FALSE(line.Dcd());
  ASSERT_EQ(line.PendingInput(), paste.size());
  std::string first;
  for (int i = 0; i < 10; ++i, line.TakeByte()) first.push_back(char(line.NextByte()));
  EXPECT_EQ(first, paste.substr(0, 10));
}

// A paste larger than the input queue, then the hang-up: the end of the
// connection waits behind bytes the queue has no room for, and is seen all
// the same, with nothing more read. Whether the queue was filled up to its
// limit by the last read or is full before the hang-up comes.
TEST(StreamLine, AHangUpBehindMoreThanTheQueueHoldsDropsCarrierAtOnce) {
  for (bool fullBeforeHangUp : {false, true}) {
    SCOPED_TRACE(fullBeforeHangUp ? "queue full before" : "queue filled by the last read");
    SocketPair sp;
    StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
    const std::string bytes = Pattern(StreamLine::kInputLimit + 5000);
    uint64_t t = 0;
    for (size_t sent = 0; sent < bytes.size();) {
      size_t piece = std::min(kPiece, bytes.size() - sent);
      ASSERT_EQ(::send(sp.peer, bytes.data() + sent, piece, MSG_DONTWAIT | MSG_NOSIGNAL), long(piece)) << sent;
      sent += piece;
      if (fullBeforeHangUp || sent < StreamLine::kInputLimit - kPiece)
        line.Pump(t += StreamLine::kReadGapNs);
    }
    EXPECT_TRUE(line.Dcd());
    sp.ClosePeer();
    line.Pump(t += StreamLine::kReadGapNs);
    EXPECT_FALSE(line.Dcd());
    ASSERT_EQ(line.PendingInput(), StreamLine::kInputLimit);
    EXPECT_TRUE(TakeAll(line, StreamLine::kInputLimit) == bytes.substr(0, StreamLine::kInputLimit));
  }
}

TEST(StreamLine, WritingToAVanishedCallerRaisesNoSignal) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end this test program
  {
    SocketPair sp;
    StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
    sp.ClosePeer();
    for (int i = 0; i < 10000 && line.Dcd(); ++i) {
      line.Transmit('x', uint64_t(i) * 2000000);
      line.Pump(uint64_t(i) * 2000000);
    }
    EXPECT_FALSE(line.Dcd());
    line.Transmit('y', 0);
    line.Pump(HostNs());
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(StreamLine, AnIdleTransmitterSendsTheHeldBatchAtOnce) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  line.Transmit('a', 5000000);
  EXPECT_EQ(line.PendingOutput(), 1u);
  line.TransmitterIdle();
  EXPECT_EQ(line.PendingOutput(), 0u);
  EXPECT_EQ(line.NextEventNs(), UINT64_MAX);  // no wake-up left to ask for
  EXPECT_EQ(ReadExactly(sp.peer, 1), "a");
}

TEST(StreamLine, OutputIsFlushedWithinAMillisecondOfLineTime) {
  SocketPair sp;
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  EXPECT_EQ(line.NextEventNs(), UINT64_MAX);
  line.Transmit('a', 5000000);
  // Not yet written, but the line asks to be woken to write it.
  EXPECT_EQ(line.NextEventNs(), 5000000 + StreamLine::kFlushNs);
  line.Transmit('b', 5000000 + StreamLine::kFlushNs);  // a millisecond later: written now
  EXPECT_EQ(line.PendingOutput(), 0u);
  EXPECT_EQ(ReadExactly(sp.peer, 2), "ab");
  line.Transmit('c', 9000000);
  line.Pump(9000000);  // a pump writes a batch once it is due, not before
  EXPECT_EQ(line.PendingOutput(), 1u);
  line.Pump(line.NextEventNs());
  EXPECT_EQ(line.PendingOutput(), 0u);
  EXPECT_EQ(ReadExactly(sp.peer, 1), "c");
}

// Each write the line made, on a socket pair that keeps writes apart.
std::vector<std::string> Writes(int fd) {
  std::vector<std::string> got;
  char buf[65536];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
    long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.emplace_back(buf, size_t(n));
  }
  return got;
}

// What the UART of a late program brings at a wake-up fell due by a time
// the machine had already looked at: it goes as one write before the
// machine sleeps again. On a line running live, a batch spans at most a
// millisecond of line time. Every byte arrives, in order.
TEST(StreamLine, WritesWhatFellDueTogetherAsOne) {
  SocketPair sp(SOCK_SEQPACKET);
  StreamLine line(sp.ours, StreamLine::Kind::Socket, true);
  const uint64_t wake = 50000000, character = 86806;  // 10 bits at 115200 bps
  line.Pump(wake);
  const std::string caughtUp = "three milliseconds of a bulletin, caught up at once";
  for (size_t i = 0; i < caughtUp.size(); ++i)
    line.Transmit(uint8_t(caughtUp[i]), wake - (caughtUp.size() - i) * character);
  EXPECT_EQ(line.PendingOutput(), caughtUp.size()) << "held for the rest of the wake-up";
  line.SendNow();  // as the UART asks before the machine sleeps
  EXPECT_EQ(Writes(sp.peer), std::vector<std::string>{caughtUp});

  std::string live;
  for (uint64_t i = 1; i <= 40; ++i) {
    line.Transmit(uint8_t('a' + i % 26), wake + i * character);
    line.Pump(wake + i * character);
    live += char('a' + i % 26);
  }
  line.SendNow();  // as the UART asks before the machine sleeps
  std::vector<std::string> writes = Writes(sp.peer);
  std::string joined;
  for (const std::string& w : writes) {
    EXPECT_LE(w.size(), StreamLine::kFlushNs / character + 2) << "more than a millisecond of the line in one write";
    joined += w;
  }
  EXPECT_EQ(joined, live);
  EXPECT_GE(writes.size(), 3u);
}

}  // namespace

// The thread that makes a caller's line is the door's, which paces it: it
// asks for short turns on the CPU, and keeps its priority.
TEST(StreamLine, TheThreadThatMakesALineAsksForShortTurns) {
  int64_t after = 0;
  int niceBefore = 0, niceAfter = 0;
  std::thread door([&] {
    niceBefore = ::getpriority(PRIO_PROCESS, 0);
    SocketPair s;
    StreamLine line(s.ours, StreamLine::Kind::Socket, true);
    after = vtest::TurnOfThread();
    niceAfter = ::getpriority(PRIO_PROCESS, 0);
  });
  door.join();
  EXPECT_EQ(after, int64_t(pc::host::kShortTurnNs));
  EXPECT_EQ(niceAfter, niceBefore);
}
