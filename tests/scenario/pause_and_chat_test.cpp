// The pause prompt and the sysop chat from the local keyboard: what the
// caller is sent (seen through the capture file) and what the screen shows.
#include <gtest/gtest.h>

#include "door/session/door_state.h"
#include "door/session/key_input.h"
#include "door/session/pause_prompt.h"
#include "tests/support/door_harness.h"

namespace {

using vtest::DoorWorld;
namespace scan = vtest::scan;

const std::string kEsc = "\x1b";
// The prompt as an ANSI caller receives it right after start-up.
const std::string kPromptAnsi = kEsc + "[0m" + kEsc + "[32m(" + kEsc + "[33mPause" + kEsc + "[32m)" + kEsc +
                                "[34m..." + kEsc + "[32mSpace to Resume" + kEsc + "[33m:" + kEsc + "[37m ";
const std::string kPromptPlain = "(Pause)...Space to Resume: ";

// Builds n erase steps. Each one moves back a column, overwrites with a space and moves back
// again, since a Backspace alone leaves the character on the screen. Zero gives an empty string.
std::string Erase(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\b \b";
  return s;
}

// Strips trailing spaces only. The prompt itself ends in a space, so both sides of a comparison
// with a screen row have to go through here.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Switches the capture on and colour off, and returns the same world so that SetMacro or SetDrop
// can be chained. Without the capture there would be no sent text to compare.
DoorWorld& Plain(DoorWorld& w) {
  w.SetDrop("captureOn", 1);
  w.SetDrop("termType", "ASC");
  return w;
}

// ---------------------------------------------------------------- pause prompt

TEST(PausePrompt, EnterOrSpaceEndsItAndErasesAll27Characters) {
  for (const char* key : {"\r", " "}) {
    DoorWorld w;
    w.SetDrop("captureOn", 1);
    std::string shown;
    // The row has to be read while the prompt is up, because the erase blanks it before the
    // session returns. The prompt sits in row 3, the first one under the status bar.
    w.When([&] { return w.ScreenHas("Space to Resume"); }, [&] {
      shown = w.Row(3);
      w.Text("ab7");
      w.Key(27, 1);
      // The ending key comes at 3 seconds, so a run of 3.0 seconds proves that the keys typed
      // earlier were passed over.
      w.At(3, [&] { w.Text(key); });
    });
    EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
    EXPECT_EQ(Trim(shown), Trim(kPromptPlain));
    EXPECT_EQ(w.Capture(), kPromptAnsi + Erase(27));
    EXPECT_EQ(Trim(w.Row(3)), "");
    EXPECT_NEAR(w.Seconds(), 3.0, 0.1);  // letters, digits and ESC changed nothing
  }
}

TEST(PausePrompt, TheColoursOfThePromptOnTheLocalScreen) {
  DoorWorld w;
  std::vector<uint8_t> attrs;
  w.When([&] { return w.ScreenHas("Space to Resume"); }, [&] {
    for (int c = 1; c <= 27; ++c) attrs.push_back(w.Attr(c, 3));
    w.Text("\r");
  });
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  std::vector<uint8_t> expected;
  auto add = [&](size_t n, uint8_t a) { expected.insert(expected.end(), n, a); };
  // The runs add up to 27 columns: "(", "Pause", ")", "...", "Space to Resume", ":" and the last
  // space. ANSI and the PC number colours differently, so 33 becomes attribute 6 and 34 becomes 1,
  // while 32 stays 2.
  add(1, 0x02), add(5, 0x06), add(1, 0x02), add(3, 0x01), add(15, 0x02), add(1, 0x06), add(1, 0x07);
  EXPECT_EQ(attrs, expected);
}

TEST(PausePrompt, AMacroEndsItAndItsLengthIsErased) {
  DoorWorld w;
  Plain(w).SetMacro(3, "@X0Ehello there");
  // Shift-F1 plus 2 is Shift-F3, the key of macro 3.
  w.At(2, [&] { w.Ext(scan::ShiftF1 + 2); });
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  // The colour code @X0E is not sent in plain text and not counted, which leaves 11 characters to
  // erase. The erase covers the macro's text, and the prompt before it stays.
  EXPECT_EQ(w.Capture(), kPromptPlain + "hello there" + Erase(11));
}

TEST(PausePrompt, AChatEndsIt) {
  DoorWorld w;
  Plain(w);
  w.At(2, [&] { w.Ext(scan::F1); });
  w.At(4, [&] { w.Text("hi\rexit\r"); });
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  const std::string ending = "\r\n\nEnding Chat.\r\n";
  // The erase runs over the closing text, with its line breaks counted as characters: 3 + 12 + 2 =
  // 17 steps. The run stops at 4 seconds, so the prompt asks for no further key after the chat.
  EXPECT_EQ(w.Capture(), kPromptPlain + "\r\n\nThis is Sysop, How can I help you?\r\n" + "hi\r\n" + "exit\r\n" +
                             ending + Erase(ending.size()));
  auto after = w.DropAfter();
  EXPECT_EQ(after[737], 1);  // sysopChatted
  EXPECT_NEAR(w.Seconds(), 4.0, 0.1);
}

TEST(PausePrompt, AQuietCallerIsDisconnectedAfter300Seconds) {
  DoorWorld w;
  // No key is ever sent, so the prompt's own limit has to end the run, and it does so with exit
  // code 0.
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_NEAR(w.Seconds(), 300.0, 0.2);
}

// ---------------------------------------------------------------- chat

// A chat opened with F1 at once; what it sent after its opening text.
struct ChatRun {
  std::string sent;
  std::vector<uint8_t> drop;
  double seconds;
};

// Queues F1 and the typed text before the session starts, then polls GetKey until sysopInterrupt
// is set. The world must have its capture on. Set closeWithF1 when the typed text does not end in
// a line that is just EXIT, so that a second F1 closes the chat.
ChatRun Chat(DoorWorld& w, const std::string& typed, bool closeWithF1 = false) {
  w.Ext(scan::F1);
  w.Text(typed);
  if (closeWithF1) w.Ext(scan::F1);
  w.RunSession([] {
    while (!door::door.sysopInterrupt) door::GetKey();
  });
  std::string all = w.Capture();
  const std::string opening = "\r\n\nThis is Sysop, How can I help you?\r\n";
  EXPECT_EQ(all.substr(0, opening.size()), opening);
  // The check above does not stop the test, so the start is clamped: substr would throw if the
  // capture were shorter than the opening text.
  return {all.substr(std::min(all.size(), opening.size())), w.DropAfter(), w.Seconds()};
}

const std::string kExitLine = "\r\n\r\n\nEnding Chat.\r\n";  // Enter on EXIT, then the closing text

TEST(Chat, ExitInAnyCaseEndsIt) {
  for (const char* word : {"exit", "EXIT", "eXiT"}) {
    DoorWorld w;
    ChatRun r = Chat(Plain(w), std::string(word) + "\r");
    // The echo keeps the case as typed; only the comparison with EXIT ignores it.
    EXPECT_EQ(r.sent, word + kExitLine);
  }
}

TEST(Chat, ExitWithASpaceDoesNotEndIt) {
  DoorWorld w;
  ChatRun r = Chat(Plain(w), "exit \r", true);
  EXPECT_EQ(r.sent, "exit \r\n\r\n\nEnding Chat.\r\n");
}

TEST(Chat, LocalEscEndsIt) {
  DoorWorld w;
  Plain(w);
  w.Ext(scan::F1);
  w.Text("ab");
  w.Key(27, 1);
  w.RunSession([] {
    while (!door::door.sysopInterrupt) door::GetKey();
  });
  // The closing text follows "ab" directly, without the extra line break that Enter sends in
  // kExitLine.
  EXPECT_NE(w.Capture().find("ab\r\n\nEnding Chat.\r\n"), std::string::npos);
}

// Letters typed before the Tab, and the spaces the Tab should then send.
struct TabCase {
  size_t before;
  size_t spaces;
};

TEST(Chat, TabFillsToTheNextMultipleOfEight) {
  // After 5 letters the next stop is 8, so 3 spaces go out; after 8 it is 16, so 8 do. From 78 the
  // Tab still fills up to 80, but from 79 it sends nothing, although one column is left.
  for (TabCase c : {TabCase{0, 8}, {5, 3}, {8, 8}, {78, 2}, {79, 0}}) {
    DoorWorld w;
    std::string typed(c.before, 'a');
    ChatRun r = Chat(Plain(w), typed + "\t\r", true);
    EXPECT_EQ(r.sent, typed + std::string(c.spaces, ' ') + "\r\n" + "\r\n\nEnding Chat.\r\n") << c.before;
  }
}

TEST(Chat, BackspaceAndCtrlXEraseOnBothSides) {
  DoorWorld w;
  // A Backspace on the empty line still erases once; the line stays empty,
  // so the EXIT after ten erased letters still ends the chat.
  ChatRun r = Chat(Plain(w), "\b" "abcdefghij" "\x18" "exit\r");
  EXPECT_EQ(r.sent, Erase(1) + "abcdefghij" + Erase(10) + "exit" + kExitLine);
}

TEST(Chat, BothSidesTypeIntoOneLineWithMacros) {
  DoorWorld w;
  Plain(w).SetMacro(1, "[macro]");
  w.Ext(scan::F1);
  w.Text("ex");
  w.Ext(scan::ShiftF1);  // written into the chat, not into the line
  w.Text("it\r");
  w.RunSession([] {
    while (!door::door.sysopInterrupt) door::GetKey();
  });
  // The macro stands in the middle of the word on the screen, yet Enter still finds EXIT, so the
  // typed line held only "ex" and "it".
  EXPECT_NE(w.Capture().find("ex[macro]it" + kExitLine), std::string::npos);
}

TEST(Chat, WrapsTheLastWordAtThe80thCharacter) {
  DoorWorld w;
  std::string line = std::string(75, 'a') + " bcd";  // 79 characters, the last space the 76th
  std::string screenRow;
  // The "e" is the 80th character and sets off the wrap, so it is never sent on the old row.
  // Ctrl-X then empties the new line, as EXIT counts only when it stands alone.
  ChatRun r = Chat(Plain(w), line + "e" + "\x18" "exit\r");
  // Four erase steps take back " bcd"; the new line starts with the word.
  EXPECT_EQ(r.sent, line + Erase(4) + "\r\nbcde" + Erase(4) + "exit" + kExitLine);
}

TEST(Chat, ALineWithoutAWordToWrapStartsAgainEmpty) {
  // The first line has no space at all; in the second the only space is the last character, with
  // no word behind it. Neither sends an erase or a line break, and the EXIT that follows is
  // matched from an empty line.
  for (const std::string& line : {std::string(80, 'a'), std::string(79, 'a') + " "}) {
    DoorWorld w;
    ChatRun r = Chat(Plain(w), line + "exit\r");
    EXPECT_EQ(r.sent, line + "exit" + kExitLine);
  }
}

TEST(Chat, ATabToColumn80ThenACharacterStartsTheNextLine) {
  DoorWorld w;
  std::string line = std::string(72, 'a');
  ChatRun r = Chat(Plain(w), line + "\tx" "\x18" "exit\r");
  // 72 letters and 8 spaces make 80 columns. The "x" then wraps at the last space, which is the
  // 80th character, so a single erase step goes out before the new line.
  EXPECT_EQ(r.sent, line + std::string(8, ' ') + Erase(1) + "\r\nx" + Erase(1) + "exit" + kExitLine);
}

TEST(Chat, SysopColourInAnsiAndNoneInPlainText) {
  DoorWorld w;
  w.SetDrop("captureOn", 1);
  ChatRun r = Chat(w, "exit\r");
  // The sysop's green is set only after the opening text, and the closing text turns to white
  // after its line breaks.
  EXPECT_EQ(r.sent, kEsc + "[0m" + kEsc + "[32m" + "exit" + "\r\n\r\n\n" + kEsc + "[37mEnding Chat.\r\n");
  DoorWorld plain;
  EXPECT_EQ(Chat(Plain(plain), "exit\r").sent.find(kEsc), std::string::npos);
}

TEST(Chat, OpeningClearsTheChatWishAndRedrawsTheBar) {
  DoorWorld w;
  Plain(w).SetDrop("wantsChat", 1);
  std::vector<uint8_t> nameAttrs;
  w.Ext(scan::F1);
  w.When([&] { return w.ScreenHas("How can I help"); }, [&] {
    // The attributes are taken while the chat is open. All 28 columns have to be 0x1F, bright
    // white on blue.
    for (int c = 1; c <= 28; ++c) nameAttrs.push_back(w.Attr(c, 1));
    w.Text("exit\r");
  });
  w.RunSession([] {
    while (!door::door.sysopInterrupt) door::GetKey();
  });
  EXPECT_EQ(nameAttrs, std::vector<uint8_t>(28, 0x1F));
  auto after = w.DropAfter();
  EXPECT_EQ(after[760], 0);
  EXPECT_EQ(after[737], 1);
}

TEST(Chat, TenQuietMinutesDoNotEndItButTheTimeLimitDoes) {
  DoorWorld w;
  Plain(w).SetDrop("secondsLeft", 900);
  w.Ext(scan::F1);
  // The line comes after 600 silent seconds, twice the limit that ends the pause prompt, so
  // finding it in the capture shows that this limit does not hold in a chat.
  w.At(600, [&] { w.Text("still here\r"); });
  w.RunSession([] {
    while (!door::door.sysopInterrupt) door::GetKey();
  });
  std::string sent = w.Capture();
  EXPECT_NE(sent.find("still here\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Warning only 2 minutes left!!!"), std::string::npos);
  EXPECT_NEAR(w.Seconds(), 900.0, 0.5);  // 16380 ticks
  EXPECT_LE(door::ReadI32(w.DropAfter().data(), 368), 0);
}

}  // namespace
