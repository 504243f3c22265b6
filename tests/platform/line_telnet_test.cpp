// The telnet layer: what the caller's client sends, what becomes keys and
// what we answer; every case also fed split at every byte boundary.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "edges/line_setting.h"
#include "edges/line_telnet.h"
#include "tests/support/host_clock.h"

namespace {

using vtest::Deadline;
using vtest::HostNs;
using namespace std::chrono_literals;

using pc::host::TelnetCodec;

// Kept as std::string so that sequences can be joined with +. The tables further down are built
// from these at start-up, in order of definition, so these must stay above them.
const std::string IAC = "\xff", DO = "\xfd", DONT = "\xfe", WILL = "\xfb", WONT = "\xfc";
// SB opens a subnegotiation and IAC SE closes it; what stands between belongs to the option named
// right after SB and must not reach the keys.
const std::string SB = "\xfa", SE = "\xf0", NOP = "\xf1", AYT = "\xf6";
// One-byte option codes. Some tests pass the same options to the codec as plain numbers: 1 is
// echo, 3 is suppress-go-ahead, 24 is terminal type.
const std::string ECHO_ = "\x01", SGA = "\x03", TTYPE = "\x18", NAWS = "\x1f", COMPRESS2 = "\x56";
// Takes the length explicitly, because a literal converted to std::string ends at its first NUL:
// "\x00\x50\x00\x18" would become an empty string instead of four bytes.
std::string B(const char* s, size_t n) { return std::string(s, n); }

// One exchange with a codec that has requested nothing: the client's bytes, the bytes that must
// come through as keys, and the exact bytes sent back. An empty answer means that silence is
// required, not that the answer goes unchecked.
struct Case {
  const char* name;
  std::string in;
  std::string keys;
  std::string answer;
};

// Two of the finer rules: in CR NUL x CR NUL NUL just the NUL directly behind a CR goes, leaving
// CR x CR NUL; and a command inside an open subnegotiation ends it and still counts, so the DO
// ECHO there gets its WONT and the z is a key. The literal "a\xff" "b" is in two parts because
// \xffb would be read as one hex escape.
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

// Built from iterators, so NUL bytes take part in the comparison instead of ending the string.
std::string Keys(const std::deque<uint8_t>& q) { return std::string(q.begin(), q.end()); }
std::string Wire(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Calls run(cuts) with in whole, split in two at every byte, and byte by
// byte: cuts are where one Decode ends and the next begins.
template <typename Run>
void EverySplit(size_t size, Run run) {
  // No cuts means one Decode of the whole input. For three bytes the runs are {}, {1}, {2} and
  // {1,2}.
  run(std::vector<size_t>{});
  // Cuts start at 1 and stop before size, so neither half of a split is empty.
  for (size_t cut = 1; cut < size; ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    run(std::vector<size_t>{cut});
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < size; ++i) every.push_back(i);
  // Labels the last run alone; the trace inside the loop has gone out of scope by now.
  SCOPED_TRACE("byte by byte");
  run(every);
}

// The cuts are offsets into the whole input, in rising order. Five bytes with a cut at 2 become
// Decode of 2 bytes, then of 3. Keys and answers pile up over the pieces, so the caller compares
// totals and a command cut in half must be remembered by the codec between calls.
void DecodeSplit(TelnetCodec& t, const std::string& in, const std::vector<size_t>& cuts, std::deque<uint8_t>& keys,
                 std::vector<uint8_t>& wire) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t at = 0;
  for (size_t cut : cuts) {
    t.Decode(p + at, cut - at, keys, wire);
    at = cut;
  }
  // Takes what lies behind the last cut, or the whole input when there are no cuts.
  t.Decode(p + at, in.size() - at, keys, wire);
}

// Feeds in to a codec made by make, every way EverySplit cuts it; each time
// the keys and answers must be as expected, and check (if any) sees the
// codec at the end.
template <typename Make, typename Check>
void ExpectEveryWay(Make make, const std::string& in, const std::string& keys, const std::string& answer, Check check) {
  EverySplit(in.size(), [&](const std::vector<size_t>& cuts) {
    // A new codec for each way of cutting: it remembers which refusals it has already sent, and a
    // second run on the same one would stay silent where an answer is expected.
    TelnetCodec t;
    std::deque<uint8_t> k;
    std::vector<uint8_t> wire;
    make(t, wire);
    wire.clear();  // the codec's own opening is not an answer
    DecodeSplit(t, in, cuts, k, wire);
    EXPECT_EQ(Keys(k), keys);
    EXPECT_EQ(Wire(wire), answer);
    check(t);
  });
}

// Requests nothing, which leaves the codec in its starting state, where the client's DO and WILL
// are refused.
void Refusing(TelnetCodec&, std::vector<uint8_t>&) {}
void NoCheck(const TelnetCodec&) {}

TEST(TelnetCodec, CommandsAreTakenOutAndRefused) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectEveryWay(Refusing, c.in, c.keys, c.answer, NoCheck);
  }
}

// The door hosting its caller: it offers WILL ECHO and WILL SGA and keeps to
// what the client answers. Each trace is the client's bytes after the offer,
// our answers, and which of our options are on at the end.
using Side = TelnetCodec::Side;
// Option 0, made by count because the literal "\0" would give an empty string.
const std::string BINARY(1, '\0');

struct Trace {
  const char* name;
  std::string in;
  std::string keys;
  std::string answer;
  // Whether options 1 and 3 are on at our side after the last byte; the client's side is checked
  // separately and must have nothing on.
  bool echoOn, sgaOn;
};

// Both offers are pending when a trace starts, so the first DO or DONT for an option is the answer
// to ours and gets no reply. After DONT ECHO has settled the offer, a later DO ECHO is a new
// request, and this one is granted with WILL ECHO. The compression trace shows that bytes behind
// the marker still arrive as ordinary keys, with IAC IAC reduced to one 255.
const Trace kHostTraces[] = {
    {"the client agrees", IAC + DO + ECHO_ + IAC + DO + SGA + "k", "k", "", true, true},
    {"the client refuses", IAC + DONT + ECHO_ + IAC + DONT + SGA, "", "", false, false},
    {"one agreed, one refused", IAC + DO + SGA + IAC + DONT + ECHO_, "", "", false, true},
    {"asked again after refusing: on at its word", IAC + DONT + ECHO_ + IAC + DO + ECHO_, "", IAC + WILL + ECHO_,
     true, false},
    {"an option on is not confirmed again", IAC + DO + ECHO_ + IAC + DO + ECHO_ + IAC + DO + ECHO_, "", "", true,
     false},
    {"switched off later: confirmed once", IAC + DO + ECHO_ + IAC + DONT + ECHO_ + IAC + DONT + ECHO_, "",
     IAC + WONT + ECHO_, false, false},
    // A client that mirrors every request back: its WILL ECHO (it would
    // echo what we send) is refused once and never answered again.
    {"a loop attempt", IAC + DO + ECHO_ + IAC + WILL + ECHO_ + IAC + DO + ECHO_ + IAC + WILL + ECHO_ + IAC + WILL + SGA +
                           IAC + WILL + SGA + IAC + DO + SGA,
     "", IAC + DONT + ECHO_ + IAC + DONT + SGA, true, true},
    {"options not offered are refused", IAC + DO + BINARY + IAC + WILL + BINARY + IAC + DO + TTYPE + IAC + WILL + NAWS,
     "", IAC + WONT + BINARY + IAC + DONT + BINARY + IAC + WONT + TTYPE + IAC + DONT + NAWS, false, false},
    {"compression asked for, offered and begun unasked",
     IAC + DO + COMPRESS2 + IAC + WILL + COMPRESS2 + IAC + SB + COMPRESS2 + IAC + SE + "x\x9c\x01" + IAC + IAC,
     "x\x9c\x01\xff", IAC + WONT + COMPRESS2 + IAC + DONT + COMPRESS2, false, false},
    {"an over-long subnegotiation is dropped to its end",
     IAC + DO + ECHO_ + IAC + SB + TTYPE + B("\0", 1) + std::string(TelnetCodec::kSubnegotiationLimit + 300, 'v') +
         IAC + SE + "name",
     "name", "", true, false},
};

// The order counts: the test compares the opening byte for byte, echo first.
void Hosting(TelnetCodec& t, std::vector<uint8_t>& wire) {
  t.Request(Side::Ours, pc::host::telnet::kEcho, wire);
  t.Request(Side::Ours, pc::host::telnet::kSuppressGoAhead, wire);
}

TEST(TelnetCodec, HostingTheCallerOffersEchoAndSgaAndKeepsToTheAnswers) {
  TelnetCodec fresh;
  std::vector<uint8_t> opening;
  Hosting(fresh, opening);
  EXPECT_EQ(Wire(opening), IAC + WILL + ECHO_ + IAC + WILL + SGA);
  EXPECT_FALSE(fresh.On(Side::Ours, 1)) << "on only once the client said so";
  for (const Trace& c : kHostTraces) {
    SCOPED_TRACE(c.name);
    ExpectEveryWay(Hosting, c.in, c.keys, c.answer, [&](const TelnetCodec& t) {
      EXPECT_EQ(t.On(Side::Ours, 1), c.echoOn);
      EXPECT_EQ(t.On(Side::Ours, 3), c.sgaOn);
      // Hosting asks for no option at the client's side, so whatever the client offers must end
      // off. The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would
      // not end.
      for (int option = 0; option < 256; ++option)
        EXPECT_FALSE(t.On(Side::Theirs, uint8_t(option))) << "the client's option " << option;
    });
  }
}

// RFC 1143's queue: a request taken back before the answer came.
TEST(TelnetCodec, ARequestTakenBackWhilePendingEndsOff) {
  TelnetCodec t;
  std::vector<uint8_t> wire;
  std::deque<uint8_t> keys;
  // Nothing has been asked yet, so there is nothing to wait for.
  EXPECT_FALSE(t.AwaitingAnswer());
  t.Request(Side::Ours, 1, wire);
  t.Disable(Side::Ours, 1, wire);  // queued: nothing more is said yet
  EXPECT_EQ(Wire(wire), IAC + WILL + ECHO_);
  EXPECT_TRUE(t.AwaitingAnswer());
  wire.clear();
  std::string agree = IAC + DO + ECHO_;
  // The client's DO answers the WILL, but the withdrawal is queued behind it, so the codec says
  // WONT at once and the option does not come on.
  t.Decode(reinterpret_cast<const uint8_t*>(agree.data()), agree.size(), keys, wire);
  EXPECT_EQ(Wire(wire), IAC + WONT + ECHO_);
  EXPECT_FALSE(t.On(Side::Ours, 1));
  EXPECT_TRUE(t.AwaitingAnswer()) << "the WONT that follows is a request of its own";
  wire.clear();
  // The DONT acknowledges our WONT and draws no reply; the single WONT expected below answers the
  // DO. Disable withdrew our consent, unlike a client's own DONT, after which a new DO is granted.
  std::string ack = IAC + DONT + ECHO_ + IAC + DO + ECHO_;  // and a DO after: refused now
  t.Decode(reinterpret_cast<const uint8_t*>(ack.data()), ack.size(), keys, wire);
  EXPECT_EQ(Wire(wire), IAC + WONT + ECHO_);
  EXPECT_FALSE(t.On(Side::Ours, 1));
  EXPECT_FALSE(t.AwaitingAnswer()) << "a refusal of the peer's request waits for nothing";
}

// What a user of the codec hears: an option's changes, and subnegotiations
// of options that are on, whole or cut at the limit.
struct Recorder : TelnetCodec::Listener {
  // Events in the order they came, as text, so one comparison checks content and sequence
  // together.
  std::vector<std::string> heard;
  void OptionChanged(Side side, uint8_t option, bool on, std::vector<uint8_t>&) override {
    heard.push_back(std::string(side == Side::Ours ? "ours " : "theirs ") + std::to_string(option) +
                    (on ? " on" : " off"));
  }
  // Writes the option, the size of the data after unescaping, "cut" if it was shortened, and at
  // most the first eight bytes, which keeps a subnegotiation at the limit readable in a failure
  // message.
  void Subnegotiation(uint8_t option, const std::vector<uint8_t>& data, bool cut, std::vector<uint8_t>&) override {
    heard.push_back("sub " + std::to_string(option) + " " + std::to_string(data.size()) + (cut ? " cut" : "") + " [" +
                    std::string(data.begin(), data.begin() + long(std::min<size_t>(data.size(), 8))) + "]");
  }
};

TEST(TelnetCodec, TheListenerHearsChangesAndSubnegotiationsOfOptionsOn) {
  TelnetCodec t;
  Recorder r;
  t.SetListener(&r);
  std::vector<uint8_t> wire;
  std::deque<uint8_t> keys;
  // These requests make the codec willing to take options 24 and 39; without them the client's
  // WILL would be refused and no subnegotiation would be passed on.
  t.Request(Side::Theirs, 24, wire);
  t.Request(Side::Theirs, 39, wire);
  const std::string big(TelnetCodec::kSubnegotiationLimit + 10, 'e');
  // The second terminal type carries 00 x t FF FF r m, heard as six bytes because the doubled 255
  // counts once. The WONT for 39 is reported as "off" although the option was not on before: a
  // refused request is news too. The last one is ten bytes over the limit, so 1024 are handed on,
  // marked cut.
  std::string in = IAC + SB + TTYPE + B("\0early", 6) + IAC + SE +  // before the option is on: dropped
                   IAC + WILL + TTYPE + IAC + SB + TTYPE + B("\0xt", 3) + IAC + IAC + "rm" + IAC + SE +
                   IAC + WONT + "\x27" +                                  // NEW-ENVIRON refused
                   IAC + SB + COMPRESS2 + IAC + SE +                       // never on: dropped
                   IAC + SB + TTYPE + big + IAC + SE + "k";
  t.Decode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), keys, wire);
  EXPECT_EQ(Keys(keys), "k");
  const std::vector<std::string> expect = {"theirs 24 on", std::string("sub 24 6 [") + B("\0xt\xffrm", 6) + "]",
                                           "theirs 39 off", "sub 24 1024 cut [eeeeeeee]"};
  EXPECT_EQ(r.heard, expect);
}

TEST(TelnetCodec, A255SentIsDoubled) {
  TelnetCodec t;
  std::vector<uint8_t> wire;
  // Five bytes go in and six come out. 0xFE has a meaning in telnet just behind a 255, so it goes
  // single, and the CR gets no NUL added behind it.
  for (uint8_t b : {uint8_t('A'), uint8_t(0xFF), uint8_t(0x00), uint8_t('\r'), uint8_t(0xFE)}) t.Encode(b, wire);
  EXPECT_EQ(Wire(wire), B("A\xff\xff\0\r\xfe", 6));
}

// A BBS asking the caller's client about its terminal. Each trace is what
// the client sends after our opening, what we answer, and what we learnt.
using pc::host::TerminalQuery;
using Characters = TerminalQuery::Characters;
// IS and SEND are the first byte of a terminal-type subnegotiation: the client's name follows IS,
// and SEND asks for the next name.
const std::string CHARSET = "\x2a", IS(1, '\0'), SEND = "\x01";
std::string TypeIs(const std::string& name) { return IAC + SB + TTYPE + IS + name + IAC + SE; }
const std::string kAskType = IAC + SB + TTYPE + SEND + IAC + SE;
// Adds no escaping, so a trace with a 255 in its size must double it itself: 255 columns by 20
// rows is passed as five bytes, 00 FF FF 00 14.
std::string Window(const std::string& four) { return IAC + SB + NAWS + four + IAC + SE; }
// The first byte of the body tells the kind: 1 requests, 2 accepts, 3 rejects, 4 offers a
// translation table and 5 refuses it.
std::string Charset(const std::string& body) { return IAC + SB + CHARSET + body + IAC + SE; }
// The space behind the 1 is the separator for the names that follow.
const std::string kOurCharsetRequest = Charset("\x01 UTF-8 IBM437");

// What is expected when nothing was told: mtts is -1, columns and rows are 0, and charset is
// NotTold.
struct QueryTrace {
  const char* name;
  // Handed to Open. When false, the client's charset offers and requests are refused like those of
  // an unknown option.
  bool askCharset;
  std::string in;
  std::string answer;
  std::string types;  // the names told, "|" between
  bool typesDone;
  int mtts;
  int columns, rows;
  Characters charset;
};

// In the endless list, WILL draws the first question and t1 to t7 one more each, which makes
// eight; t8 is kept without a further question and t9 is ignored. In the window trace the size
// sent before WILL is dropped, 100 by 30 is replaced by 255 by 20, and the two-byte report changes
// nothing. A repeated name ends the list and is not stored twice, whatever its case.
const QueryTrace kQueryTraces[] = {
    {"a MUD client names itself, then its terminal, then its MTTS, and repeats", false,
     IAC + WILL + TTYPE + TypeIs("TINTIN++") + TypeIs("XTERM-256COLOR") + TypeIs("MTTS 2825") + TypeIs("MTTS 2825"),
     kAskType + kAskType + kAskType + kAskType, "TINTIN++|XTERM-256COLOR|MTTS 2825", true, 2825, 0, 0,
     Characters::NotTold},
    {"one name, repeated when asked again", false, IAC + WILL + TTYPE + TypeIs("xterm") + TypeIs("xterm"),
     kAskType + kAskType, "xterm", true, -1, 0, 0, Characters::NotTold},
    {"a list that starts over (in another case) ends there", false,
     IAC + WILL + TTYPE + TypeIs("VT320") + TypeIs("VT100") + TypeIs("vt320"), kAskType + kAskType + kAskType,
     "VT320|VT100", true, -1, 0, 0, Characters::NotTold},
    {"a list still coming is not done", false, IAC + WILL + TTYPE + TypeIs("ANSI"), kAskType + kAskType, "ANSI", false, -1,
     0, 0, Characters::NotTold},
    {"an endless list is asked no further than the limit", false,
     IAC + WILL + TTYPE + TypeIs("t1") + TypeIs("t2") + TypeIs("t3") + TypeIs("t4") + TypeIs("t5") + TypeIs("t6") +
         TypeIs("t7") + TypeIs("t8") + TypeIs("t9"),
     kAskType + kAskType + kAskType + kAskType + kAskType + kAskType + kAskType + kAskType, "t1|t2|t3|t4|t5|t6|t7|t8",
     true, -1, 0, 0, Characters::NotTold},
    {"an empty name ends the list", false, IAC + WILL + TTYPE + TypeIs("ansi") + TypeIs(""), kAskType + kAskType, "ansi",
     true, -1, 0, 0, Characters::NotTold},
    {"terminal type refused", false, IAC + WONT + TTYPE, "", "", true, -1, 0, 0, Characters::NotTold},
    {"a name that is not the answer to a request is no name", false, TypeIs("early") + IAC + WONT + TTYPE, "", "", true, -1,
     0, 0, Characters::NotTold},
    {"the window, told again when it changes; a 255 escaped", false,
     Window(B("\0\x50\0\x18", 4)) + IAC + WILL + NAWS + Window(B("\0\x64\0\x1e", 4)) + Window(B("\0\xff\xff\0\x14", 5)) +
         Window(B("\0\x01", 2)),
     "", "", false, -1, 255, 20, Characters::NotTold},
    {"a window is dropped once the client refuses", false,
     IAC + WILL + NAWS + Window(B("\0\x46\0\x14", 4)) + IAC + WONT + NAWS + Window(B("\0\x50\0\x19", 4)), IAC + DONT + NAWS, "",
     false, -1, 70, 20, Characters::NotTold},
    {"our charset request accepted in UTF-8", true, IAC + DO + CHARSET + Charset("\x02UTF-8"), kOurCharsetRequest, "",
     false, -1, 0, 0, Characters::Utf8},
    {"our charset request accepted in code page 437", true, IAC + DO + CHARSET + Charset("\x02ibm437"),
     kOurCharsetRequest, "", false, -1, 0, 0, Characters::Cp437},
    {"our charset request rejected", true, IAC + DO + CHARSET + Charset("\x03"), kOurCharsetRequest, "", false, -1, 0, 0,
     Characters::NotTold},
    {"the client's own request, with a table offered, gets UTF-8", true,
     IAC + DONT + CHARSET + IAC + WILL + CHARSET + Charset("\x01[TTABLE]\x01;ISO-8859-1;utf-8"),
     IAC + DO + CHARSET + Charset("\x02utf-8"), "", false, -1, 0, 0, Characters::Utf8},
    {"the client's request for a character set we lack is rejected", true,
     IAC + DONT + CHARSET + IAC + WILL + CHARSET + Charset("\x01 KOI8-R"), IAC + DO + CHARSET + Charset("\x03"), "", false, -1, 0,
     0, Characters::NotTold},
    {"while ours waits, the client's request is rejected and ours stands", true,
     IAC + DO + CHARSET + IAC + WILL + CHARSET + Charset("\x01;UTF-8") + Charset("\x02IBM437"),
     kOurCharsetRequest + IAC + DO + CHARSET + Charset("\x03"), "", false, -1, 0, 0, Characters::Cp437},
    {"a translation table is refused", true, IAC + DO + CHARSET + Charset("\x04\x01"),
     kOurCharsetRequest + Charset("\x05"), "", false, -1, 0, 0, Characters::NotTold},
    {"a flood of the client's requests is answered no more than four times", true,
     IAC + DONT + CHARSET + IAC + WILL + CHARSET + Charset("\x01 KOI8-R") + Charset("\x01 KOI8-R") +
         Charset("\x04\x01") + Charset("\x01 UTF-8") + Charset("\x01 KOI8-R") + Charset("\x01 KOI8-R"),
     IAC + DO + CHARSET + Charset("\x03") + Charset("\x03") + Charset("\x05") + Charset("\x02UTF-8"), "", false,
     -1, 0, 0, Characters::Utf8},
    {"charset not asked for: refused both ways, its subnegotiation dropped", false,
     IAC + WILL + CHARSET + IAC + DO + CHARSET + Charset("\x01 UTF-8"), IAC + DONT + CHARSET + IAC + WONT + CHARSET, "", false,
     -1, 0, 0, Characters::NotTold},
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += (s.empty() ? "" : "|") + e;
  return s;
}

TEST(TerminalQuery, AsksAsABbsAndTakesWhatTheClientTells) {
  for (const QueryTrace& c : kQueryTraces) {
    SCOPED_TRACE(c.name);
    const std::string& in = c.in;
    EverySplit(in.size(), [&](const std::vector<size_t>& cuts) {
      TelnetCodec t;
      TerminalQuery q(t);
      std::vector<uint8_t> wire;
      q.Open(c.askCharset, wire);
      // The opening has a test of its own; here just the replies to the client are compared.
      wire.clear();
      std::deque<uint8_t> keys;
      DecodeSplit(t, in, cuts, keys, wire);
      // These traces are pure negotiation, so a byte that turns up as a key has leaked out of a
      // command.
      EXPECT_EQ(Keys(keys), "");
      EXPECT_EQ(Wire(wire), c.answer);
      EXPECT_EQ(Joined(q.TerminalTypes()), c.types);
      EXPECT_EQ(q.TerminalTypesDone(), c.typesDone);
      EXPECT_EQ(q.MttsFlags(), c.mtts);
      EXPECT_EQ(q.Columns(), c.columns);
      EXPECT_EQ(q.Rows(), c.rows);
      EXPECT_EQ(q.CharsetAgreed(), c.charset);
      // Once a character set is agreed, nothing may still be reported as on its way, or a caller
      // waiting on it would wait for an answer already given.
      EXPECT_FALSE(q.CharsetComing() && c.charset != Characters::NotTold);
    });
  }
}

TEST(TerminalQuery, TheOpeningAsksForEachOptionOnce) {
  TelnetCodec t;
  TerminalQuery q(t);
  std::vector<uint8_t> wire;
  q.Open(true, wire);
  // Suppress-go-ahead and binary appear twice because telnet settles each direction separately:
  // WILL for what we send, DO for what the client sends.
  EXPECT_EQ(Wire(wire), IAC + WILL + ECHO_ + IAC + WILL + SGA + IAC + DO + SGA + IAC + WILL + BINARY + IAC + DO +
                            BINARY + IAC + DO + TTYPE + IAC + DO + "\x27" + IAC + DO + NAWS + IAC + WILL + CHARSET);
  EXPECT_FALSE(q.CharsetComing()) << "only once the client agreed is there an answer to wait for";
}

TEST(TerminalQuery, ACharsetListNamesUtf8FirstElseCodePage437) {
  struct {
    // The request's body without its leading 1. The first byte is the separator, unless [TTABLE]
    // and a version byte come before it. Empty names between separators are skipped.
    std::string list;
    Characters got;
    // The name as the client spelt it, since the acceptance repeats it: "utf8" stays "utf8".
    const char* named;
  } cases[] = {
      {";IBM437;UTF-8", Characters::Utf8, "UTF-8"},
      {" iso-8859-1 CP437 437", Characters::Cp437, "CP437"},
      {";;utf8;", Characters::Utf8, "utf8"},
      {"[TTABLE]\x01 UTF-8", Characters::Utf8, "UTF-8"},
      {"[TTABLE]\x01", Characters::NotTold, ""},
      {"", Characters::NotTold, ""},
      {"UTF-8", Characters::NotTold, ""},  // its U is the separator: "TF-8" is no set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // Filled beforehand, so a list with no usable set must be seen to clear it.
    std::string named = "stale";
    EXPECT_EQ(pc::host::PickCharset(std::vector<uint8_t>(c.list.begin(), c.list.end()), named), c.got);
    EXPECT_EQ(named, c.named);
  }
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
  // The line has just been pumped, so an unasked offer would be waiting here; 50 ms without a byte
  // shows there is none.
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "the door must start no negotiation";

  // Two requests to refuse, a window report to drop, then CR NUL and a space, of which the CR and
  // the space are keys.
  std::string caller = IAC + DO + ECHO_ + IAC + WILL + NAWS + IAC + SB + NAWS + B("\0\x50\0\x18", 4) + IAC + SE + "\r" +
                       B("\0", 1) + " ";
  ASSERT_EQ(::write(sv[1], caller.data(), caller.size()), long(caller.size()));
  std::string keys;
  for (Deadline end(5s); keys.size() < 2 && !end.Passed();) {
    line->Pump(HostNs());
    for (int b; (b = line->NextByte()) >= 0; line->TakeByte()) keys.push_back(char(b));
    // With a count of 0 the poll looks at no descriptor and is simply a 5 ms pause between pumps.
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
  // The refusals come first because they were produced while the keys were being read, before
  // anything was transmitted.
  EXPECT_EQ(got, IAC + WONT + ECHO_ + IAC + DONT + NAWS + IAC + IAC + "!");
  ::close(sv[1]);
}

}  // namespace
