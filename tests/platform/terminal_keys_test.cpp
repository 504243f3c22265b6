// The sysop's keys: ncurses key codes and typed characters to BIOS keys, and
// the Esc / Alt handling of the decoder.
#include <gtest/gtest.h>

#define NCURSES_NOMACROS
#include <curses.h>

#include <string>
#include <vector>

#include <clocale>
#include <cwchar>

#include "edges/terminal_keys.h"
#include "platform/machine.h"
#include "tests/support/case_names.h"

namespace {

using pc::BiosKey;
using pc::host::KeyDecoder;

// Scripted ncurses input goes through a KeyDecoder, and the BIOS keys that come out are compared
// as hex text. Feed takes one input at a time and appends finished keys to a vector; EndOfInput
// must follow the last one, since an Esc may still be waiting to see whether it begins an Alt
// combination. One parameterized test serves two tables, plain keys and Alt keys, and separate
// tests cover what happens between read-outs and the code page 437 mapping.
struct Input {
  bool isKeyCode;
  uint32_t code;
};
// Key codes and characters share one number range, so the flag, not the value, tells the decoder
// which table applies.
Input Key(int code) { return {true, uint32_t(code)}; }
Input Char(uint32_t code) { return {false, code}; }

// Keys are joined by single spaces, so F11 then F12 gives "00:85 00:86" and no keys give an empty
// string, which is how the tables write input that is dropped.
std::string Show(const std::vector<BiosKey>& keys) {
  std::string s;
  char buf[16];
  for (const BiosKey& k : keys) {
    std::snprintf(buf, sizeof buf, "%s%02X:%02X", s.empty() ? "" : " ", k.ascii, k.scan);
    s += buf;
  }
  return s;
}

// Feeds one read-out of ncurses (what PumpKeys gets before get_wch says ERR).
std::string Decode(std::initializer_list<Input> inputs) {
  KeyDecoder d;
  std::vector<BiosKey> out;
  for (const Input& in : inputs) d.Feed(in.isKeyCode, in.code, out);
  d.EndOfInput(out);
  return Show(out);
}

struct Case {
  const char* name;
  std::vector<Input> inputs;
  const char* keys;  // "ascii:scan" in hex
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// it makes a failure show the case's name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyTable : public ::testing::TestWithParam<Case> {};

TEST_P(KeyTable, DecodesAsThePcKeyboard) {
  const Case& c = GetParam();
  KeyDecoder d;
  std::vector<BiosKey> out;
  for (const Input& in : c.inputs) d.Feed(in.isKeyCode, in.code, out);
  // Without this call a trailing Esc would stay undecided, and the "lone Esc" case would lack its
  // 1B:01.
  d.EndOfInput(out);
  EXPECT_EQ(Show(out), c.keys) << c.name;
}

// Modified function keys arrive as higher numbers in steps of 12: Shift adds 12, Ctrl 24, Alt 48.
// Shift-F10 is thus F22 and gives 54h + 9 = 5Dh, while F37 (36 + 1) is Ctrl-Shift and yields
// nothing. Letters that exist only in code page 437 carry scan code 0.
INSTANTIATE_TEST_SUITE_P(
    SysopKeys, KeyTable,
    ::testing::Values(
        Case{"F1", {Key(KEY_F(1))}, "00:3B"}, Case{"F10", {Key(KEY_F(10))}, "00:44"},
        Case{"Shift-F1 (xterm's F13)", {Key(KEY_F(13))}, "00:54"},
        Case{"Shift-F10 (F22)", {Key(KEY_F(22))}, "00:5D"},
        Case{"Ctrl-F1 (F25)", {Key(KEY_F(25))}, "00:5E"},
        Case{"Ctrl-F10 (F34)", {Key(KEY_F(34))}, "00:67"},
        Case{"Alt-F1 (F49)", {Key(KEY_F(49))}, "00:68"},
        Case{"F11, F12", {Key(KEY_F(11)), Key(KEY_F(12))}, "00:85 00:86"},
        Case{"Ctrl-Shift-F1 has no PC key", {Key(KEY_F(37))}, ""},
        Case{"arrows", {Key(KEY_UP), Key(KEY_DOWN), Key(KEY_LEFT), Key(KEY_RIGHT)},
             "00:48 00:50 00:4B 00:4D"},
        Case{"Home End PgUp PgDn", {Key(KEY_HOME), Key(KEY_END), Key(KEY_PPAGE), Key(KEY_NPAGE)},
             "00:47 00:4F 00:49 00:51"},
        Case{"Insert Delete", {Key(KEY_IC), Key(KEY_DC)}, "00:52 00:53"},
        Case{"Enter as CR and as the keypad's key", {Char(13), Key(KEY_ENTER)}, "0D:1C 0D:1C"},
        Case{"Backspace as DEL, BS and the key code", {Char(0x7F), Char(8), Key(KEY_BACKSPACE)},
             "08:0E 08:0E 08:0E"},
        Case{"Tab, Shift-Tab", {Char(9), Key(KEY_BTAB)}, "09:0F 00:0F"},
        Case{"letters and digits", {Char('a'), Char('Q'), Char('1'), Char('0')},
             "61:1E 51:10 31:02 30:0B"},
        Case{"shifted symbols share their key", {Char('!'), Char('?'), Char('~'), Char(' ')},
             "21:02 3F:35 7E:29 20:39"},
        Case{"Ctrl-letters", {Char(1), Char(24)}, "01:1E 18:2D"},
        Case{"code page 437 letters", {Char(0xE9), Char(0xC7), Char(0x2591)}, "82:00 80:00 B0:00"},
        Case{"characters without a byte are dropped", {Char(0x20AC), Char(0x4E2D)}, ""},
        Case{"unknown key codes are dropped", {Key(KEY_MOUSE)}, ""}),
    vtest::CaseName());

// Esc followed by a character in the same read-out is Alt with that key: ASCII 0 and the key's
// scan code, so 27 'h' gives 00:23. A second Esc releases the first as a key and may itself begin
// an Alt pair. ESC [ and ESC O open sequences that are swallowed up to their final character, so
// the 'k' after them decodes normally.
INSTANTIATE_TEST_SUITE_P(
    AltKeys, KeyTable,
    ::testing::Values(
        Case{"lone Esc", {Char(27)}, "1B:01"},
        Case{"Alt-H and Alt-X end the door", {Char(27), Char('h'), Char(27), Char('x')},
             "00:23 00:2D"},
        Case{"Alt with the shifted letter", {Char(27), Char('Q')}, "00:10"},
        Case{"Alt-A S C F Q", {Char(27), Char('a'), Char(27), Char('s'), Char(27), Char('c'),
                               Char(27), Char('f'), Char(27), Char('q')},
             "00:1E 00:1F 00:2E 00:21 00:10"},
        Case{"top row", {Char(27), Char('w'), Char(27), Char('e'), Char(27), Char('r'), Char(27),
                         Char('t'), Char(27), Char('y'), Char(27), Char('u'), Char(27), Char('i'),
                         Char(27), Char('o'), Char(27), Char('p')},
             "00:11 00:12 00:13 00:14 00:15 00:16 00:17 00:18 00:19"},
        Case{"home row", {Char(27), Char('d'), Char(27), Char('g'), Char(27), Char('j'), Char(27),
                          Char('k'), Char(27), Char('l')},
             "00:20 00:22 00:24 00:25 00:26"},
        Case{"bottom row", {Char(27), Char('z'), Char(27), Char('v'), Char(27), Char('b'), Char(27),
                            Char('n'), Char(27), Char('m')},
             "00:2C 00:2F 00:30 00:31 00:32"},
        Case{"Alt-digits", {Char(27), Char('1'), Char(27), Char('0')}, "00:78 00:81"},
        Case{"Alt-F1", {Char(27), Key(KEY_F(1))}, "00:68"},
        Case{"Esc twice", {Char(27), Char(27)}, "1B:01 1B:01"},
        Case{"Esc, then Alt-Q", {Char(27), Char(27), Char('q')}, "1B:01 00:10"},
        Case{"Alt-Shift-O is ESC O with nothing after it", {Char(27), Char('O')}, "00:18"},
        Case{"an unknown CSI sequence is swallowed",
             {Char(27), Char('['), Char('1'), Char(';'), Char('3'), Char('A'), Char('k')}, "6B:25"},
        Case{"an unknown SS3 sequence is swallowed", {Char(27), Char('O'), Char('x'), Char('k')},
             "6B:25"},
        Case{"a broken sequence gives back the key that broke it",
             {Char(27), Char('['), Char('2'), Char(13)}, "0D:1C"}),
    vtest::CaseName());

TEST(KeyDecoder, EscWaitsOnlyForWhatIsAlreadyRead) {
  // A read-out that ends with ESC is the Esc key; the next read-out starts afresh.
  KeyDecoder d;
  std::vector<BiosKey> out;
  d.Feed(false, 27, out);
  d.EndOfInput(out);
  // The same decoder is used on purpose: had the Esc carried over, this would come out as Alt-Q,
  // 00:10, instead of 71:10.
  d.Feed(false, 'q', out);
  d.EndOfInput(out);
  EXPECT_EQ(Show(out), "1B:01 71:10");
}

TEST(KeyDecoder, Cp437RoundTripOfTheUpperHalf) {
  for (int b = 0x80; b <= 0xFE; ++b) {
    // 0xFF and 0x20 both look like blanks; every other byte maps back to itself.
    std::string utf8 = pc::Cp437ToUtf8(uint8_t(b));
    mbstate_t st{};
    wchar_t w = 0;
    // mbrtowc decodes by the current LC_CTYPE, so a UTF-8 locale must be set before it can read
    // the multibyte text.
    ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
    std::mbrtowc(&w, utf8.c_str(), utf8.size(), &st);
    EXPECT_EQ(pc::host::Cp437FromUnicode(uint32_t(w)), b) << b;
  }
  // A plain ASCII letter, outside the range of the loop, keeps its byte and also gets the scan
  // code of its key.
  EXPECT_EQ(Decode({Char('A')}), "41:1E");
}

}  // namespace
