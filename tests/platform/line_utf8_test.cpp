// The ",utf8" line layer: what the UART sends leaves as UTF-8 at the UART's
// pace, what the caller types comes in as code page 437, and with ",telnet"
// the two layers stack in the right order.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "edges/cp437_utf8.h"
#include "edges/line_setting.h"
#include "edges/line_utf8.h"
#include "tests/support/host_clock.h"
#include "tests/support/line_bytes.h"

namespace {

// The line beneath: bytes the caller typed (with the time each may enter
// the UART) and what reached the caller (with the time it left the UART).
struct FakeLine : pc::LineEdge {
  struct In {
    uint8_t value;
    uint64_t readyNs;
  };
  std::deque<In> in;
  std::string out;
  std::vector<uint64_t> outNs;
  bool carrier = true;

  void Type(const std::string& bytes, uint64_t fromNs = 0) {
    for (char c : bytes) in.push_back({uint8_t(c), fromNs++});
  }
  bool Dcd() override { return carrier; }
  int NextByte() override { return in.empty() ? -1 : in.front().value; }
  void TakeByte() override { in.pop_front(); }
  uint64_t NextByteReadyNs() override { return in.empty() ? 0 : in.front().readyNs; }
  void Transmit(uint8_t byte, uint64_t atNs) override {
    out += char(byte);
    outNs.push_back(atNs);
  }
};

struct Layered {
  FakeLine* beneath;
  pc::host::Utf8Line line;
  Layered() : Layered(std::make_unique<FakeLine>()) {}
  explicit Layered(std::unique_ptr<FakeLine> f) : beneath(f.get()), line(std::move(f)) {}
  std::string Take() {
    std::string got;
    for (int b; (b = line.NextByte()) >= 0; line.TakeByte()) got += char(b);
    return got;
  }
};

TEST(Utf8Line, EachByteLeavesAtItsCharacterTimeWithItsWholeForm) {
  Layered l;
  std::string sent;
  for (int b = 0; b <= 0xFF; ++b) {
    l.line.Transmit(uint8_t(b), uint64_t(b) * 1000);
    sent += char(b);
  }
  EXPECT_EQ(l.beneath->out, pc::host::Utf8FromCp437(sent));
  // Every byte of a character's form carries that character's time.
  size_t at = 0;
  for (int b = 0; b <= 0xFF; ++b) {
    size_t n = pc::host::Utf8FromCp437(std::string(1, char(b))).size();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(l.beneath->outNs[at + i], uint64_t(b) * 1000) << b;
    at += n;
  }
}

TEST(Utf8Line, ACharacterSplitAcrossReadsComesInWhole) {
  Layered l;
  l.beneath->Type("h\xc3", 100);
  EXPECT_EQ(l.Take(), "h") << "half a character waits for the rest";
  l.beneath->Type("\xa9llo\xe2\x94", 200);
  EXPECT_EQ(l.line.NextByteReadyNs(), 200u) << "it enters when its last byte has arrived";
  EXPECT_EQ(l.Take(), "\x82llo");
  l.beneath->Type("\x80", 300);
  EXPECT_EQ(l.Take(), "\xc4");
  l.beneath->Type("\xc3", 400);
  EXPECT_EQ(l.Take(), "");
  l.beneath->carrier = false;  // the caller has gone: the cut character is one '?'
  EXPECT_EQ(l.Take(), "?");
  EXPECT_EQ(l.Take(), "");
}

TEST(Utf8Line, MalformedInputKeepsTheStreamInStep) {
  Layered l;
  l.beneath->Type("a\xc3" "b\xff\x80\xe2\x94" "c\xc3\xa9");
  EXPECT_EQ(l.Take(), "a?b???c\x82");
}

using vtest::HostNs;

// With telnet, the no-break space FFh goes out as C2 A0 and is not doubled,
// and a caller's IAC IAC is one FFh byte before it is decoded (and, being no
// UTF-8, one '?'). Either order of the options gives the same layers.
TEST(Utf8Line, OverTelnetEscapingIsBeneathTheCharacters) {
  for (const char* options : {",telnet,utf8", ",UTF8,telnet"}) {
    SCOPED_TRACE(options);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string error;
    auto line = pc::host::OpenLineFromSetting("fd:" + std::to_string(sv[0]) + options, error);
    ASSERT_TRUE(line) << error;
    const std::string typed = "\xc3\xa9" "a\xff\xff" "b\xc3";
    ASSERT_EQ(::write(sv[1], typed.data(), typed.size()), long(typed.size()));
    EXPECT_EQ(vtest::TakeFromLine(*line, 4), "\x82" "a?b");
    ASSERT_EQ(::write(sv[1], "\xbc", 1), 1);  // the rest of the character
    EXPECT_EQ(vtest::TakeFromLine(*line, 1), "\x81");  // ü

    for (uint8_t b : {uint8_t('A'), uint8_t(0xFF), uint8_t(0x89), uint8_t('\r')}) line->Transmit(b, 0);
    line->Pump(HostNs() + 10'000'000);
    EXPECT_EQ(vtest::ReadFarEnd(sv[1], 6), "A\xc2\xa0\xc3\xab\r");
    ::close(sv[1]);
  }
}

TEST(Utf8Line, OptionsThatAreNotOnesFailWithAReason) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  for (const char* options : {",utf8,utf8", ",utf-8", ",telnet,latin1", ",utf8,"}) {
    SCOPED_TRACE(options);
    std::string error;
    EXPECT_EQ(pc::host::OpenLineFromSetting("fd:" + std::to_string(sv[0]) + options, error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
