// The drop file and configuration as the door reads them: terminal type,
// port texts, flags, and what goes back.
#include <gtest/gtest.h>

#include "door/session/bbs_records.h"
#include "door/session/door_state.h"
#include "door/session/pause_prompt.h"
#include "door/session/text_helpers.h"
#include "tests/support/door_harness.h"

namespace {

using vtest::DoorWorld;

TEST(Records, OnlyExactlyAnsSelectsAnsi) {
  struct Case {
    std::string termType;
    const char* emulation;
  };
  for (const Case& c : {Case{"ANS", "ANS"}, {"ans", "ASC"}, {"AN", "ASC"}, {"", "ASC"}, {"ASC", "ASC"}}) {
    DoorWorld w;
    w.SetDrop("termType", c.termType);
    w.RunSession([] {});
    EXPECT_EQ(door::door.emulation, c.emulation) << c.termType;
  }
  // Four letters ANSI: the length byte is trusted, the text is not "ANS".
  DoorWorld w;
  w.drop[761] = 4;
  w.drop[762] = 'A', w.drop[763] = 'N', w.drop[764] = 'S', w.drop[765] = 'I';  // the I is localLogin's byte
  w.RunSession([] {});
  EXPECT_EQ(door::door.emulation, "ASC");
}

TEST(Records, PortTextsAsNumbers) {
  struct Case {
    const char* text;
    int32_t value;
  };
  for (const Case& c : {Case{"$3F8", 0x3F8}, {"1016", 0x3F8}, {"3F8", 0}, {"$3f8", 0x3F8}, {" +12", 12},
                        {"", 0}, {"$", 0}, {"-$10", -16}, {"12 ", 0}})
    EXPECT_EQ(door::TextToInt(c.text), c.value) << c.text;
}

TEST(Records, ToggledFlagsHoldZeroOrOne) {
  EXPECT_EQ(door::FlipFlag(2), 0);
  EXPECT_EQ(door::FlipFlag(0), 1);
  EXPECT_EQ(door::FlipFlag(1), 0);
}

TEST(Records, TheFieldsTheDoorShowsDecodeAtTheirOffsets) {
  DoorWorld w;
  w.SetDrop("ulAmount", 1.5e3);
  w.SetDrop("baudRate", 115200);
  w.SetConfig("comBaseText", "$2F8");
  w.SetConfig("comIrq", 3);
  w.SetMacro(20, "last macro");
  w.Text("\r");
  w.RunSession([] { door::PausePrompt(); });
  const door::DoorState& d = door::door;
  EXPECT_EQ(d.drop.callerName, "Test Caller");
  EXPECT_EQ(d.drop.confAccess, "ab");
  EXPECT_EQ(d.drop.ulAmount, 1500.0);
  EXPECT_EQ(d.drop.baudRate, 115200);
  EXPECT_EQ(d.config.comBaseText, "$2F8");
  EXPECT_EQ(d.config.comIrq, 3);
  EXPECT_EQ(d.config.fkeyMacros[19], "last macro");
  EXPECT_EQ(d.config.dropFileDir, "C:\\BBS\\NODES");
}

}  // namespace
