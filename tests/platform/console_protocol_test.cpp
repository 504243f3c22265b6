// The console protocol's messages: frames that bring one picture to
// another, messages cut out of a byte stream however it arrives, and the
// hello and status layouts, including what a later version may add.
#include <gtest/gtest.h>

#include <string>

#include "edges/console_protocol.h"

namespace {

namespace console = pc::host::console;
using pc::host::ScreenImage;

// The cursor fields keep the defaults of ScreenImage, so a test that depends on them sets them
// itself.
ScreenImage Blank() {
  ScreenImage s;
  s.chars.fill(' ');
  s.attrs.fill(0x07);
  return s;
}

// Row and column count from 0. Cells lie in one run of rows, so text that passes column 79 goes on
// in the next row, and nothing here checks the end of the screen.
void Put(ScreenImage& s, int row, int column, const std::string& text, uint8_t attr) {
  for (size_t i = 0; i < text.size(); ++i) {
    size_t cell = size_t(row * ScreenImage::kColumns + column) + i;
    s.chars[cell] = uint8_t(text[i]);
    s.attrs[cell] = attr;
  }
}

// The cursor's place and visibility count as part of the picture, so a frame that loses only those
// still fails the comparison.
bool Same(const ScreenImage& a, const ScreenImage& b) {
  return a.chars == b.chars && a.attrs == b.attrs && a.cursorRow == b.cursorRow &&
         a.cursorColumn == b.cursorColumn && a.cursorShown == b.cursorShown;
}

// The changes from the blank screen, each brought over by one frame.
struct FrameCase {
  const char* what;
  std::function<void(ScreenImage&)> change;
  // This is an upper limit, not an exact size: 3 bytes for the cursor, 3 for each run's head and 2
  // for each cell. One changed cell may thus cost 8.
  size_t maxPayload;  // what the frame may cost, bytes
};

TEST(ConsoleFrame, EachChangeArrivesWholeAndOnlyWhatChangedIsSent) {
  const FrameCase cases[] = {
      {"one cell", [](ScreenImage& s) { Put(s, 0, 0, "A", 0x1F); }, 3 + 3 + 2},
      {"the last cell", [](ScreenImage& s) { Put(s, 24, 79, "Z", 0x8E); }, 3 + 3 + 2},
      {"a colour alone", [](ScreenImage& s) { s.attrs[500] = 0x4F; }, 3 + 3 + 2},
      {"two cells two apart, as two runs or one",
       [](ScreenImage& s) {
         // Columns 10 and 13 have two unchanged cells between them. One run of four cells costs 14
         // bytes and two runs of one cell cost 13, and the limit of 14 lets both pass.
         Put(s, 3, 10, "a", 7);
         Put(s, 3, 13, "b", 7);
       },
       3 + 3 + 4 * 2},
      {"cells far apart are two runs",
       [](ScreenImage& s) {
         // One run from column 10 to 60 would take 51 cells and 108 bytes, so the limit of 13
         // forces two runs.
         Put(s, 3, 10, "a", 7);
         Put(s, 3, 60, "b", 7);
       },
       3 + 2 * (3 + 2)},
      {"a whole row", [](ScreenImage& s) { Put(s, 12, 0, std::string(80, '-'), 0x0B); }, 3 + 3 + 160},
      {"the cursor alone",
       [](ScreenImage& s) {
         // This is the last cell of the screen. With no cell changed, the frame is the three
         // cursor bytes alone.
         s.cursorRow = 24;
         s.cursorColumn = 79;
       },
       3},
      {"the cursor hidden", [](ScreenImage& s) { s.cursorShown = false; }, 3},
      {"code page 437 bytes", [](ScreenImage& s) { Put(s, 5, 5, "\xC9\xCD\xBB\xB0\xDB", 0x70); }, 3 + 3 + 10},
  };
  for (const FrameCase& c : cases) {
    ScreenImage before = Blank(), now = Blank();
    // Both pictures start with the cursor shown. Otherwise the case that hides it might change
    // nothing, and FramePayload would have no frame to make.
    before.cursorShown = now.cursorShown = true;
    c.change(now);
    std::string payload;
    ASSERT_TRUE(console::FramePayload(now, &before, payload)) << c.what;
    EXPECT_LE(payload.size(), c.maxPayload) << c.what;
    // A frame holds only differences, so it must be applied to the same picture it was made
    // against.
    ScreenImage seen = before;
    ASSERT_TRUE(console::ApplyFrame(payload, seen)) << c.what;
    EXPECT_TRUE(Same(seen, now)) << c.what;
    // A false result means there is nothing to send, even though the picture itself is valid.
    EXPECT_FALSE(console::FramePayload(now, &now, payload)) << c.what << ": nothing changed";
  }
}

// What a frame costs where runs could be joined or split: a cell is two
// bytes and a run's head three, so a run carries a gap of one unchanged cell
// and no more.
TEST(ConsoleFrame, RunsCarryAGapOnlyWhereThatIsCheaper) {
  struct CostCase {
    const char* what;
    std::string before, now;  // row 5 from column 1, light grey on black
    size_t bytes;
  };
  // With one cell between, a shared run costs 12 bytes against 13 for two. With two cells between,
  // sharing costs 14 against 13, so the run is split.
  const CostCase cases[] = {
      {"two cells one apart share a run", "", "a b", 3 + 3 + 3 * 2},
      {"two cells two apart are two runs", "", "a  b", 3 + 2 * (3 + 2)},
      {"a bulletin row written over another",
       "John Smith           Springfield, IL   10:02  10:31  14400  D-U---   1   3",
       "Mary Jones           Chicago, IL       10:35  11:02   2400  ---C--   0   0", 105},
  };
  for (const CostCase& c : cases) {
    ScreenImage before = Blank(), now = Blank();
    Put(before, 5, 1, c.before, 0x07);
    Put(now, 5, 1, c.now, 0x07);
    std::string payload;
    ASSERT_TRUE(console::FramePayload(now, &before, payload)) << c.what;
    // The size must match exactly here, so a change in how runs are joined fails this test even
    // when the picture still arrives whole.
    EXPECT_EQ(payload.size(), c.bytes) << c.what;
    ScreenImage seen = before;
    ASSERT_TRUE(console::ApplyFrame(payload, seen)) << c.what;
    EXPECT_TRUE(Same(seen, now)) << c.what;
  }
}

// With no earlier picture given, blank cells are sent as well: each of the 25 rows is one run of
// 80 cells, 163 bytes with its head, and the cursor's 3 bytes make 4078.
TEST(ConsoleFrame, TheFirstFrameHoldsTheWholeScreen) {
  ScreenImage now = Blank();
  Put(now, 0, 0, "Caller Name", 0x1F);
  Put(now, 24, 0, "(Pause)...Space to Resume:", 0x0E);
  now.cursorRow = 24;
  now.cursorColumn = 27;
  now.cursorShown = true;
  std::string payload;
  ASSERT_TRUE(console::FramePayload(now, nullptr, payload));
  EXPECT_EQ(payload.size(), 3u + 25 * (3 + 160));
  ScreenImage seen;  // whatever the attacher had: all of it is replaced
  seen.chars.fill('x');
  ASSERT_TRUE(console::ApplyFrame(payload, seen));
  EXPECT_TRUE(Same(seen, now));
}

TEST(ConsoleFrame, FramesThatDoNotFitTheScreenAreRefused) {
  // A frame starts with the cursor's row, column and shown flag, and a run's head gives row,
  // column and cell count. Row 19h is 25, one past the last, and column 4Fh is 79, where two cells
  // cannot fit. The lengths are given because the zero bytes would end a plain literal, and the
  // literals are split so that the A is not read as a hex digit.
  const std::pair<const char*, std::string> cases[] = {
      {"no cursor", std::string("\x00\x00", 2)},
      {"a run below the last row", std::string("\x00\x00\x01" "\x19\x00\x01" "A\x07", 8)},
      {"a run past the row's end", std::string("\x00\x00\x01" "\x00\x4F\x02" "A\x07" "B\x07", 10)},
      {"cells cut short", std::string("\x00\x00\x01" "\x00\x00\x02" "A\x07" "B", 9)},
      {"a run's head cut short", std::string("\x00\x00\x01" "\x00\x00", 5)},
  };
  for (const auto& [what, payload] : cases) {
    ScreenImage s = Blank();
    EXPECT_FALSE(console::ApplyFrame(payload, s)) << what;
  }
  // A cursor moved off the screen is hidden, not an error.
  ScreenImage s = Blank();
  // The flag byte asks for a visible cursor, but row 25 is outside rows 0 to 24, so the frame is
  // accepted and the cursor comes out hidden.
  EXPECT_TRUE(console::ApplyFrame(std::string("\x19\x00\x01", 3), s));
  EXPECT_FALSE(s.cursorShown);
}

TEST(ConsoleMessages, MessagesComeOutWholeHoweverTheBytesArrive) {
  std::string stream;
  console::AppendMessage(stream, 'K', std::string("\x00\x3B", 2));  // F1
  // A payload of 300 bytes is more than a one-byte length could count, and its type must be handed
  // out like the others.
  console::AppendMessage(stream, 'Q', std::string(300, 'q'));       // a later version's
  // An empty payload is still a message and must not be lost at the end of the stream.
  console::AppendMessage(stream, 'B', "");
  // The steps cut the stream inside heads and payloads alike, down to single bytes, and the last
  // step feeds all of it at once.
  for (size_t step : {size_t(1), size_t(2), size_t(7), stream.size()}) {
    console::MessageReader reader;
    std::string types;
    std::vector<size_t> sizes;
    for (size_t at = 0; at < stream.size(); at += step) {
      reader.Feed(stream.data() + at, std::min(step, stream.size() - at));
      char type;
      std::string payload;
      // One Feed may complete several messages or none, so the reader is emptied after each one.
      while (reader.Next(type, payload)) {
        types += type;
        sizes.push_back(payload.size());
      }
    }
    EXPECT_EQ(types, "KQB") << "fed " << step << " at a time";
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 300, 0})) << "fed " << step << " at a time";
    // No bytes may stay behind once the last message is out.
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

TEST(ConsoleMessages, HelloAndStatusLayouts) {
  console::Hello h;
  h.mode = console::Mode::Keyboard;
  std::string ask = console::HelloPayload(h, false);
  // A request is four letters, a byte of 1 and the mode's letter. The size fields are not in it.
  EXPECT_EQ(ask, std::string("VSTC\x01K", 6));
  ASSERT_TRUE(console::ParseHello(ask + "later fields", false));  // what a later version adds is passed over
  EXPECT_EQ(console::ParseHello(ask, false)->mode, console::Mode::Keyboard);
  EXPECT_FALSE(console::ParseHello("VSTD\x01K", false));
  // X is not a mode, so the hello is refused rather than given a default mode.
  EXPECT_FALSE(console::ParseHello(std::string("VSTC\x01X", 6), false));
  EXPECT_FALSE(console::ParseHello("VSTC", false));
  h.columns = 80;
  h.rows = 25;
  // The second argument marks an answer, which carries columns and rows, and it must be the same
  // for writing and parsing.
  std::optional<console::Hello> answer = console::ParseHello(console::HelloPayload(h, true), true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rows, 25);
  EXPECT_FALSE(console::ParseHello(ask, true));  // an answer has the screen's size

  console::Status s;
  // The values are picked to show a wrong width or sign: 255 would come back as -1 through a
  // signed byte, and the seconds left may be below zero.
  s.node = 255;
  s.since = 1798076571;
  s.secondsLeft = -42;
  s.keyboard = true;
  s.watchers = 3;
  // The name has bytes above 7Fh, spaces and quotes, and must come back byte for byte, with no
  // escaping or conversion.
  s.callerName = "J\x94rg \x84 \"Q\"";
  std::optional<console::Status> back = console::ParseStatus(console::StatusPayload(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node, 255);
  EXPECT_EQ(back->since, 1798076571);
  EXPECT_EQ(back->secondsLeft, -42);
  EXPECT_TRUE(back->keyboard);
  EXPECT_EQ(back->watchers, 3);
  EXPECT_EQ(back->callerName, s.callerName);
  // Fourteen zero bytes are refused, not read as a status whose fields are all zero.
  EXPECT_FALSE(console::ParseStatus(std::string(14, '\0')));
}

}  // namespace
