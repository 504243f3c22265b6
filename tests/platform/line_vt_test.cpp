// The ",vt" line layer: a VT100-family terminal is sent what it needs to
// draw a PC ANSI terminal's screen (the home after a clear), the door's own
// bytes going on unchanged.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "edges/line_setting.h"
#include "edges/line_vt.h"
#include "tests/support/host_clock.h"
#include "tests/support/line_bytes.h"

namespace {

// The line beneath: what reached the caller, with when each byte left.
struct SentLine : pc::LineEdge {
  std::string out;
  std::vector<uint64_t> outNs;
  bool Dcd() override { return true; }
  int NextByte() override { return -1; }
  void TakeByte() override {}
  void Transmit(uint8_t byte, uint64_t atNs) override {
    out += char(byte);
    outNs.push_back(atNs);
  }
  void SendNow() override { out += '|'; }
};

// What reaches the caller, the pieces run together.
std::string Through(const std::string& door) {
  auto beneath = std::make_unique<SentLine>();
  SentLine* sent = beneath.get();
  pc::host::VtLine line(std::move(beneath));
  for (char c : door) line.Transmit(uint8_t(c), 0);
  line.TransmitterIdle();
  std::string out;
  for (char c : sent->out)
    if (c != '|') out += c;
  return out;
}

TEST(VtLine, AClearAlsoHomesTheCursorAndNothingElseChanges) {
  struct Case {
    const char* what;
    std::string door, caller;
  } cases[] = {
      {"the door's clear", "\x1b[2J", "\x1b[2J\x1b[H"},
      {"between texts", "Hi\x1b[2JThere", "Hi\x1b[2J\x1b[HThere"},
      {"a form feed: the clear a PC terminal makes of it", "a\fb", "a\f\x1b[2J\x1b[Hb"},
      {"a 2 the terminal does not read first", "\x1b[0;2J", "\x1b[0;2J\x1b[2J\x1b[H"},
      {"a 2 with leading zeros", "\x1b[002J", "\x1b[002J\x1b[2J\x1b[H"},
      {"erase below, which homes nowhere", "\x1b[J\x1b[0J\x1b[1J", "\x1b[J\x1b[0J\x1b[1J"},
      {"12 is not 2", "\x1b[12J", "\x1b[12J"},
      {"other sequences", "\x1b[1;33m\x1b[5;10H\x1b[K\x1b[s\x1b[u", "\x1b[1;33m\x1b[5;10H\x1b[K\x1b[s\x1b[u"},
      {"a 2J that is not in a sequence", "2J\x1b" "2J", "2J\x1b" "2J"},
      {"a sequence cut by another byte", "\x1b[2x\x1b[2J", "\x1b[2x\x1b[2J\x1b[H"},
      {"a sequence cut by a new one, which the terminal reads", "\x1b[2\x1b[2J", "\x1b[2\x1b[2J\x1b[H"},
      {"code page 437 and controls", "\xc9\xcd\xbb\r\n\x07\x08\t\xff", "\xc9\xcd\xbb\r\n\x07\x08\t\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(Through(c.door), c.caller) << c.what;
}

// Its long parameter list still ends where the terminal's does.
TEST(VtLine, ALongParameterListIsFollowedToItsEnd) {
  std::string door = "\x1b[" + std::string(40, '0') + "2J";
  EXPECT_EQ(Through(door + "x"), door + "x") << "beyond what is kept, the 2 is not seen: nothing added";
  EXPECT_EQ(Through(door + "\x1b[2J"), door + "\x1b[2J\x1b[H") << "and the next clear is read as one";
}

// A sequence goes beneath in one piece (after a SendNow, shown as "|"),
// when its last byte has left the UART, the home with it; a sequence the
// door stops inside goes when the UART has sent everything.
TEST(VtLine, ASequenceGoesInOnePieceWhenItsLastByteHasLeft) {
  auto beneath = std::make_unique<SentLine>();
  SentLine* sent = beneath.get();
  pc::host::VtLine line(std::move(beneath));
  uint64_t at = 0;
  for (char c : std::string("Hi\x1b[2J")) line.Transmit(uint8_t(c), at += 1000);
  EXPECT_EQ(sent->out, "Hi|\x1b[2J\x1b[H");
  EXPECT_EQ(sent->outNs, (std::vector<uint64_t>{1000, 2000, 6000, 6000, 6000, 6000, 6000, 6000, 6000}));
  EXPECT_FALSE(line.OutputPending());

  for (char c : std::string("\x1b[1")) line.Transmit(uint8_t(c), at += 1000);
  EXPECT_EQ(sent->out, "Hi|\x1b[2J\x1b[H") << "held";
  EXPECT_TRUE(line.OutputPending());
  line.TransmitterIdle();
  EXPECT_EQ(sent->out, "Hi|\x1b[2J\x1b[H|\x1b[1");
  EXPECT_EQ(sent->outNs.back(), 9000u);
  EXPECT_FALSE(line.OutputPending());
}

// Over a real descriptor, with UTF-8 and telnet beneath, in any order of
// the options: the home goes out as it is, the characters converted and
// escaped beneath it.
TEST(VtLine, StacksAboveTheOtherLayers) {
  struct Case {
    const char* options;
    std::string caller;
  } cases[] = {
      {",vt,utf8,telnet", "\x1b[2J\x1b[H\xc3\xa9\xc2\xa0"},
      {",telnet,utf8,vt", "\x1b[2J\x1b[H\xc3\xa9\xc2\xa0"},
      {",telnet,VT", "\x1b[2J\x1b[H\x82\xff\xff"},
      {",vt", "\x1b[2J\x1b[H\x82\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string error;
    auto line = pc::host::OpenLineFromSetting("fd:" + std::to_string(sv[0]) + c.options, error);
    ASSERT_TRUE(line) << error;
    for (char b : std::string("\x1b[2J\x82\xff")) line->Transmit(uint8_t(b), 0);
    line->Pump(vtest::HostNs() + 10'000'000);
    EXPECT_EQ(vtest::ReadFarEnd(sv[1], c.caller.size()), c.caller);
    ::close(sv[1]);
  }
  std::string error;
  EXPECT_EQ(pc::host::OpenLineFromSetting("fd:0,vt,vt", error), nullptr);
  EXPECT_NE(error.find("given twice"), std::string::npos) << error;
}

}  // namespace
