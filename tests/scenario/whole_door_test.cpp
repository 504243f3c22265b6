// The whole program, as the BBS runs it: the bulletin between start-up and
// shutdown, for a local and a remote caller.
#include <gtest/gtest.h>

#include "door/session/door_state.h"
#include "tests/support/door_harness.h"
#include "tests/support/scripted_line.h"

namespace {

using vtest::DoorWorld;
using vtest::ScriptedLine;
namespace scan = vtest::scan;

// The tail of the prompt as the remote caller receives it, colour changes included. Waiting for
// all of it keeps a scripted answer from going out before the prompt is complete.
const std::string kPromptEnd = "Space to Resume\x1b[33m:\x1b[37m ";

// Turns captured text into what goes down the line: the capture file stores a backspace as one
// byte, while the caller gets backspace, space, backspace.
std::string ExpandBackspaces(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\b' ? std::string("\b \b") : std::string(1, c);
  return out;
}

TEST(WholeDoor, ALocalCallerSeesTheBulletinUnderTheBar) {
  DoorWorld w;
  std::string promptRow;
  w.When([&] { return w.ScreenHas("Space to Resume"); }, [&] {
    // Copied before Enter is sent, because the prompt's row is blank again by the time the door
    // has ended.
    promptRow = w.Row(25);
    w.Text("\r");
  });
  EXPECT_EQ(w.Run(), 0);
  EXPECT_EQ(w.Row(1).substr(0, 11), "Test Caller");
  EXPECT_NE(w.Row(12).find("Caller 10"), std::string::npos);  // the newest call first, under 9 header lines
  // The ten calls fill rows 12 to 21. The space after the 1 keeps "Caller 10" from matching.
  EXPECT_NE(w.Row(21).find("Caller 1 "), std::string::npos);
  EXPECT_EQ(promptRow.substr(0, 27), "(Pause)...Space to Resume: ");
  EXPECT_EQ(w.Row(25), std::string(80, ' '));
  auto after = w.DropAfter();
  ASSERT_EQ(after.size(), door::kDropFileSize);
  EXPECT_EQ(door::ReadI32(after.data(), 368), 3600);
}

TEST(WholeDoor, ARemoteCallerReceivesWhatIsCapturedAndTheLineStaysUp) {
  DoorWorld w;
  w.SetDrop("localLogin", 0);
  w.SetDrop("captureOn", 1);
  ScriptedLine& caller = ScriptedLine::Attach(w.machine(), 0);
  caller.SendWhenReceived(kPromptEnd, "\r");
  EXPECT_EQ(w.Run(), 0);
  const std::string& got = caller.Received();
  EXPECT_EQ(got.substr(0, 4), "\x1b[2J");
  EXPECT_NE(got.find("Caller 10"), std::string::npos);
  EXPECT_EQ(got, ExpandBackspaces(w.Capture()));
  // One erased character is captured as backspace, space, backspace. Expanding both backspaces
  // gives 3 + 1 + 3 = 7 bytes on the line.
  EXPECT_EQ(got.substr(got.size() - 7), "\b \b \b \b");
  // DTR and RTS must still be raised after the door exits, or the modem could drop the caller
  // before the BBS takes over again.
  EXPECT_TRUE(caller.dtr());
  EXPECT_TRUE(caller.rts());
  EXPECT_EQ(w.DropAfter()[740], 0);
}

TEST(WholeDoor, AFloodFromTheCallerDuringTheBulletin) {
  DoorWorld w;
  w.SetDrop("localLogin", 0);
  ScriptedLine& caller = ScriptedLine::Attach(w.machine(), 0);
  // The caller sends 20000 bytes that nobody asked for; the bulletin must still go out whole and
  // the space must still end the prompt.
  caller.Flood(std::string(20000, 'q'));
  caller.SendWhenReceived(kPromptEnd, " ");
  EXPECT_EQ(w.Run(), 0);
  EXPECT_NE(caller.Received().find("Lost Carrier"), std::string::npos);  // the legend got through
  EXPECT_EQ(w.DropAfter()[740], 0);
  EXPECT_TRUE(caller.dtr());
}

TEST(WholeDoor, ACallerWhoHangsUpAtThePrompt) {
  DoorWorld w;
  w.SetDrop("localLogin", 0);
  ScriptedLine& caller = ScriptedLine::Attach(w.machine(), 0);
  caller.DropCarrierWhenReceived(kPromptEnd);
  EXPECT_EQ(w.Run(), 0);
  auto after = w.DropAfter();
  // Byte 740 records the lost carrier; it stays 0 in the sessions where the caller remains. The
  // exit code is 0 either way.
  EXPECT_EQ(after[740], 1);
  EXPECT_EQ(after.size(), door::kDropFileSize);
}

TEST(WholeDoor, TheSysopChatsAtThePromptThenTheDoorEnds) {
  DoorWorld w;
  w.SetDrop("localLogin", 0);
  w.SetDrop("wantsChat", 1);
  ScriptedLine& caller = ScriptedLine::Attach(w.machine(), 0);
  w.When([&] { return w.ScreenHas("Space to Resume"); }, [&] { w.Ext(scan::F1); });
  caller.SendWhenReceived("How can I help you?", "hello\r");
  // Waits until the first line has come back with its line end, so "exit" arrives as a line of its
  // own and ends the chat.
  caller.SendWhenReceived("hello\r\n", "exit\r");
  EXPECT_EQ(w.Run(), 0);
  EXPECT_NE(caller.Received().find("Ending Chat."), std::string::npos);
  auto after = w.DropAfter();
  EXPECT_EQ(after[737], 1);  // sysopChatted
  EXPECT_EQ(after[760], 0);  // wantsChat
}

}  // namespace
