// The telnet layer: what the caller's client sends, what becomes keys and
// what we answer; every case also fed split at every byte boundary.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/host/line_setting.h"
#include "platform/host/line_telnet.h"
#include "tests/support/host_clock.h"

namespace {

using vtest::Deadline;
using vtest::HostNs;
using namespace std::chrono_literals;

using pc::host::TelnetCodec;

const std::string IAC = "\xff", DO = "\xfd", DONT = "\xfe", WILL = "\xfb", WONT = "\xfc";
const std::string SB = "\xfa", SE = "\xf0", NOP = "\xf1", AYT = "\xf6";
const std::string ECHO_ = "\x01", SGA = "\x03", TTYPE = "\x18", NAWS = "\x1f", COMPRESS2 = "\x56";
std::string B(const char* s, size_t n) { return std::string(s, n); }

struct Case {
  const char* name;
  std::string in;
  std::string keys;
  std::string answer;
};

const Case kCases[] = {
    {"plain keys", "ab\x1b[A", "ab\x1b[A", ""},
    {"do echo is refused", IAC + DO + ECHO_, "", IAC + WONT + ECHO_},
    {"will naws is refused", IAC + WILL + NAWS, "", IAC + DONT + NAWS},
    {"each refusal is said once", IAC + DO + ECHO_ + "x" + IAC + DO + ECHO_ + IAC + WILL + SGA + IAC + WILL + SGA,
     "x", IAC + WONT + ECHO_ + IAC + DONT + SGA},
    {"wont and dont need no answer", IAC + WONT + ECHO_ + IAC + DONT + SGA, "", ""},
    {"subnegotiation dropped", "a" + IAC + SB + NAWS + B("\x00\x50\x00\x18", 4) + IAC + SE + "b", "ab", ""},
    {"escaped 255 inside a subnegotiation", IAC + SB + TTYPE + B("\x00", 1) + IAC + IAC + "vt" + IAC + SE + "k", "k", ""},
    {"compression marker changes nothing", IAC + SB + COMPRESS2 + IAC + SE + "plain", "plain", ""},
    {"subnegotiation cut short by a command", IAC + SB + NAWS + "\x01" + IAC + DO + ECHO_ + "z", "z", IAC + WONT + ECHO_},
    {"escaped 255 is a key", "a" + IAC + IAC + "b", "a\xff" "b", ""},
    {"other commands vanish", IAC + NOP + "q" + IAC + AYT, "q", ""},
    {"an end of subnegotiation outside one vanishes", IAC + SE + "x", "x", ""},
    {"option 255 is an option, not an escape", IAC + DO + IAC + "y", "y", IAC + WONT + IAC},
    {"cr nul is cr", B("\r\0x\r\0\0", 6), B("\rx\r\0", 4), ""},
    {"cr lf stays", "\r\n", "\r\n", ""},
    {"nul alone stays", B("a\0", 2), B("a\0", 2), ""},
    {"cr nul across a command", B("\r", 1) + IAC + NOP + B("\0", 1), "\r", ""},
};

std::string Keys(const std::deque<uint8_t>& q) { return std::string(q.begin(), q.end()); }
std::string Wire(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(TelnetCodec, CommandsAreTakenOutAndRefused) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      TelnetCodec t;
      std::deque<uint8_t> keys;
      std::vector<uint8_t> wire;
      t.Decode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), keys, wire);
      EXPECT_EQ(Keys(keys), c.keys);
      EXPECT_EQ(Wire(wire), c.answer);
    }
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      SCOPED_TRACE("split at " + std::to_string(cut));
      TelnetCodec t;
      std::deque<uint8_t> keys;
      std::vector<uint8_t> wire;
      const auto* p = reinterpret_cast<const uint8_t*>(c.in.data());
      t.Decode(p, cut, keys, wire);
      t.Decode(p + cut, c.in.size() - cut, keys, wire);
      EXPECT_EQ(Keys(keys), c.keys);
      EXPECT_EQ(Wire(wire), c.answer);
    }
    TelnetCodec t;  // and byte by byte
    std::deque<uint8_t> keys;
    std::vector<uint8_t> wire;
    for (char ch : c.in) t.Decode(reinterpret_cast<const uint8_t*>(&ch), 1, keys, wire);
    EXPECT_EQ(Keys(keys), c.keys);
    EXPECT_EQ(Wire(wire), c.answer);
  }
}

TEST(TelnetCodec, A255SentIsDoubled) {
  TelnetCodec t;
  std::vector<uint8_t> wire;
  for (uint8_t b : {uint8_t('A'), uint8_t(0xFF), uint8_t(0x00), uint8_t('\r'), uint8_t(0xFE)}) t.Encode(b, wire);
  EXPECT_EQ(Wire(wire), B("A\xff\xff\0\r\xfe", 6));
}

// Through a real line: the door opens no negotiation, refuses the caller's
// and doubles 255 in what it sends.
TEST(TelnetLine, OnASocketRefusesAndEscapes) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  auto line = pc::host::OpenLineFromSetting("fd:" + std::to_string(sv[0]) + ",telnet", error);
  ASSERT_TRUE(line) << error;
  line->Pump(HostNs());
  pollfd p{sv[1], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "the door must start no negotiation";

  std::string caller = IAC + DO + ECHO_ + IAC + WILL + NAWS + IAC + SB + NAWS + B("\0\x50\0\x18", 4) + IAC + SE + "\r" +
                       B("\0", 1) + " ";
  ASSERT_EQ(::write(sv[1], caller.data(), caller.size()), long(caller.size()));
  std::string keys;
  for (Deadline end(5s); keys.size() < 2 && !end.Passed();) {
    line->Pump(HostNs());
    for (int b; (b = line->NextByte()) >= 0; line->TakeByte()) keys.push_back(char(b));
    if (keys.size() < 2) ::poll(&p, 0, 5);
  }
  EXPECT_EQ(keys, "\r ");

  line->Transmit(0xFF, 0);
  line->Transmit('!', 0);
  line->Pump(HostNs());
  std::string got;
  char buf[64];
  while (got.size() < 8 && ::poll(&p, 1, 2000) > 0) {
    long n = ::read(sv[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, IAC + WONT + ECHO_ + IAC + DONT + NAWS + IAC + IAC + "!");
  ::close(sv[1]);
}

}  // namespace
