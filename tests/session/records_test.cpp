// The drop file and configuration as the door reads them: terminal type,
// port texts, flags, and what goes back.
#include <gtest/gtest.h>

#include <random>

#include "records/bbs_records.h"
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
  // The first element names Case so that the list's type can be deduced; the bare braces after it
  // cannot supply one.
  for (const Case& c : {Case{"ANS", "ANS"}, {"ans", "ASC"}, {"AN", "ASC"}, {"", "ASC"}, {"ASC", "ASC"}}) {
    DoorWorld w;
    w.SetDrop("termType", c.termType);
    w.RunSession([] {});
    EXPECT_EQ(door::door.emulation, c.emulation) << c.termType;
  }
  // Four letters ANSI: the length byte is trusted, the text is not "ANS".
  DoorWorld w;
  // Byte 761 is the length of termType and its text starts at 762, so a length of 4 reaches 765,
  // one byte past the field.
  w.drop[761] = 4;
  w.drop[762] = 'A', w.drop[763] = 'N', w.drop[764] = 'S', w.drop[765] = 'I';  // the I is localLogin's byte
  w.RunSession([] {});
  EXPECT_EQ(door::door.emulation, "ASC");
}

// A leading $ means hexadecimal in either letter case, otherwise the text is decimal: $3F8 and
// 1016 are the same number. One bad character makes the whole result 0, so "3F8" does not give 3.
// Leading spaces pass, a trailing one does not.
TEST(Records, PortTextsAsNumbers) {
  struct Case {
    const char* text;
    int32_t value;
  };
  for (const Case& c : {Case{"$3F8", 0x3F8}, {"1016", 0x3F8}, {"3F8", 0}, {"$3f8", 0x3F8}, {" +12", 12},
                        {"", 0}, {"$", 0}, {"-$10", -16}, {"12 ", 0}})
    EXPECT_EQ(door::TextToInt(c.text), c.value) << c.text;
}

// The flip tests for zero or not. With 2, toggling the low bit would give 3 and subtracting from
// one would give -1; both would leave a flag that is neither 0 nor 1.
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
  // Macros are numbered from 1 here but indexed from 0 in the decoded array, so number 20 is
  // fkeyMacros[19].
  w.SetMacro(20, "last macro");
  w.Text("\r");
  w.RunSession([] { door::PausePrompt(); });
  const door::DoorState& d = door::door;
  // The caller name, confAccess and dropFileDir are not set above; their expected values are the
  // ones DoorWorld supplies itself.
  EXPECT_EQ(d.drop.callerName, "Test Caller");
  EXPECT_EQ(d.drop.confAccess, "ab");
  EXPECT_EQ(d.drop.ulAmount, 1500.0);
  EXPECT_EQ(d.drop.baudRate, 115200);
  EXPECT_EQ(d.config.comBaseText, "$2F8");
  EXPECT_EQ(d.config.comIrq, 3);
  EXPECT_EQ(d.config.fkeyMacros[19], "last macro");
  EXPECT_EQ(d.config.dropFileDir, "C:\\BBS\\NODES");
}

// The tables themselves: every field inside its record, none over another.
TEST(Records, EveryFieldLiesInsideItsRecordAndApartFromTheOthers) {
  for (const door::RecordLayout* l : {&door::DropFileLayout(), &door::ConfigLayout(), &door::CallRecordLayout()}) {
    // One slot for each byte of the record, holding the name of the field that claimed it, or null
    // while it is free.
    std::vector<const char*> owner(l->recordSize, nullptr);
    for (size_t i = 0; i < l->fieldCount; ++i) {
      const door::RecordField& f = l->fields[i];
      // This has to be an ASSERT: a field running past the record would make the loop below index
      // outside owner.
      ASSERT_LE(size_t(f.offset) + f.size, l->recordSize) << l->type << " " << f.name;
      for (size_t b = f.offset; b < size_t(f.offset) + f.size; ++b) {
        // The message is built only on failure, when owner[b] holds a name, so a null pointer is
        // never streamed.
        EXPECT_EQ(owner[b], nullptr) << l->type << " " << f.name << " over " << owner[b];
        owner[b] = f.name;
      }
    }
  }
}

TEST(Records, ACountedStringIsCutAtTheEndOfItsRecord) {
  door::LastCallRecord r;
  r.raw.fill('x');
  // The length sits at 97 and the text starts at 98, which leaves 170 - 98 = 72 bytes although 255
  // are claimed.
  r.raw[97] = 255;  // baudText, 72 bytes from the end
  r.raw[1] = 60;    // userName, a field of 30: the length byte is trusted
  door::DecodeCallRecord(r);
  EXPECT_EQ(r.baudText, std::string(72, 'x'));
  EXPECT_EQ(r.userName, std::string(60, 'x'));
}

// The door writes back what it changes and not one byte more, whatever the
// BBS keeps in the rest of the file.
TEST(Records, WritingTheDropFileBackKeepsEveryOtherByte) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(1453);
  door::DropFileRecord r;
  for (uint8_t& b : r.raw) b = uint8_t(random());
  door::DecodeDropFile(r);
  const auto before = r.raw;
  door::EncodeDropFile(r);
  EXPECT_TRUE(r.raw == before) << "decoded and written back unchanged";

  r.secondsLeft = -2;
  r.sysopChatted = r.carrierDropped = r.flagS = r.flagC = r.statusBarOn = r.captureOn = r.flagF = r.wantsChat = 7;
  // These two fields change only in the decoded copy; if the encoder wrote them, their offsets
  // would turn up in changed.
  r.callerName = "not written back";
  r.baudRate = 1;
  door::EncodeDropFile(r);
  std::vector<size_t> changed;
  for (size_t i = 0; i < r.raw.size(); ++i)
    if (r.raw[i] != before[i]) changed.push_back(i);
  // The first four offsets are the bytes of secondsLeft, the other eight one byte for each flag.
  // Keep them ascending, since changed is collected in that order and compared as a whole.
  std::vector<size_t> expected{368, 369, 370, 371, 737, 740, 754, 755, 756, 757, 758, 760};
  std::erase_if(expected, [&](size_t i) { return before[i] == r.raw[i]; });  // a byte that happened to match
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(door::ReadI32(r.raw.data(), 368), -2);
}

TEST(Records, ANewCallRecordDecodesAsItWasFilled) {
  door::LastCallRecord r;
  r.userName = "Bo Ek";
  r.groupLocation = std::string(50, 'g');  // the field holds 39
  r.timeOn = "9:05am";
  r.timeOff = "10:15pm";
  r.baudText = "115200";
  r.downloaded = r.chatSysop = 1;
  r.lostCarrier = 2;
  r.downloadCount = -3;
  r.uploadCount = 32767;
  door::EncodeCallRecord(r);
  door::LastCallRecord back;
  // Only the raw bytes are copied, so what back holds after decoding cannot have come from r's
  // fields.
  back.raw = r.raw;
  door::DecodeCallRecord(back);
  EXPECT_EQ(back.userName, "Bo Ek");
  EXPECT_EQ(back.groupLocation, std::string(39, 'g'));
  EXPECT_EQ(back.timeOn, "9:05am");
  EXPECT_EQ(back.timeOff, "10:15pm");
  EXPECT_EQ(back.baudText, "115200");
  EXPECT_EQ(back.raw[0], 0) << "bytes no field names stay as they were";
  // The three fields left unset must come back as 0, and lostCarrier must keep its 2 instead of
  // being reduced to a flag of 1.
  EXPECT_EQ(std::vector<int>({back.downloaded, back.uploaded, back.readMessages, back.wantedChat, back.chatSysop,
                              back.lostCarrier, back.downloadCount, back.uploadCount}),
            std::vector<int>({1, 0, 0, 0, 1, 2, -3, 32767}));
}

}  // namespace
