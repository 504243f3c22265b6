// The rlogin way in on its own: the opening however it is split, what it
// tells, the refusals, the window messages kept from the door, and the
// line between a loopback client and the door's end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/sysx/caller_side.h"
#include "tests/sysx/read_until.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/ways_in/transport_rlogin.h"

namespace sysx {
namespace {

// Appends each value as one char, so a 0 stays in the string as a byte like the others; built from
// a C string, the text would end at the first NUL.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}


// The length has to be given because the text starts with a NUL and a plain literal would make an
// empty string: 1 + 5 + 1 + 11 + 1 + 14 + 1 = 34 bytes, the fourth NUL included.
const std::string kOpening = std::string("\0board\0[NOVA]alice\0ansi-bbs/38400\0", 34);

// Feed returns how many bytes belonged to the opening, so the caller can keep the rest as typed
// keys. With the cut at 7, the first call takes 7 and leaves the state at More; the second gets 31
// bytes and takes 27, leaving "keys". The cut at 34 is Done after the first call, and the second
// must then take 0.
TEST(RloginOpening, IsTakenHoweverItIsSplitAndWhatFollowsStaysTheCallers) {
  for (size_t cut = 0; cut <= kOpening.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    RloginOpening o;
    std::string first = kOpening.substr(0, cut), rest = kOpening.substr(cut) + "keys";
    EXPECT_EQ(o.Feed(first.data(), first.size()), first.size());
    EXPECT_EQ(o.state(), cut == kOpening.size() ? RloginOpening::State::Done : RloginOpening::State::More);
    EXPECT_EQ(o.Feed(rest.data(), rest.size()), kOpening.size() - cut);
    ASSERT_EQ(o.state(), RloginOpening::State::Done);
    EXPECT_EQ(o.clientUser, "board");
    EXPECT_EQ(o.serverUser, "[NOVA]alice");
    EXPECT_EQ(o.terminal, "ansi-bbs/38400");
  }
}

// Each field is held to its limit while it is being read: the long terminal type has no closing
// NUL, yet is already Malformed at its 65th character. A field of exactly 64 still passes, and a
// missing NUL alone leaves the state at More.
TEST(RloginOpening, AMalformedOneIsRefusedWithItsReason) {
  std::string longUser(RloginOpening::kUserLimit + 1, 'u');
  std::string longTerm(RloginOpening::kTerminalLimit + 1, 't');
  struct Case {
    std::string bytes;
    RloginOpening::State state;
    std::string why;
  } cases[] = {
      {"alice\0alice\0ansi/9600\0", RloginOpening::State::Malformed, "does not begin with a NUL"},
      {std::string("\0", 1) + longUser + '\0', RloginOpening::State::Malformed, "the board's user is longer than 64"},
      {std::string("\0b\0", 3) + longUser + '\0', RloginOpening::State::Malformed, "the user name is longer than 64"},
      {std::string("\0b\0a\0", 5) + longTerm, RloginOpening::State::Malformed, "the terminal type is longer than 64"},
      // Missing NULs: still waiting for the rest, which the deadline ends.
      {std::string("\0board\0alice", 12), RloginOpening::State::More, ""},
      {std::string("\0board\0alice\0ansi/9600", 22), RloginOpening::State::More, ""},
      // Exactly at the limits is fine.
      {std::string("\0", 1) + std::string(64, 'u') + '\0' + std::string(64, 'v') + '\0' + std::string(64, 't') + '\0',
       RloginOpening::State::Done, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RloginOpening o;
    o.Feed(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(o.state(), c.state);
    // For cases with no reason given this holds whatever why() returns, since an empty string is
    // found in every string; there the state is the real check.
    EXPECT_NE(o.why().find(c.why), std::string::npos) << o.why();
  }
}

// A tag is taken off only when its bracket closes: "[NOVA]Bob Smith" gives NOVA and Bob Smith,
// "[]carol" gives no tag and carol, while "[open" stays whole as the name. The speed behind the
// slash becomes 0 if it is absent, not a number (96OO has letters) or not one of the accepted
// speeds, as with 110 and 230400; the terminal type before the slash is kept all the same.
TEST(RloginOpening, TellsTheNameTheBoardsTagTheTerminalAndASpeedALineCanHave) {
  struct Case {
    std::string user, terminal;
    std::string name, tag, type;
    int32_t baud;
  } cases[] = {
      {"alice", "ansi/38400", "alice", "", "ansi", 38400},
      {"[NOVA]Bob Smith", "xterm/115200", "Bob Smith", "NOVA", "xterm", 115200},
      {"[]carol", "vt100/300", "carol", "", "vt100", 300},
      {"[open", "ansi/230400", "[open", "", "ansi", 0},
      {"dave", "ansi/110", "dave", "", "ansi", 0},
      {"erin", "ansi/96OO", "erin", "", "ansi", 0},
      {"frank", "ansi", "frank", "", "ansi", 0},
      {"", "/2400", "", "", "", 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.terminal);
    RloginOpening o;
    std::string bytes = std::string(1, '\0') + "board" + '\0' + c.user + '\0' + c.terminal + '\0';
    o.Feed(bytes.data(), bytes.size());
    ASSERT_EQ(o.state(), RloginOpening::State::Done);
    CallerHints h;
    TakeRloginOpening(o, h);
    EXPECT_EQ(h.nameHint, c.name);
    EXPECT_EQ(h.tag, c.tag);
    EXPECT_EQ(h.terminalType, c.type);
    EXPECT_EQ(h.baud, c.baud);
  }
}

TEST(RloginWindowFilter, KeepsWindowMessagesFromTheDoorHoweverTheyAreSplit) {
  // Two FFh bytes and "ss" introduce four 16-bit numbers, high byte first, rows before columns: 0,
  // 25 is 25 rows and 0, 80 is 80 columns. The whole message is 12 bytes.
  std::string message = Bytes({0xFF, 0xFF, 's', 's', 0, 25, 0, 80, 0, 0, 0, 0});
  struct Case {
    std::string in, out;
    int columns, rows;
  } cases[] = {
      {"ab" + message + "cd", "abcd", 80, 25},
      {message + Bytes({0xFF, 0xFF, 's', 's', 0, 50, 0, 132, 1, 2, 3, 4}), "", 132, 50},
      {Bytes({0xFF, 'a', 0xFF, 0xFF, 'x', 0xFF, 0xFF, 's', 'x'}),
       Bytes({0xFF, 'a', 0xFF, 0xFF, 'x', 0xFF, 0xFF, 's', 'x'}), 0, 0},
      {Bytes({0xFF, 0xFF, 0xFF}) + message + "k", Bytes({0xFF, 0xFF, 0xFF}) + "k", 80, 25},
      {"plain keys\r", "plain keys\r", 0, 0},
  };
  for (const Case& c : cases) {
    // The filter has to hold back a possible start of a message at the end of one Feed and give it
    // out in the next if it turns out to be none. Five FFh before "ss" are the hard case: the
    // first three are keys, the last two open the message. No input ends in a half message, so
    // nothing is still held when the output is compared.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE(c.out + " cut at " + std::to_string(cut));
      RloginWindowFilter f;
      std::string got = f.Feed(c.in.data(), cut);
      got += f.Feed(c.in.data() + cut, c.in.size() - cut);
      EXPECT_EQ(got, c.out);
      // The size stays 0 by 0 until a whole message has come, and a later message replaces an
      // earlier one: 80 by 25, then 132 by 50.
      EXPECT_EQ(f.columns, c.columns);
      EXPECT_EQ(f.rows, c.rows);
    }
  }
}

sockaddr_storage Address(const char* text) {
  sockaddr_storage ss{};
  if (std::strchr(text, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a->sin_addr);
  }
  return ss;
}

TEST(RloginAllow, LetsInOnlyTheListedAddressesAndNetworks) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  } cases[] = {
      {nullptr, "127.0.0.1", true},         {nullptr, "127.3.4.5", true},
      {nullptr, "::1", true},               {nullptr, "::ffff:127.0.0.1", true},
      {nullptr, "192.0.2.7", false},        {nullptr, "::2", false},
      {"192.0.2.7", "192.0.2.7", true},     {"192.0.2.7", "192.0.2.8", false},
      {"10.1.0.0/16", "10.1.255.3", true},  {"10.1.0.0/16", "10.2.0.1", false},
      {"10.0.0.0/9", "10.127.0.1", true},   {"10.0.0.0/9", "10.128.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},   {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false}, {"192.0.2.0/24", "::ffff:192.0.2.200", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true}, {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.0/120", "192.0.2.9", true}, {"::ffff:192.0.2.7", "192.0.2.8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list ? c.list : "(loopback)") + " " + c.peer);
    AddressList list = c.list ? AddressList::Parse(c.list, "--rlogin-allow") : AddressList::Loopback();
    EXPECT_EQ(list.Allows(Address(c.peer)), c.allowed);
    RloginTransport t("127.0.0.1:0", list);
    // The transport must come to the same verdict as its list, with an empty refusal meaning the
    // peer may enter.
    EXPECT_EQ(t.PeerRefusal(Address(c.peer)).empty(), c.allowed);
  }
  for (const char* bad : {"", "10.0.0.1,", "host.example", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x"})
    EXPECT_THROW(AddressList::Parse(bad, "--rlogin-allow"), UsageFailure) << bad;
}

// Gives each test a real TCP connection over loopback: client_ plays the calling board, server_ is
// the accepted end that Open hands to the transport.
class RloginWayIn : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = vtest::LoopbackListener(port_);
    ASSERT_GE(listener_, 0);
    client_ = vtest::ConnectLoopback(port_);
    ASSERT_GE(client_, 0);
    // Connecting first and accepting afterwards works in one thread because the kernel completes
    // the connection in the listener's queue.
    server_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server_, 0);
  }
  // server_ is not closed here, since Open gives it away to a UniqueFd; for the same reason a test
  // may call Open only once. A test that closes client_ itself sets it to -1 so that it isn't
  // closed twice.
  void TearDown() override {
    ::close(listener_);
    if (client_ >= 0) ::close(client_);
  }
  std::unique_ptr<CallerStream> Open(long long deadlineMs, std::string& why) {
    // The transport ends with this call, so the stream it returns has to live on without it.
    RloginTransport t("127.0.0.1:0", AddressList::Loopback());
    return t.Open(pc::host::UniqueFd(server_), "127.0.0.1:1", MonotonicNowMs() + deadlineMs, why);
  }
  int listener_ = -1, port_ = 0, client_ = -1, server_ = -1;
};

TEST_F(RloginWayIn, TheLineRunsBothWaysWithoutTheWindowMessagesAndEndsInOrder) {
  std::string window = Bytes({0xFF, 0xFF, 's', 's', 0, 25, 0, 80, 0, 0, 0, 0});
  // The opening in two pieces, a key right behind it.
  std::thread board([&] {
    EXPECT_EQ(::write(client_, kOpening.data(), 7), ssize_t(7));
    // TCP keeps no borders between writes; the pause makes it likely that the opening is read in
    // two pieces.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string rest = kOpening.substr(7) + "y";
    EXPECT_EQ(::write(client_, rest.data(), rest.size()), ssize_t(rest.size()));
  });
  std::string why;
  sysx_test::CallerSide side([&] { return Open(5000, why); });
  CallerStream* stream = side.Stream();
  // Joined before the assertion, which returns from the test on failure: destroying a thread still
  // joinable would terminate the whole program.
  board.join();
  ASSERT_NE(stream, nullptr) << why;
  EXPECT_EQ(stream->Hints().way, "rlogin");
  EXPECT_EQ(stream->Hints().nameHint, "alice");
  EXPECT_EQ(stream->Hints().tag, "NOVA");
  EXPECT_EQ(stream->Hints().baud, 38400);
  EXPECT_FALSE(stream->Telnet());
  // A single NUL tells the client its opening was accepted; it must come before any output of the
  // door.
  EXPECT_EQ(sysx_test::ReadUntil(client_, std::string(1, '\0'), 2000), std::string(1, '\0'));
  EXPECT_EQ(sysx_test::ReadUntil(stream->Fd(), "y", 2000), "y");

  std::string keys = "ab" + window + "c\r";
  EXPECT_EQ(::write(client_, keys.data(), keys.size()), ssize_t(keys.size()));
  EXPECT_EQ(sysx_test::ReadUntil(stream->Fd(), "\r", 2000), "abc\r");
  std::string bulletin(50000, 'B');
  // The client reads nothing until this write returns, so the line has to take all 50000 bytes
  // first.
  EXPECT_EQ(::write(stream->Fd(), bulletin.data(), bulletin.size()), ssize_t(bulletin.size()));
  EXPECT_EQ(sysx_test::ReadUntil(client_, std::string(50000, 'B'), 5000).size(), 50000u);

  // What the door wrote last must still reach the client before the connection ends, even though
  // the caller's side is let go right after.
  EXPECT_EQ(::write(stream->Fd(), "Bye\r\n", 5), ssize_t(5));
  long long start = MonotonicNowMs();
  side.LetGo();
  EXPECT_EQ(sysx_test::ReadUntil(client_, "", 3000), "Bye\r\n");  // then the end of the connection
  ::close(client_);
  client_ = -1;
  side.Join();
  EXPECT_LT(MonotonicNowMs() - start, 2000);
}

TEST_F(RloginWayIn, ACallerWhoGoesDropsTheDoorsCarrier) {
  EXPECT_EQ(::write(client_, kOpening.data(), kOpening.size()), ssize_t(kOpening.size()));
  std::string why;
  sysx_test::CallerSide side([&] { return Open(5000, why); });
  CallerStream* stream = side.Stream();
  ASSERT_NE(stream, nullptr) << why;
  ::close(client_);
  client_ = -1;
  char c;
  pollfd p{stream->Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // The door must see a plain end of file, not an error, even though the client closes without
  // reading the NUL and its close may therefore arrive as a reset.
  EXPECT_EQ(::read(stream->Fd(), &c, 1), 0);
}

TEST_F(RloginWayIn, AMalformedOrLateOpeningIsRefusedWithALineSayingWhy) {
  EXPECT_EQ(::write(client_, "alice\0", 6), ssize_t(6));
  std::string why;
  EXPECT_EQ(Open(5000, why), nullptr);
  EXPECT_NE(why.find("does not begin with a NUL"), std::string::npos) << why;
  std::string line = sysx_test::ReadUntil(client_, "\n", 2000);
  // A refusal starts with the byte 01h where an accepted opening is answered with NUL.
  EXPECT_EQ(line.substr(0, 7), "\x01sysx: ");
  EXPECT_NE(line.find("does not begin with a NUL"), std::string::npos);
}

TEST_F(RloginWayIn, AnOpeningThatNeverEndsIsRefusedAtItsDeadline) {
  EXPECT_EQ(::write(client_, "\0board\0alice", 12), ssize_t(12));  // no further NUL ever comes
  std::string why;
  long long start = MonotonicNowMs();
  EXPECT_EQ(Open(600, why), nullptr);
  // The lower bound shows that the wait was really used, with 50 ms of slack for timing; the
  // reason tells the 600 ms as 1 s.
  EXPECT_GE(MonotonicNowMs() - start, 550);
  EXPECT_NE(why.find("no complete rlogin opening within 1 s"), std::string::npos) << why;
  EXPECT_EQ(sysx_test::ReadUntil(client_, "\n", 2000).substr(0, 1), "\x01");
}

TEST(RloginTurnAway, TheBusyTextComesAsAnRloginRefusal) {
  int port = 0;
  int listener = vtest::LoopbackListener(port);
  int client = vtest::ConnectLoopback(port);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  RloginTransport t("127.0.0.1:0", AddressList::Loopback());
  t.TurnAwayAtOnce(pc::host::UniqueFd(server), "\r\nAll nodes are busy.\r\n");
  // The literal is split because "A" is a hex digit and would be read as part of the \x01 escape.
  // The text's leading line break is dropped so that it follows the 01h directly, and reading to
  // the end shows that the connection is closed too.
  EXPECT_EQ(sysx_test::ReadUntil(client, "", 2000), "\x01" "All nodes are busy.\r\n");
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace sysx
