// sysx serve and the characters of each caller's terminal: who gets UTF-8,
// what the door is told, and a name typed in UTF-8 kept in code page 437.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "records/bbs_records.h"
#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;

std::vector<door::LastCallRecord> ReadLog(const std::string& dir) {
  std::vector<door::LastCallRecord> v;
  FILE* f = fopen((dir + "/DATA/LASTCALL.DAT").c_str(), "rb");
  if (f == nullptr) return v;
  door::LastCallRecord r;
  while (fread(r.raw.data(), 1, r.raw.size(), f) == r.raw.size()) {
    door::DecodeCallRecord(r);
    v.push_back(r);
  }
  fclose(f);
  return v;
}

const std::string kZoeUtf8 = "Zo\xc3\xab \xc3\x9cnicode";  // Zoë Ünicode
const std::string kZoeCp437 = "Zo\x89 \x9anicode";

class ServeCharset : public ServeTreeTest {
 protected:
  // Connects, types the name as given and waits until the door has started.
  std::unique_ptr<TelnetClient> Call(ServeProcess& s, const std::string& name, const std::string& type,
                                     TelnetClient::Environment env = {}) {
    auto c = std::make_unique<TelnetClient>(s.port(), type, true, nullptr, std::move(env));
    EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
    c->Send(name + "\r\n");
    EXPECT_TRUE(c->WaitFor("Press a key")) << c->text();
    return c;
  }
  void Leave(TelnetClient& c) {
    c.Send("x");
    EXPECT_TRUE(c.WaitClosed());
  }
};

TEST_F(ServeCharset, AnXtermCallerGetsUtf8AndAnAnsiCallerCodePage437) {
  auto serve = StartServe(FakeDoor());
  {
    auto c = Call(*serve, kZoeUtf8, "xterm");
    const std::string& t = c->text();
    EXPECT_NE(serve->output().find("(terminal xterm, ANSI, utf8)"), std::string::npos) << serve->output();
    EXPECT_NE(t.find(kZoeUtf8 + "\r\n"), std::string::npos) << "the name echoed in UTF-8: " << t;
    EXPECT_NE(t.find("Welcome, " + kZoeUtf8 + "!"), std::string::npos) << t;
    EXPECT_NE(t.find("options=,telnet,utf8"), std::string::npos) << t;
    // The stand-in door shows the drop file's bytes as they are.
    EXPECT_NE(t.find("CALLER name=[" + kZoeCp437 + "]"), std::string::npos) << t;
    Leave(*c);
  }
  {  // a BBS terminal types code page 437 itself
    auto c = Call(*serve, "Ren\x82 Ansi", "ANSI");
    const std::string& t = c->text();
    EXPECT_NE(serve->output().find("(terminal ANSI, ANSI, cp437)"), std::string::npos) << serve->output();
    EXPECT_NE(t.find("Welcome, Ren\x82 Ansi!"), std::string::npos) << t;
    EXPECT_NE(t.find("options=,telnet\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("CALLER name=[Ren\x82 Ansi]"), std::string::npos) << t;
    Leave(*c);
  }
  ASSERT_TRUE(serve->WaitForOutput("Ren\xc3\xa9 Ansi\"", 20000)) << serve->output();
  EXPECT_NE(serve->output().find("\"" + kZoeUtf8 + "\" 127.0.0.1:"), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find(" utf8 "), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find(" cp437 "), std::string::npos) << serve->output();
  auto log = ReadLog(tree.path);
  ASSERT_EQ(log.size(), 14u);
  EXPECT_EQ(log[12].userName, kZoeCp437);
  EXPECT_EQ(log[13].userName, "Ren\x82 Ansi");
}

// Whether the door's line helps the caller's terminal draw a PC's screen
// (",vt": a clear also homes the cursor) goes by the terminal type alone:
// an ANSI terminal that is not a PC's gets it, whatever its characters.
TEST_F(ServeCharset, AnAnsiTerminalThatIsNotAPcsGetsTheVtLine) {
  auto serve = StartServe(FakeDoor());
  struct Case {
    const char* type;
    const char* options;
  } cases[] = {
      {"xterm-256color", "options=,telnet,utf8,vt\r\n"}, {"screen", "options=,telnet,utf8,vt\r\n"},
      {"PUTTY", "options=,telnet,vt\r\n"},                {"ANSI", "options=,telnet\r\n"},
      {"ansi-bbs", "options=,telnet\r\n"},                {"SyncTERM", "options=,telnet\r\n"},
      {"dumb", "options=,telnet\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    auto c = Call(*serve, "Vt Caller", k.type);
    EXPECT_NE(c->text().find(k.options), std::string::npos) << c->text();
    Leave(*c);
    ASSERT_TRUE(serve->WaitForNoCallers(20000));
  }
}

TEST_F(ServeCharset, TheClientsLocaleDecidesWhenItsTerminalTypeDoesNot) {
  auto serve = StartServe(FakeDoor());
  auto c = Call(*serve, kZoeUtf8, "network", {{"USER", "zoe"}, {"LANG", "fr_FR.UTF-8"}});
  std::set<std::string> ev(c->events().begin(), c->events().end());
  EXPECT_TRUE(ev.count("ENVIRON SEND")) << "serve asks for the client's environment";
  EXPECT_NE(c->text().find("options=,telnet,utf8"), std::string::npos) << c->text();
  EXPECT_NE(c->text().find("CALLER name=[" + kZoeCp437 + "]"), std::string::npos) << c->text();
  Leave(*c);
  // A character code page 437 lacks is a '?' in the name.
  auto euro = Call(*serve, "Euro \xe2\x82\xac", "xterm");
  EXPECT_NE(euro->text().find("CALLER name=[Euro ?]"), std::string::npos) << euro->text();
  Leave(*euro);
}

TEST_F(ServeCharset, AFixedCharsetHoldsForEveryCaller) {
  auto serve = StartServe(FakeDoor(), {"--charset", "cp437"});
  auto c = Call(*serve, "Plain", "xterm", {{"LANG", "C.UTF-8"}});
  EXPECT_NE(c->text().find("options=,telnet,vt\r\n"), std::string::npos) << c->text();
  Leave(*c);
  RunResult bad = RunProgram({SysxBinary(), "serve", tree.path, "--listen", "127.0.0.1:0", "--charset", "latin1"});
  EXPECT_EQ(bad.code, 2) << bad.out;
  EXPECT_NE(bad.out.find("give auto, cp437 or utf8"), std::string::npos) << bad.out;
}

// What today's telnet clients tell beyond a terminal type: a MUD client
// names itself first, its terminal next and its MTTS last; the window it is
// in; the character set it agrees to.
TEST_F(ServeCharset, ATelnetClientGetsWhatItsTerminalTypesWindowAndCharsetTell) {
  auto serve = StartServe(FakeDoor());
  auto call = [&](const std::vector<std::string>& types, int columns, int rows, const std::string& charset) {
    auto c = std::make_unique<TelnetClient>(serve->port(), types.front());
    c->TellTypes(types);
    c->TellWindow(columns, rows);
    if (!charset.empty()) c->AcceptCharset(charset);
    EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
    c->Send("Tin Tin\r\n");
    EXPECT_TRUE(c->WaitFor("Press a key")) << c->text();
    c->Send("x");
    EXPECT_TRUE(c->WaitClosed());
    return c;
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  auto tintin = call({"TINTIN++", "XTERM-256COLOR", "MTTS 2825"}, 70, 20, "");
  const std::string& t = tintin->text();
  EXPECT_NE(serve->output().find("(terminal XTERM-256COLOR, ANSI, utf8)"), std::string::npos) << serve->output();
  EXPECT_EQ(count(t, "Window 70x20: the door's 80x25 screen is cut off"), 1u) << t;
  EXPECT_NE(t.find("options=,telnet,utf8"), std::string::npos) << t;
  EXPECT_NE(t.find("term=[ANS]"), std::string::npos) << "the drop file says ANSI: " << t;
  EXPECT_EQ(std::count(tintin->events().begin(), tintin->events().end(), "TTYPE SEND"), 4)
      << "asked until the list repeats";
  ASSERT_TRUE(serve->WaitForOutput(": window 70x20", 20000)) << serve->output();
  EXPECT_NE(serve->output().find(": terminal types TINTIN++, XTERM-256COLOR, MTTS 2825\n"), std::string::npos)
      << serve->output();

  // A terminal named nothing known, whose client agrees to UTF-8.
  auto agreed = call({"network"}, 132, 43, "UTF-8");
  EXPECT_NE(agreed->text().find("options=,telnet,utf8"), std::string::npos) << agreed->text();
  EXPECT_EQ(agreed->text().find("Window "), std::string::npos) << "a window large enough is not spoken of";
  EXPECT_NE(std::find(agreed->events().begin(), agreed->events().end(), "CHARSET REQUEST UTF-8 IBM437"),
            agreed->events().end());
  ASSERT_TRUE(serve->WaitForOutput(": window 132x43", 20000)) << serve->output();
  EXPECT_NE(serve->output().find("(terminal network, plain text, utf8)"), std::string::npos) << serve->output();

  // The client's character set is asked only where serve chooses one per caller.
  auto fixed = StartServe(FakeDoor(), {"--charset", "cp437"});
  auto c = std::make_unique<TelnetClient>(fixed->port(), "xterm");
  c->AcceptCharset("UTF-8");
  EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
  EXPECT_EQ(std::find(c->events().begin(), c->events().end(), "WILL 42"), c->events().end());
  c->Send("Fixed\r\n");
  EXPECT_TRUE(c->WaitFor("Press a key")) << c->text();
  EXPECT_NE(c->text().find("options=,telnet,vt\r\n"), std::string::npos) << c->text();
}

// The real door: the name given in UTF-8 comes back in the next caller's
// bulletin, in UTF-8 to an xterm and in code page 437 to an ANSI terminal.
TEST_F(ServeCharset, TheNextCallersBulletinShowsTheNameInTheirCharacters) {
  auto serve = StartServe(DoorBinary());
  auto toBulletin = [&](const std::string& name, const std::string& type) {
    auto c = std::make_unique<TelnetClient>(serve->port(), type);
    EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
    c->Send(name + "\r\n");
    EXPECT_TRUE(c->WaitFor("Space to Resume", 30000)) << c->text() << serve->output();
    return c;
  };
  auto leave = [&](TelnetClient& c) {
    c.Send("\r");
    EXPECT_TRUE(c.WaitFor("Thanks for calling!", 30000)) << c.text();
    EXPECT_TRUE(c.WaitClosed());
  };
  auto zoe = toBulletin(kZoeUtf8, "xterm");
  leave(*zoe);
  auto next = toBulletin("Next Caller", "xterm-256color");
  EXPECT_NE(next->text().find(kZoeUtf8), std::string::npos) << next->text();
  EXPECT_EQ(next->text().find(kZoeCp437), std::string::npos);
  leave(*next);
  auto bbs = toBulletin("Bbs Caller", "ansi-bbs");
  EXPECT_NE(bbs->text().find(kZoeCp437), std::string::npos) << bbs->text();
  leave(*bbs);
}

// A client that answers no telnet option, as nc: its name typed in UTF-8
// turns the call to UTF-8, the door's screens included, and the name is
// kept in code page 437.
TEST_F(ServeCharset, AClientThatNamesNoTerminalAndTypesUtf8GetsUtf8) {
  auto serve = StartServe(DoorBinary());
  auto call = [&](const std::string& name) {
    auto c = std::make_unique<TelnetClient>(serve->port(), "", false);
    EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
    c->Send(name + "\r\n");
    EXPECT_TRUE(c->WaitFor("Space to Resume", 30000)) << c->text() << serve->output();
    EXPECT_NE(c->text().find("Welcome, " + name + "!"), std::string::npos) << c->text();
    return c;
  };
  auto leave = [&](TelnetClient& c) {
    c.Send("\r");
    EXPECT_TRUE(c.WaitFor("Thanks for calling!", 30000)) << c.text();
    EXPECT_TRUE(c.WaitClosed());
  };
  auto zoe = call("Zo\xc3\xab");
  std::ifstream f(tree.path + "/NODE2/SXDOOR.2", std::ios::binary);
  std::string drop(std::istreambuf_iterator<char>(f), {});
  ASSERT_FALSE(drop.empty());
  EXPECT_EQ(drop.substr(1, uint8_t(drop[0])), "Zo\x89") << "the drop file's name";
  leave(*zoe);
  ASSERT_TRUE(serve->WaitForOutput("node 2 \"Zo\xc3\xab\" 127.0.0.1:", 20000)) << serve->output();
  EXPECT_NE(serve->output().find(" utf8 "), std::string::npos) << serve->output();
  EXPECT_EQ(ReadLog(tree.path).back().userName, "Zo\x89");
  ASSERT_TRUE(serve->WaitForNoCallers(20000));

  // The next such caller's door speaks UTF-8: the bulletin shows the name so.
  auto next = call("R\xc3\xa9mi");
  std::string bulletin = next->text().substr(next->text().find("Starting the door"));
  EXPECT_NE(bulletin.find("Zo\xc3\xab "), std::string::npos) << bulletin;
  EXPECT_EQ(bulletin.find("Zo\x89"), std::string::npos) << bulletin;
  leave(*next);
}

}  // namespace
