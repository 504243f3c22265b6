// serve's caller at the front door, in-process on a socket pair: what a
// client sends before its name is written first, then the caller reads it.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "bbs/basics.h"
#include "bbs/ways_in/telnet_caller.h"

namespace {

using sysx::TelnetCaller;

const std::string IAC = "\xff", DO = "\xfd", DONT = "\xfe", WILL = "\xfb", WONT = "\xfc", SB = "\xfa", SE = "\xf0";
const std::string ECHO_ = "\x01", SGA = "\x03", BINARY(1, '\0'), TTYPE = "\x18", ENVIRON = "\x27",
                  COMPRESS2 = "\x56";
const std::string IS(1, '\0'), SEND = "\x01", VAR(1, '\0'), USERVAR = "\x03", VALUE = "\x01";

// The two ends: the caller's socket for TelnetCaller, the client's for the
// test, with room for all a test writes before the caller reads.
struct Pair {
  int serve = -1, client = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    serve = sv[0];
    client = sv[1];
    int big = 1 << 20;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(serve, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::fcntl(client, F_SETFL, O_NONBLOCK);
  }
  ~Pair() { ::close(client); }
  // The client is done; the caller hangs up (closing its end) at once.
  void End(TelnetCaller& caller) {
    ::shutdown(client, SHUT_WR);
    caller.Hangup();
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), long(bytes.size()));
  }
  std::string Read() {
    std::string got;
    char buf[4096];
    for (long n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    return got;
  }
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

volatile std::sig_atomic_t gNoStop = 0;

TEST(TelnetCaller, NegotiatesAsABbsAndTurnsOnNothingItDidNotOffer) {
  Pair p;
  // A client that agrees, tells its terminal (twice: asked again, it names
  // the same), refuses its environment, and offers, asks for and starts
  // compression unasked before its name.
  p.Write(IAC + DO + ECHO_ + IAC + DO + SGA + IAC + WILL + SGA + IAC + WILL + COMPRESS2 + IAC + DO + COMPRESS2 + IAC +
          SB + COMPRESS2 + IAC + SE + IAC + WILL + TTYPE + IAC + SB + TTYPE + IS + "xterm" + IAC + SE + IAC + SB + TTYPE +
          IS + "xterm" + IAC + SE + IAC + WONT + ENVIRON + "Ann\r\n");
  TelnetCaller caller(pc::host::UniqueFd(p.serve), &gNoStop);
  caller.SetDeadline(sysx::MonotonicNowMs() + 5000);
  caller.Negotiate();
  EXPECT_EQ(caller.WaitTerminalType(2000), "xterm");
  EXPECT_TRUE(caller.WaitEnvironment(2000).empty());
  std::string line;
  ASSERT_TRUE(caller.ReadLine(line, 30, 2000, "@"));
  EXPECT_EQ(line, "Ann");
  p.End(caller);

  std::string out = p.Read();
  const std::string offer = IAC + WILL + ECHO_ + IAC + WILL + SGA + IAC + DO + SGA + IAC + WILL + BINARY + IAC + DO +
                            BINARY + IAC + DO + TTYPE + IAC + DO + ENVIRON;
  EXPECT_EQ(out.substr(0, offer.size()), offer);
  EXPECT_TRUE(Has(out, IAC + DONT + COMPRESS2)) << "its offer of compression refused";
  EXPECT_TRUE(Has(out, IAC + WONT + COMPRESS2)) << "its request for compression refused";
  EXPECT_FALSE(Has(out, IAC + DO + COMPRESS2) || Has(out, IAC + WILL + COMPRESS2));
  EXPECT_TRUE(Has(out, IAC + SB + TTYPE + SEND + IAC + SE));
  EXPECT_TRUE(Has(out, "Ann\r\n")) << "the client let us echo";
}

// A client that refuses its terminal type but says it will tell its
// environment is waited for within the login's time, not a fixed half
// second: its locale still comes when the answer takes 800 ms.
TEST(TelnetCaller, APromisedEnvironmentIsWaitedForWithinTheLogin) {
  Pair p;
  p.Write(IAC + WONT + TTYPE + IAC + WILL + ENVIRON);
  std::thread far([&] {
    std::string asked;
    char buf[256];
    while (!Has(asked, IAC + SB + ENVIRON + SEND + VAR + USERVAR + IAC + SE)) {
      pollfd pf{p.client, POLLIN, 0};
      if (::poll(&pf, 1, 10000) <= 0) return;
      long n = ::recv(p.client, buf, sizeof buf, 0);
      if (n <= 0) return;
      asked.append(buf, size_t(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the client's distance
    p.Write(IAC + SB + ENVIRON + IS + USERVAR + "LANG" + VALUE + "en_GB.UTF-8" + IAC + SE);
  });
  TelnetCaller caller(pc::host::UniqueFd(p.serve), &gNoStop);
  caller.SetDeadline(sysx::MonotonicNowMs() + 20000);
  caller.Negotiate();
  EXPECT_EQ(caller.WaitTerminalType(1500), "");
  sysx::ClientEnvironment env = caller.WaitEnvironment(500);
  far.join();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0], std::make_pair(std::string("LANG"), std::string("en_GB.UTF-8")));
  p.End(caller);
}

// The rest of a subnegotiation past the codec's limit is dropped up to its
// end, never read as the name.
TEST(TelnetCaller, AnOverLongSubnegotiationIsNoPartOfTheName) {
  std::string manyVariables;
  for (int i = 0; i < 3000; ++i) manyVariables += USERVAR + "V" + std::to_string(i) + VALUE + "x";
  struct Case {
    const char* name;
    std::string client;
    std::string type;
    size_t variables;
  } cases[] = {
      {"a terminal type of 64 KB", IAC + WILL + TTYPE + IAC + SB + TTYPE + IS + std::string(65536, 'T') + IAC + SE,
       "", 0},
      {"an environment of 3000 variables",
       IAC + WILL + TTYPE + IAC + SB + TTYPE + IS + "ansi" + IAC + SE + IAC + SB + TTYPE + IS + "ansi" + IAC + SE + IAC +
           WILL + ENVIRON + IAC + SB + ENVIRON + IS + manyVariables + IAC + SE,
       "ansi", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Write(c.client + "Bob\r");
    TelnetCaller caller(pc::host::UniqueFd(p.serve), &gNoStop);
    caller.SetDeadline(sysx::MonotonicNowMs() + 5000);
    caller.Negotiate();
    EXPECT_EQ(caller.WaitTerminalType(2000), c.type);
    sysx::ClientEnvironment env = caller.WaitEnvironment(c.variables ? 2000 : 0);
    ASSERT_EQ(env.size(), c.variables);
    if (!env.empty()) {
      EXPECT_EQ(env.back(), std::make_pair(std::string("V63"), std::string("x")));
    }
    std::string line;
    ASSERT_TRUE(caller.ReadLine(line, 30, 2000, "@"));
    EXPECT_EQ(line, "Bob");
    p.End(caller);
  }
}

// A way in that did its own opening hands over plain bytes: nothing is
// negotiated, nothing waited for, and every byte is the caller's.
TEST(TelnetCaller, RawFramingPassesBytesAsTheyAre) {
  Pair p;
  p.Write("Bo" + IAC + WILL + "\x01" "b\r");
  TelnetCaller caller(pc::host::UniqueFd(p.serve), &gNoStop, -1, TelnetCaller::Framing::Raw);
  caller.SetDeadline(sysx::MonotonicNowMs() + 5000);
  caller.Negotiate();
  long long before = sysx::MonotonicNowMs();
  EXPECT_EQ(caller.WaitTerminalType(5000), "");
  EXPECT_TRUE(caller.WaitEnvironment(5000).empty());
  EXPECT_LT(sysx::MonotonicNowMs() - before, 1000) << "nothing to wait for";
  caller.Send(IAC + "!");
  std::string line;
  ASSERT_TRUE(caller.ReadLine(line, 30, 2000, "@"));
  EXPECT_EQ(line, "Bo\xfb" "b") << "FFh is refused in a name, FBh is a letter, 01h no key";
  p.End(caller);
  EXPECT_EQ(p.Read(), IAC + "!" + "Bo\xfb" "b\r\n\a");
}

// How a line's bytes are read: a caller in code page 437 for want of a word
// from its client turns to UTF-8 when its line is UTF-8 beyond ASCII;
// editing and the room count the characters its terminal shows; the bytes
// typed for each character stay with it.
TEST(TelnetCaller, ALineInUtf8FromACallerThatSaidNothingTurnsItToUtf8) {
  const std::string e2 = "\xc3\xa9";  // é, 82h in code page 437
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += e2;
  struct Case {
    const char* name;
    bool detect;
    sysx::Charset start;
    std::string client, line, typed;
    sysx::Charset after;
    std::string echo;
  } cases[] = {
      {"UTF-8 beyond ASCII", true, sysx::Charset::Cp437, "Zo\xc3\xab\r", "Zo\x89", "Zo\xc3\xab",
       sysx::Charset::Utf8, "Zo\xc3\xab\r\n"},
      {"code page 437 that is no UTF-8", true, sysx::Charset::Cp437, "Ren\x82\r", "Ren\x82", "Ren\x82",
       sysx::Charset::Cp437, "Ren\x82\r\n"},
      {"code page 437 fixed", false, sysx::Charset::Cp437, "Zo\xc3\xab\r", "Zo\xc3\xab", "Zo\xc3\xab",
       sysx::Charset::Cp437, "Zo\xc3\xab\r\n"},
      {"Backspace erases the UTF-8 character", true, sysx::Charset::Cp437, "Zo\xc3\xab\x7f" "e\r", "Zoe", "Zoe",
       sysx::Charset::Cp437, "Zo\xc3\xab\b \be\r\n"},
      {"the room counts characters", true, sysx::Charset::Cp437, thirty + e2 + "\r", std::string(30, '\x82'), thirty,
       sysx::Charset::Utf8, thirty + "\r\n\a"},
      {"letters code page 437 lacks", true, sysx::Charset::Cp437, "\xe5\xb1\xb1 \xe7\x94\xb0\r", "? ?",
       "\xe5\xb1\xb1 \xe7\x94\xb0", sysx::Charset::Utf8, "\xe5\xb1\xb1 \xe7\x94\xb0\r\n"},
      {"a blank that is no space", true, sysx::Charset::Cp437, "\xc2\xa0x\xc3\xab\r", "x\x89", "x\xc3\xab",
       sysx::Charset::Utf8, "\xc2\xa0x\xc3\xab\r\n"},
      {"a UTF-8 character cut short", false, sysx::Charset::Utf8, "\xc3" "b\xc3\xc3\xa9\x7f\r", "?b?", "\xc3" "b\xc3",
       sysx::Charset::Utf8, "?b?\xc3\xa9\b \b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Write(c.client);
    TelnetCaller caller(pc::host::UniqueFd(p.serve), &gNoStop, -1, TelnetCaller::Framing::Raw);
    caller.SetDeadline(sysx::MonotonicNowMs() + 5000);
    caller.UseCharset(c.start);
    if (c.detect) caller.DetectUtf8();
    std::string line;
    ASSERT_TRUE(caller.ReadLine(line, 30, 2000, "@"));
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(caller.LineTyped(), c.typed);
    EXPECT_EQ(caller.charset(), c.after);
    p.End(caller);
    EXPECT_EQ(p.Read(), c.echo);
  }
}

}  // namespace
