// A caller on COM1: the exact bytes the caller receives, the caller's keys
// and cursor sequences, a lost carrier, a flood, and the line left up for the
// BBS at the end.
#include <gtest/gtest.h>

#include "door/output/colour_writer.h"
#include "door/session/door_state.h"
#include "door/session/key_input.h"
#include "door/session/pause_prompt.h"
#include "platform/pc.h"
#include "serial/serial.h"
#include "tests/support/door_harness.h"
#include "tests/support/scripted_line.h"

namespace {

using vtest::DoorWorld;
using vtest::ScriptedLine;
namespace scan = vtest::scan;

const std::string kEsc = "\x1b";
const std::string kPromptAnsi = kEsc + "[0m" + kEsc + "[32m(" + kEsc + "[33mPause" + kEsc + "[32m)" + kEsc +
                                "[34m..." + kEsc + "[32mSpace to Resume" + kEsc + "[33m:" + kEsc + "[37m ";
// One erase step as the caller receives it: each BS of BS, space, BS goes
// out as BS, space, BS.
const std::string kEraseStep = "\b \b \b \b";

// The caller gets 7 bytes for each step where the capture gets 3, because both Backspaces of a
// step are expanded: 27 steps are 189 bytes on the line and 81 in the capture.
std::string Erased(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kEraseStep;
  return s;
}

// Makes the login a remote one and puts a scripted line on port index 0, which is COM1. Call it
// before the session runs, since the door reads the login type from the drop file at its start.
ScriptedLine& Caller(DoorWorld& w) {
  w.SetDrop("localLogin", 0);
  return ScriptedLine::Attach(w.machine(), 0);
}

TEST(RemoteCaller, ReceivesThePromptAndItsEraseByteForByte) {
  DoorWorld w;
  w.SetDrop("captureOn", 1);
  ScriptedLine& caller = Caller(w);
  // The Enter waits for the very end of the prompt, colour codes included. Sent any earlier, it
  // could arrive while the prompt is still going out.
  caller.SendWhenReceived("Resume" + kEsc + "[33m:" + kEsc + "[37m ", "\r");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_EQ(caller.Received(), kPromptAnsi + Erased(27));
  EXPECT_EQ(w.Capture(), kPromptAnsi + [] {
    std::string s;
    for (int i = 0; i < 27; ++i) s += "\b \b";
    return s;
  }());
  // Byte 740 stays 0 after a normal end; the lost carrier tests below find 1 there.
  EXPECT_EQ(w.DropAfter()[740], 0);
}

TEST(RemoteCaller, ABackspaceGoesOutAsBackspaceSpaceBackspace) {
  DoorWorld w;
  w.SetDrop("termType", "ASC");
  w.SetDrop("captureOn", 1);
  ScriptedLine& caller = Caller(w);
  EXPECT_EQ(w.RunSession([] { door::WriteCoded("ab\bc"); }), 0);
  // Only the line gets the expanded form. The capture file keeps the single Backspace as it was
  // written.
  EXPECT_EQ(caller.Received(), "ab\b \bc");
  EXPECT_EQ(w.Capture(), "ab\bc");
}

TEST(RemoteCaller, TheLineIsLeftUpAndThePortClosedAtTheEnd) {
  DoorWorld w;
  ScriptedLine& caller = Caller(w);
  w.SetDrop("baudRate", 19200);
  caller.SendAt(1, " ");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  // The BBS takes the caller back after the door, so ending must not lower DTR, which would make a
  // modem hang up.
  EXPECT_TRUE(caller.dtr());
  EXPECT_TRUE(caller.rts());
  EXPECT_TRUE(caller.carrier());
  EXPECT_EQ(caller.lastBaud(), 19200u);
  // The mask leaves out the divisor latch and break bits, so only the character format is
  // compared.
  EXPECT_EQ(caller.lastLcr() & 0x3F, 0x03);  // 8 data bits, 1 stop bit, no parity
  // Vector 0x0C belongs to IRQ 4, the interrupt of COM1. Left hooked, it would point into a
  // program that is no longer running.
  EXPECT_EQ(pc::GetVector(0x0C), pc::DefaultVector(0x0C)) << "the interrupt vector is given back";
}

// What one GetKey call reported: the key, the six cursor flags and whether it came from the local
// keyboard. The expected values are filled in by position, so the order of the fields matters.
struct KeySeen {
  uint8_t key;
  bool up, down, left, right, home, end, local;
  bool operator==(const KeySeen&) const = default;
};

// Polls until count events have been seen. GetKey returns 0 when there is nothing to report, and
// such calls are skipped unless a cursor flag is set. The flags are copied right after each call,
// before the next one can change them.
std::vector<KeySeen> ReadKeys(DoorWorld& w, size_t count) {
  std::vector<KeySeen> seen;
  w.RunSession([&] {
    while (seen.size() < count) {
      uint8_t k = door::GetKey();
      const door::DoorState& d = door::door;
      if (k || d.cursorUp || d.cursorDown || d.cursorLeft || d.cursorRight || d.cursorHome || d.cursorEnd)
        seen.push_back({k, d.cursorUp, d.cursorDown, d.cursorLeft, d.cursorRight, d.cursorHome, d.cursorEnd,
                        d.lastKeyLocal});
    }
  });
  return seen;
}

TEST(RemoteCaller, KeysAndCursorSequences) {
  DoorWorld w;
  ScriptedLine& caller = Caller(w);
  caller.Send("x" + kEsc + "[A" + kEsc + "[B" + kEsc + "[C" + kEsc + "[D" + kEsc + "[H" + kEsc + "[K" + kEsc +
              "OA" + "\r");
  // Nine events for nine inputs: each three-byte sequence comes back as one key 27 with its flag.
  // ESC O A also counts as one, but sets no flag, and its O and A do not turn up as keys.
  auto seen = ReadKeys(w, 9);
  std::vector<KeySeen> expected = {
      {'x', 0, 0, 0, 0, 0, 0, 0}, {27, 1, 0, 0, 0, 0, 0, 0}, {27, 0, 1, 0, 0, 0, 0, 0},
      {27, 0, 0, 0, 1, 0, 0, 0},  {27, 0, 0, 1, 0, 0, 0, 0}, {27, 0, 0, 0, 0, 1, 0, 0},
      {27, 0, 0, 0, 0, 0, 1, 0},  {27, 0, 0, 0, 0, 0, 0, 0}, {13, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(seen, expected);
}

TEST(RemoteCaller, ALoneEscIsGivenUpAfterTwoSeconds) {
  DoorWorld w;
  ScriptedLine& caller = Caller(w);
  caller.Send(kEsc);
  // Three seconds after the wait for a sequence has run out, so "[" and "D" arrive as plain keys
  // and must not set cursorLeft.
  caller.SendAt(5, "[D");
  double escAt = -1;
  std::vector<uint8_t> keys;
  w.RunSession([&] {
    while (keys.size() < 3) {
      uint8_t k = door::GetKey();
      if (k == 27) escAt = w.Seconds();
      if (k) keys.push_back(k);
      EXPECT_FALSE(door::door.cursorLeft);
    }
  });
  EXPECT_EQ(keys, (std::vector<uint8_t>{27, '[', 'D'}));
  EXPECT_NEAR(escAt, 2.0, 0.1);
}

TEST(RemoteCaller, TheSysopsKeyWinsOverTheCallersInOneCall) {
  DoorWorld w;
  ScriptedLine& caller = Caller(w);
  std::vector<uint8_t> keys;
  bool local = false;
  caller.Send("c");
  w.RunSession([&] {
    while (!serial::CharReady(door::door.portHandle)) pc::ReadTickCount();
    // The loop above has seen the caller's "c" ready at the port, so both keys are waiting when
    // GetKey is called.
    w.Text("s");
    keys.push_back(door::GetKey());
    local = door::door.lastKeyLocal;
    keys.push_back(door::GetKey());
  });
  // The second call returns 0: the caller's "c" is dropped, not kept for later.
  EXPECT_EQ(keys, (std::vector<uint8_t>{'s', 0}));
  EXPECT_TRUE(local);
}

TEST(RemoteCaller, CarrierLostAtThePausePrompt) {
  DoorWorld w;
  ScriptedLine& caller = Caller(w);
  caller.DropCarrierWhenReceived("Space to Resume");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  auto after = w.DropAfter();
  // The loss is marked in byte 740 and the time left is still the full 3600 seconds. The run stops
  // within a second instead of sitting out the prompt's 300.
  EXPECT_EQ(after[740], 1);
  EXPECT_EQ(door::ReadI32(after.data(), 368), 3600);
  EXPECT_LT(w.Seconds(), 1.0);
}

TEST(RemoteCaller, CarrierLostWhileTheRestOfASequenceIsAwaited) {
  DoorWorld w;
  ScriptedLine& caller = Caller(w);
  caller.Send(kEsc + "[");
  caller.DropCarrierAt(1);
  // The session has no way out of its loop, so GetKey itself has to end the run. It does so 1
  // second in, halfway through the two seconds it waits for the rest of a sequence.
  EXPECT_EQ(w.RunSession([] {
    for (;;) door::GetKey();
  }), 0);
  EXPECT_EQ(w.DropAfter()[740], 1);
  EXPECT_NEAR(w.Seconds(), 1.0, 0.1);
}

TEST(RemoteCaller, AFloodDuringOutputStillEndsNormally) {
  DoorWorld w;
  ScriptedLine& caller = Caller(w);
  caller.Flood(std::string(6000, 'z'));
  caller.SendWhenReceived("Space to Resume", "\r");
  EXPECT_EQ(w.RunSession([] {
    // The lines go through all 16 foreground colours, so colour changes are mixed in with the
    // text. The longest is 67 characters and stays within one row.
    for (int i = 0; i < 40; ++i) door::WriteCodedLine("@X0" + std::string(1, "0123456789ABCDEF"[i % 16]) + "line " +
                                                      std::to_string(i) + std::string(60, '.'));
    door::PausePrompt();
  }), 0);
  EXPECT_EQ(w.DropAfter()[740], 0);
  EXPECT_TRUE(caller.dtr());
  // The last of the 40 lines has to reach the caller in spite of the 6000 bytes coming in.
  EXPECT_NE(caller.Received().find("line 39"), std::string::npos);
}

TEST(RemoteCaller, ChatSpeakersTakeTurnsInTheirColours) {
  DoorWorld w;
  w.SetDrop("captureOn", 1);
  ScriptedLine& caller = Caller(w);
  w.At(1, [&] { w.Ext(scan::F1); });
  // Waiting for the sysop's colour after the opening text makes sure that the letters fall into
  // the chat and not into the pause prompt.
  caller.SendWhenReceived("help you?\r\n" + kEsc + "[32m", "EX");
  caller.SendWhenReceived("EX", kEsc + "[A");  // a cursor key: the caller speaks, nothing is echoed
  w.At(3, [&] { w.Text("it"); });
  caller.SendAt(4, "\r");
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  // A colour is sent only when the speaker changes, so the arrow after "EX" adds none. "EX" from
  // the caller and "it" from the sysop make one line, and the caller's Enter ends the chat.
  const std::string chat = "\r\n\nThis is Sysop, How can I help you?\r\n" + kEsc + "[32m" + kEsc +
                           "[35mEX" + kEsc + "[32mit" + kEsc + "[35m\r\n" + "\r\n\n" + kEsc + "[37mEnding Chat.\r\n";
  std::string capture = w.Capture();
  ASSERT_GE(capture.size(), kPromptAnsi.size());
  // Only the chat itself is compared; the erase that the pause prompt sends afterwards lies beyond
  // this length.
  EXPECT_EQ(capture.substr(kPromptAnsi.size(), chat.size()), chat);
  EXPECT_EQ(w.DropAfter()[737], 1);
}

TEST(RemoteCaller, ACallerArrowInAChatOnlyChangesTheSpeaker) {
  DoorWorld w;
  w.SetDrop("captureOn", 1);
  ScriptedLine& caller = Caller(w);
  w.Ext(scan::F1);
  caller.SendAt(1, kEsc + "[D");
  w.At(3, [&] { w.Text("exit\r"); });
  w.RunSession([] {
    while (!door::door.sysopInterrupt) door::GetKey();
  });
  std::string c = w.Capture();
  const std::string opening = "\r\n\nThis is Sysop, How can I help you?\r\n";
  // The caller's colour 35 is followed at once by the sysop's 32: the arrow changed the speaker
  // but put nothing on the line.
  EXPECT_EQ(c.substr(opening.size()), kEsc + "[0m" + kEsc + "[32m" + kEsc + "[35m" + kEsc + "[32mexit\r\n\r\n\n" + kEsc +
                                           "[37mEnding Chat.\r\n");
}

TEST(RemoteCaller, ALocalLoginNeverTouchesThePort) {
  DoorWorld w;
  // Caller is not used here because it would make the login remote.
  ScriptedLine& caller = ScriptedLine::Attach(w.machine(), 0);  // a line there, but the caller is local
  caller.Send("\r");
  caller.SetCarrier(false);
  w.At(2, [&] { w.Text(" "); });
  EXPECT_EQ(w.RunSession([] { door::PausePrompt(); }), 0);
  EXPECT_EQ(caller.Received(), "");
  EXPECT_FALSE(caller.dtr());
  EXPECT_EQ(w.DropAfter()[740], 0);
  // The Enter waiting on the line would have ended the prompt at once, and the missing carrier
  // would have ended the run. Lasting until the local space at 2 seconds shows that neither was
  // looked at.
  EXPECT_NEAR(w.Seconds(), 2.0, 0.1);
}

// A slow caller with no time left keeps sending garbled bytes while the
// door ends: the run still ends, within the time the UART is given to send
// its last character, though the caller's next byte was due in that time.
TEST(RemoteCaller, GarbledBytesAtTheEndNeverHoldUpTheRun) {
  DoorWorld w;
  w.SetDrop("termType", "ASC");
  // At 300 baud a character of 10 bits takes about 33 ms, more than three times the 10 ms between
  // the caller's bytes.
  w.SetDrop("baudRate", 300);
  w.SetDrop("secondsLeft", 0);
  ScriptedLine& caller = Caller(w);
  for (int i = 0; i < 6000; ++i)  // a byte every 10 ms, a minute long
    w.At(0.01 * i, [&caller, i] {
      // The index is captured by value because the callbacks run long after the loop has finished;
      // by reference they would read a variable that is gone.
      if (i == 0) caller.SendWithErrors(0xFF, 0x04 | 0x08);  // parity and framing
      else if (i == 1) caller.SendWithErrors(0xFF, 0x08);
      else caller.Send(std::string(1, '\0'));
    });
  EXPECT_EQ(w.Run(), 0);
  // The bytes keep coming for 60 seconds, so ending before 40 means that the door did not wait for
  // them to stop.
  EXPECT_LT(w.Seconds(), 40.0);
}

}  // namespace
