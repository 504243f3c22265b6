// Characters at sysx's edges: which callers get UTF-8, and names and texts
// typed in UTF-8 stored in code page 437 and shown back in UTF-8.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "door/session/bbs_records.h"
#include "tests/sysx/serve_harness.h"
#include "tools/sysx/charset.h"
#include "tools/sysx/sysx.h"

namespace {

using sysx::Charset;
using sysx::CharsetChoice;

// The exit code with both streams kept apart, so a test can tell a warning on err from normal
// output on out.
struct Ran {
  int code;
  std::string out, err;
};

// Runs sysx in this process on string streams. The arguments begin at the subcommand, with no
// program name before it.
Ran Sysx(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = sysx::RunSysx(args, out, err);
  return {code, out.str(), err.str()};
}

// One row of the table: the configured choice, the terminal type the client named, the variables
// it sent, and the character set that must follow.
struct ChoiceCase {
  CharsetChoice choice;
  const char* type;
  sysx::ClientEnvironment environment;
  Charset expected;
};

// Rows differ in one sign at a time, so a failure points at the rule that broke. With
// LANG=de_DE.UTF-8 alone an empty type gives UTF-8; adding LC_ALL=C turns the same caller to code
// page 437.
TEST(SysxCharset, EachCallerGetsTheCharactersOfTheirTerminal) {
  const ChoiceCase cases[] = {
      {CharsetChoice::Auto, "xterm", {}, Charset::Utf8},
      {CharsetChoice::Auto, "XTERM-256COLOR", {}, Charset::Utf8},
      {CharsetChoice::Auto, "screen.xterm-256color", {}, Charset::Utf8},
      {CharsetChoice::Auto, "tmux-256color", {}, Charset::Utf8},
      {CharsetChoice::Auto, "linux", {}, Charset::Utf8},
      {CharsetChoice::Auto, "vt220", {}, Charset::Utf8},
      {CharsetChoice::Auto, "ANSI", {}, Charset::Cp437},
      {CharsetChoice::Auto, "ansi-bbs", {}, Charset::Cp437},
      {CharsetChoice::Auto, "syncterm", {}, Charset::Cp437},
      {CharsetChoice::Auto, "PCANSI", {}, Charset::Cp437},
      {CharsetChoice::Auto, "", {}, Charset::Cp437},  // no answer
      {CharsetChoice::Auto, "dumb", {}, Charset::Cp437},
      // The client's locale, when its terminal type does not tell.
      {CharsetChoice::Auto, "", {{"LANG", "de_DE.UTF-8"}}, Charset::Utf8},
      {CharsetChoice::Auto, "network", {{"LC_ALL", "en_US.utf8"}}, Charset::Utf8},
      {CharsetChoice::Auto, "", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, Charset::Cp437},  // LC_ALL wins
      {CharsetChoice::Auto, "", {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, Charset::Utf8},         // empty: unset
      {CharsetChoice::Auto, "", {{"USER", "utf8"}}, Charset::Cp437},
      // A PC terminal type is the stronger sign.
      {CharsetChoice::Auto, "syncterm", {{"LANG", "en_US.UTF-8"}}, Charset::Cp437},
      // A fixed choice holds for everyone.
      {CharsetChoice::Cp437, "xterm", {{"LANG", "C.UTF-8"}}, Charset::Cp437},
      {CharsetChoice::Utf8, "ansi", {}, Charset::Utf8},
  };
  for (const ChoiceCase& c : cases) {
    // The variables are joined just for the failure message, since rows with the same terminal
    // type differ in nothing else.
    std::string env;
    for (const auto& [k, v] : c.environment) env += k + "=" + v + " ";
    EXPECT_EQ(sysx::ChooseCharset(c.choice, c.type, c.environment), c.expected) << "\"" << c.type << "\" " << env;
  }
  EXPECT_EQ(sysx::ParseCharsetChoice("AUTO"), CharsetChoice::Auto);
  EXPECT_EQ(sysx::ParseCharsetChoice("utf8"), CharsetChoice::Utf8);
  EXPECT_EQ(sysx::ParseCharsetChoice("cp437"), CharsetChoice::Cp437);
  EXPECT_THROW(sysx::ParseCharsetChoice("latin1"), sysx::UsageFailure);
}

// Reads the log record by record. A read that comes up short ends the loop before the push, so a
// partial record at the end is left out and a log that cannot be opened gives an empty vector.
std::vector<door::LastCallRecord> Calls(const std::string& log) {
  std::ifstream f(log, std::ios::binary);
  std::vector<door::LastCallRecord> v;
  door::LastCallRecord r;
  while (f.read(reinterpret_cast<char*>(r.raw.data()), std::streamsize(r.raw.size()))) {
    door::DecodeCallRecord(r);
    v.push_back(r);
  }
  return v;
}

// Follows one name through the stored bytes, the text listing and the JSON, then adds a second
// call whose texts do not fit the code page.
TEST(SysxCharset, AUtf8NameRoundTripsThroughAddcallAndShow) {
  sysx_test::TempDir t;
  std::string log = t.path + "/DATA/LASTCALL.DAT";
  Ran added = Sysx({"addcall", t.path, "--name", "Zoë Ünicode", "--group", "Köln ½ ─┼"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.err, "") << "every character has a place in code page 437";
  EXPECT_NE(added.out.find("\"Zoë Ünicode\""), std::string::npos) << added.out;
  auto calls = Calls(log);
  ASSERT_EQ(calls.size(), 1u);
  // The typed name is 13 bytes of UTF-8 but 11 letters; stored, ë is 89h and Ü is 9Ah, which makes
  // 11 bytes.
  EXPECT_EQ(calls[0].userName, "Zo\x89 \x9anicode") << "one byte a letter, so the bulletin's columns hold";
  EXPECT_EQ(calls[0].groupLocation, "K\x94ln \xab \xc4\xc5");

  Ran shown = Sysx({"show", log});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // The text listing gives the stored bytes as escapes and, beside them, the readable form; the
  // JSON below carries the readable form alone.
  EXPECT_NE(shown.out.find("userName            \"Zo\\x89 \\x9Anicode\"  (shows as \"Zoë Ünicode\")"),
            std::string::npos)
      << shown.out;
  Ran json = Sysx({"show", log, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"userName\": \"Zoë Ünicode\", \"groupLocation\": \"Köln ½ ─┼\""), std::string::npos)
      << json.out;

  // A character the code page lacks is a '?' and a warning; so is a byte
  // that is not UTF-8.
  Ran euro = Sysx({"addcall", t.path, "--name", "Euro € Man", "--group", "bad \xff byte"});
  // A lost character is a warning and not a failure: the exit code stays 0 and the call is still
  // logged.
  ASSERT_EQ(euro.code, 0) << euro.err;
  EXPECT_NE(euro.err.find("warning: --name: 1 character"), std::string::npos) << euro.err;
  EXPECT_NE(euro.err.find("warning: --group: 1 character"), std::string::npos) << euro.err;
  calls = Calls(log);
  // The new call is appended, so the first one keeps index 0.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].userName, "Euro ? Man");
  EXPECT_EQ(calls[1].groupLocation, "bad ? byte");
}

TEST(SysxCharset, SetStoresUtf8TextsInCodePage437AndEscapesAsBytes) {
  sysx_test::TempDir t;
  ASSERT_EQ(Sysx({"init", t.path}).code, 0);
  std::string drop = t.path + "/NODE1/SXDOOR.1";
  // C++ turns the doubled backslash into one, so sysx receives the four characters \x89 and,
  // because of --escapes, makes them a byte itself.
  Ran r = Sysx({"set", drop, "callerName=Ça va ½", "callerInfo=\\x89 ↑", "--escapes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The count is 1: the arrow is lost, while the escaped byte does not count as a character that
  // failed to convert.
  EXPECT_NE(r.err.find("warning: callerInfo: 1 character"), std::string::npos) << r.err;
  door::DropFileRecord rec;
  std::ifstream f(drop, std::ios::binary);
  f.read(reinterpret_cast<char*>(rec.raw.data()), std::streamsize(rec.raw.size()));
  door::DecodeDropFile(rec);
  // The literal is split after \x80 because the following a is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(rec.callerName, "\x80" "a va \xab");
  // An escape names the byte itself; the arrow, the glyph of 18h, is no text.
  EXPECT_EQ(rec.callerInfo, "\x89 ?");
}

TEST(SysxCharset, TextsShownToASysop) {
  // The length 6 counts bytes after C++ has read the escapes: A, 01h, the quote, the backslash,
  // 89h and FFh. The control byte stays an escape, 89h becomes ë and FFh a no-break space.
  EXPECT_EQ(sysx::ShownCp437(std::string("A\x01\"\\\x89\xff", 6)), "A\\x01\\\"\\\\ë\u00a0");
  EXPECT_EQ(sysx::JsonCp437(std::string("A\x01\"\\\x89\x7f", 6)), "\"A\\u0001\\\"\\\\ë\\u007f\"");
}

}  // namespace
