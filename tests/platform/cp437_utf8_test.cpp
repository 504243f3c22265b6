// Code page 437 and UTF-8: the upper half both ways through the display
// table, and the caller's UTF-8 decoded into CP437, including malformed and
// cut sequences, each also fed split at every byte boundary.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "edges/cp437_utf8.h"
#include "platform/machine.h"

namespace {

using pc::host::Cp437FromUtf8;
using pc::host::Utf8Decoder;
using pc::host::Utf8FromCp437;

TEST(Cp437Utf8, TheUpperHalfGoesOutByTheDisplayTableAndComesBack) {
  for (int b = 0; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    std::string one(1, char(b));
    std::string form = Utf8FromCp437(one);
    if (b < 0x80) {
      EXPECT_EQ(form, one) << "control bytes and ASCII pass untouched";
    } else {
      EXPECT_EQ(form, pc::Cp437ToUtf8(uint8_t(b)));
      EXPECT_GE(form.size(), 2u);
      EXPECT_EQ(form.find('\xff'), std::string::npos) << "UTF-8 never holds a telnet IAC";
    }
    size_t substituted = 9;
    EXPECT_EQ(Cp437FromUtf8(form, &substituted), one);
    EXPECT_EQ(substituted, 0u);
  }
  EXPECT_EQ(Utf8FromCp437("\xff"), "\xc2\xa0") << "FFh is the no-break space";
  EXPECT_EQ(Utf8FromCp437("\x1b[1;33m\x89"), "\x1b[1;33m\xc3\xab");
}

struct DecodeCase {
  const char* name;
  std::string in;
  std::string out;
  size_t substituted;
};

const DecodeCase kDecodeCases[] = {
    {"ascii and ansi", "ab\x1b[A\r\n\x03", "ab\x1b[A\r\n\x03", 0},
    {"letters", "h\xc3\xa9llo Zo\xc3\xab \xc3\x9cnicode", "h\x82llo Zo\x89 \x9anicode", 0},
    {"three-byte forms", "\xc2\xbd\xe2\x94\x80\xe2\x94\xbc\xe2\x96\x91", "\xab\xc4\xc5\xb0", 0},
    {"no-break space", "a\xc2\xa0" "b", "a\xff" "b", 0},
    {"look-alikes", "\xce\xb2\xce\xbc\xe2\x84\xa6\xe2\x88\x91", "\xe1\xe6\xea\xe4", 0},
    {"no cp437 form", "\xe2\x82\xac\xf0\x9f\x98\x80x", "??x", 2},
    {"a control glyph is no key", "\xe2\x99\xa5", "?", 1},
    {"c1 control", "\xc2\x80", "?", 1},
    {"stray continuation", "a\x80\xbf" "b", "a??b", 2},
    {"cut by ascii", "\xc3" "A", "?A", 1},
    {"cut three-byte", "\xe2\x94" "X", "?X", 1},
    {"cut by a new lead", "\xc3\xc3\xa9", "?\x82", 1},
    {"cut four-byte", "\xf0\x9f\x98" "\xc3\xa9", "?\x82", 1},
    {"overlong two-byte", "\xc0\xaf" "z", "??z", 2},
    {"overlong three-byte", "\xe0\x80\xaf", "???", 3},
    {"surrogate", "\xed\xa0\x80", "???", 3},
    {"beyond u+10ffff", "\xf4\x90\x80\x80", "????", 4},
    {"impossible bytes", "\xfe\xff\xf5", "???", 3},
    {"cut at the end", "ab\xe2\x94", "ab?", 1},
};

TEST(Utf8Decoder, MalformedAndCutSequencesBecomeOneQuestionMarkEach) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    size_t substituted = 99;
    EXPECT_EQ(Cp437FromUtf8(c.in, &substituted), c.out);
    EXPECT_EQ(substituted, c.substituted);
    // A decoder fed in two pieces, as two reads from the line, keeps its
    // place across the cut.
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      SCOPED_TRACE("split at " + std::to_string(cut));
      Utf8Decoder d;
      std::string out;
      uint8_t got[2];
      for (size_t i = 0; i < c.in.size(); ++i) {
        int n = d.Feed(uint8_t(c.in[i]), got);
        out.append(reinterpret_cast<char*>(got), size_t(n));
        if (i + 1 == cut) {
          EXPECT_EQ(Cp437FromUtf8(c.in.substr(0, cut)).substr(0, out.size()), out);
        }
      }
      if (d.Finish(got)) out += char(got[0]);
      EXPECT_EQ(out, c.out);
    }
  }
}

// Whatever garbage came before, the decoder is back in step by the next
// lead byte: a character after it always comes out whole, and no byte in
// gives more than two out.
TEST(Utf8Decoder, AnyGarbageLeavesItInStepForTheNextCharacter) {
  std::mt19937 rng(437);
  for (int round = 0; round < 2000; ++round) {
    Utf8Decoder d;
    uint8_t got[2];
    size_t garbage = rng() % 12;
    for (size_t i = 0; i < garbage; ++i) EXPECT_LE(d.Feed(uint8_t(rng()), got), 2);
    std::string out;
    for (char c : std::string("\xc3\xa9" "A")) {
      int n = d.Feed(uint8_t(c), got);
      out.append(reinterpret_cast<char*>(got), size_t(n));
    }
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), "\x82" "A") << round;
    EXPECT_LE(out.size(), 3u) << "at most one '?' for a sequence the garbage left open";
  }
}

TEST(Cp437Utf8, CodePointsOutsideTheTableHaveNoByte) {
  EXPECT_EQ(pc::host::Cp437OfCodePoint('A'), 'A');
  EXPECT_EQ(pc::host::Cp437OfCodePoint(0x00E9), 0x82);  // é
  EXPECT_EQ(pc::host::Cp437OfCodePoint(0x263A), -1);     // the smiley of 01h
  EXPECT_EQ(pc::host::Cp437OfCodePoint(0x20AC), -1);     // the euro sign
  EXPECT_EQ(pc::host::Cp437OfCodePoint(0x110000), -1);
}

}  // namespace
