// A caller whose terminal speaks UTF-8, on a ",utf8" line: the bulletin with
// names in code page 437, and a chat with letters beyond ASCII both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "edges/cp437_utf8.h"
#include "edges/line_utf8.h"
#include "edges/terminal_keys.h"
#include "tests/support/door_harness.h"
#include "tests/support/scripted_line.h"

namespace {

using vtest::DoorWorld;
using vtest::ScriptedLine;
namespace scan = vtest::scan;

const std::string kPromptEnd = "Space to Resume\x1b[33m:\x1b[37m ";

// Callers of the log with names beyond ASCII, newest last: an e with
// diaeresis, a U with diaeresis, C cedilla, one half, and a no-break space.
const std::string kNames[] = {"Zo\x89 \x9anicode", "\x80" "a va \xab", "Ann\xff" "Marie"};

void NameTheNewestCallers(DoorWorld& w) {
  auto path = w.bbs / "DATA" / "LASTCALL.DAT";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const door::RecordField& f = vtest::FieldOf(door::CallRecordLayout(), "userName");
  size_t rec = log.size() / door::kCallRecordSize - std::size(kNames);
  for (const std::string& name : kNames) {
    uint8_t* at = log.data() + rec++ * door::kCallRecordSize + f.offset;
    at[0] = uint8_t(name.size());
    std::copy(name.begin(), name.end(), at + 1);
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(log.data()), long(log.size()));
}

// A scripted caller behind the UTF-8 layer, attached to COM1.
ScriptedLine& Utf8Caller(DoorWorld& w) {
  auto caller = std::make_unique<ScriptedLine>(w.machine());
  ScriptedLine& c = *caller;
  w.Attach(0, std::make_unique<pc::host::Utf8Line>(std::move(caller)));
  return c;
}

struct BulletinRun {
  std::string received;
  std::vector<uint64_t> times;
};

BulletinRun Bulletin(bool utf8) {
  DoorWorld w;
  w.SetDrop("localLogin", 0);
  NameTheNewestCallers(w);
  ScriptedLine& caller = utf8 ? Utf8Caller(w) : ScriptedLine::Attach(w.machine(), 0);
  caller.SendWhenReceived(kPromptEnd, "\r");
  EXPECT_EQ(w.Run(), 0);
  return {caller.Received(), caller.ReceivedTimes()};
}

TEST(Utf8Caller, TheBulletinIsTheCp437StreamWithItsUpperHalfInUtf8) {
  BulletinRun cp437 = Bulletin(false), utf8 = Bulletin(true);
  for (const std::string& name : kNames) ASSERT_NE(cp437.received.find(name), std::string::npos);
  EXPECT_EQ(utf8.received, pc::host::Utf8FromCp437(cp437.received));
  EXPECT_NE(utf8.received.find("Zo\xc3\xab \xc3\x9cnicode"), std::string::npos);
  EXPECT_NE(utf8.received.find("Ann\xc2\xa0Marie"), std::string::npos);
  // The UART paces the line as before: each CP437 byte leaves at its own
  // character time, and all of its UTF-8 form with it.
  ASSERT_EQ(cp437.times.size(), cp437.received.size());
  size_t at = 0;
  for (size_t i = 0; i < cp437.received.size() && at < utf8.times.size(); ++i) {
    size_t n = pc::host::Utf8FromCp437(cp437.received.substr(i, 1)).size();
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(utf8.times[at + k], cp437.times[i]) << "byte " << i;
    at += n;
  }
  EXPECT_EQ(at, utf8.times.size());
}

// The sysop's letters as the sysop's terminal gives them: Unicode characters
// turned into BIOS keys, as the keyboard of the real program does.
void SysopTypes(DoorWorld& w, const std::u32string& text) {
  for (char32_t c : text) {
    auto key = pc::host::BiosKeyOf(false, uint32_t(c));
    ASSERT_TRUE(key) << uint32_t(c);
    w.Key(key->ascii, key->scan);
  }
}

TEST(Utf8Caller, AChatWithLettersBeyondAsciiBothWays) {
  DoorWorld w;
  w.SetDrop("localLogin", 0);
  w.SetDrop("termType", "ASC");
  ScriptedLine& caller = Utf8Caller(w);
  w.When([&] { return w.ScreenHas("Space to Resume"); }, [&] { w.Ext(scan::F1); });
  caller.SendWhenReceived("How can I help you?", "h\xc3\xa9llo \xe2\x82\xac\r");  // héllo €
  w.When([&] { return caller.Received().find("llo ?\r\n") != std::string::npos; },
         [&] { SysopTypes(w, U"ça va, ½ ─┼\r"); });
  caller.SendWhenReceived("\xc3\xa7" "a va, \xc2\xbd \xe2\x94\x80\xe2\x94\xbc\r\n", "exit\r");
  EXPECT_EQ(w.Run(), 0);
  const std::string& got = caller.Received();
  EXPECT_NE(got.find("h\xc3\xa9llo ?\r\n"), std::string::npos) << "the caller's own letters echoed whole";
  EXPECT_TRUE(w.ScreenHas("h\x82llo ?")) << "the caller's letters on the sysop's screen";
  EXPECT_NE(got.find("Ending Chat."), std::string::npos);
  EXPECT_TRUE(w.ScreenHas("\x87" "a va, \xab \xc4\xc5")) << "the sysop's letters on the sysop's screen";
  EXPECT_EQ(w.DropAfter()[737], 1);  // sysopChatted
}

}  // namespace
