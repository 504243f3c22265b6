// The BBS and the door together, from outside: `sysx serve` on a loopback
// port runs the built vistorg for each telnet caller, who sees the bulletin
// with the previous callers, presses Enter and is let go.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "records/bbs_records.h"
#include "tests/e2e/tmux_pane.h"
#include "tests/support/skip.h"
#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;

// Reads whole records until a read comes up short, so a partial record at the end is dropped and a
// missing file gives an empty vector. The file is opened afresh on each call, which lets tests
// poll this until a door has added its record.
std::vector<door::LastCallRecord> ReadLog(const std::string& dir) {
  std::vector<door::LastCallRecord> v;
  std::ifstream f(dir + "/DATA/LASTCALL.DAT", std::ios::binary);
  door::LastCallRecord r;
  while (f.read(reinterpret_cast<char*>(r.raw.data()), std::streamsize(r.raw.size()))) {
    door::DecodeCallRecord(r);
    v.push_back(r);
  }
  return v;
}

// The text the caller's screen would show, line by line: sequences left
// out, a backspace steps back so the next character overwrites.
std::string Visible(const std::string& s) {
  std::string out, line;
  size_t col = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Leaves i on the sequence's final byte, which the for loop then steps past. In ESC
      // "[1;31mA" i goes from 0 to 2, stops at the m at 6, and the A at 7 is the next character
      // handled. An ESC with no "[" after it is kept as an ordinary character.
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
    } else if (c == '\b') {
      // Only the column moves; the character stays until something is written over it. "abc", two
      // backspaces and "X" give "aXc".
      if (col > 0) --col;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      out += line + "\n";
      line.clear();
      col = 0;
    } else {
      // col is at most line.size(), so this adds a single cell when writing at the end of the
      // line. Elsewhere the character already there is replaced.
      if (col >= line.size()) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  // The last line has had no newline yet, as with a prompt, and is added without one.
  return out + line;
}

// ESC "[", digits and semicolons, "m": a colour (SGR) sequence.
bool HasColourSequence(const std::string& s) {
  // Goes on to the next sequence when one ends in something other than m: ESC "[2J" is passed over
  // and a later ESC "[0;1m" still counts.
  for (size_t at = s.find("\x1b["); at != std::string::npos; at = s.find("\x1b[", at + 1)) {
    size_t i = at + 2;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
    if (i < s.size() && s[i] == 'm') return true;
  }
  return false;
}

// The bulletin row that follows the column titles: the newest call.
std::string FirstRow(const std::string& visible) {
  size_t titles = visible.find("Uls Dls");
  if (titles == std::string::npos) return "";
  size_t rule = visible.find('\n', titles);             // end of the titles
  size_t row = visible.find('\n', rule + 1);            // end of the rule
  // Both need checking: if no newline follows the titles, rule is npos, rule + 1 wraps to 0, and
  // the search for row can find a newline before the titles.
  if (rule == std::string::npos || row == std::string::npos) return "";
  size_t end = visible.find('\n', row + 1);
  // Takes what lies between the two newlines: with row at 10 and end at 15, four characters from
  // 11. A row not yet ended by a newline is returned as far as it goes.
  return visible.substr(row + 1, end == std::string::npos ? std::string::npos : end - row - 1);
}

// One board per test, started on the fixture's tree before the test body. A test that needs other
// options or a changed tree stops this serve and puts a new one in its place; TearDown stops
// whichever is there and expects exit code 0.
class ServeDoor : public ServeTreeTest {
 protected:
  void SetUp() override {
    ServeTreeTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check
    // serve would be started on a tree that was not set up.
    if (HasFatalFailure()) return;
    serve = std::make_unique<ServeProcess>(tree.path, std::vector<std::string>{});
    ASSERT_GT(serve->port(), 0) << serve->output();
  }
  void TearDown() override {
    // Null when SetUp ended early or when the test stopped serve itself and reset the pointer.
    if (serve) {
      EXPECT_EQ(serve->Stop(), 0) << serve->output();
    }
  }
  // Gives the name and waits for the bulletin's pause prompt.
  std::unique_ptr<TelnetClient> CallToBulletin(const std::string& name, const std::string& type = "xterm") {
    auto c = std::make_unique<TelnetClient>(serve->port(), type);
    EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
    c->Send(name + "\r\n");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the client is still returned and the test goes on.
    EXPECT_TRUE(c->WaitFor("Space to Resume", 30000)) << c->text() << serve->output();
    return c;
  }
  std::unique_ptr<ServeProcess> serve;
};

TEST_F(ServeDoor, CallersSeeTheBulletinAndTheNextOneSeesThemOnTop) {
  auto first = CallToBulletin("First Caller");
  std::string seen = Visible(first->text());
  EXPECT_NE(seen.find("NaMe            GRouP / LoCaTioN"), std::string::npos) << seen;
  EXPECT_TRUE(HasColourSequence(first->text()));  // ANSI colour for an xterm
  // The sample log's newest call heads the list; its long name reaches the
  // caller whole before the backspaces cut it.
  EXPECT_EQ(FirstRow(seen).find(" Qwerty Quarterm The Late Night Crow 12:55am  1:40am   2400  [--LUDR] 7   9"), 0u)
      << FirstRow(seen);
  EXPECT_NE(first->text().find("Qwerty Quartermaster"), std::string::npos);
  first->Send("\r");
  EXPECT_TRUE(first->WaitFor("Thanks for calling!")) << first->text();
  EXPECT_TRUE(first->WaitClosed());
  ASSERT_TRUE(serve->WaitForOutput("\"First Caller\"", 20000)) << serve->output();
  EXPECT_NE(serve->output().find("door exit 0"), std::string::npos) << serve->output();
  // A connection, the name and node, and why the call ended.
  const std::string& out = serve->output();
  size_t connected = out.find(" node 2 telnet 127.0.0.1:");
  ASSERT_NE(connected, std::string::npos) << out;
  size_t end = out.find('\n', connected);
  // The caller's port differs from run to run, so the line is checked at its two ends: the address
  // up to the colon above, and here its last 11 characters, the length of ": connected".
  EXPECT_EQ(out.substr(end - 11, 11), ": connected") << out;
  EXPECT_NE(out.find(": First Caller takes node 2 (terminal xterm, ANSI, utf8)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("s, the caller's key at the prompt, door exit 0\n"), std::string::npos) << out;

  auto log = ReadLog(tree.path);
  // The sample log holds 12 records and each logged call adds one: 13 here, 14 after the second
  // caller, 15 where three callers ring a fresh board.
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(log.back().userName, "First Caller");
  EXPECT_EQ(log.back().groupLocation, "Telnet");
  EXPECT_EQ(log.back().lostCarrier, 0);

  auto second = CallToBulletin("Second Caller");
  std::string row = FirstRow(Visible(second->text()));
  // The name column is 15 wide with a space after it, so the 12 characters of "First Caller" are
  // followed by four spaces. Position 0 means the row starts with this call.
  EXPECT_EQ(row.find(" First Caller    Telnet"), 0u) << row;
  EXPECT_NE(row.find(" 115k  [------]"), std::string::npos) << row;  // the speed whole, not cut to "11520"
  second->Send("\r");
  EXPECT_TRUE(second->WaitClosed());
  // The connection closing does not show that the record is in the file yet, so the log is polled.
  ASSERT_TRUE(WaitUntil([&] { return ReadLog(tree.path).size() == 14u; }, 20000));
}

TEST_F(ServeDoor, ThreeCallersAtOnceOnThreeNodesAndAFourthIsTurnedAway) {
  // The new ServeProcess is built before the assignment destroys the old one. Without this Stop
  // two serves would run on the same tree.
  EXPECT_EQ(serve->Stop(), 0) << serve->output();
  serve = std::make_unique<ServeProcess>(tree.path, std::vector<std::string>{"--nodes", "3"});  // node 1 as well
  std::vector<std::unique_ptr<TelnetClient>> callers;
  std::set<std::string> nodes;
  for (const char* name : {"Caller Alpha", "Caller Beta", "Caller Gamma"}) {
    callers.push_back(CallToBulletin(name));
    const std::string& t = callers.back()->text();
    size_t at = t.find(", node ");
    ASSERT_NE(at, std::string::npos) << t;
    // ", node " is 7 characters long, and the one after it is the node's digit. This holds for
    // nodes 1 to 9.
    nodes.insert(t.substr(at + 7, 1));
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"1", "2", "3"}));

  // The three callers are still at the pause prompt and hold every node. Their keys must be sent
  // only after this caller has been turned away.
  TelnetClient fourth(serve->port());
  EXPECT_TRUE(fourth.WaitFor("All nodes are busy, please call again later.")) << fourth.text();
  EXPECT_TRUE(fourth.WaitClosed());

  // All the keys go out before any goodbye is awaited, so the three doors end close together.
  // Their order in the log is therefore open, and the names are compared as a set.
  for (auto& c : callers) c->Send(" ");
  for (auto& c : callers) EXPECT_TRUE(c->WaitFor("Thanks for calling!")) << c->text();
  ASSERT_TRUE(WaitUntil([&] { return ReadLog(tree.path).size() == 15u; }, 20000));
  std::set<std::string> logged;
  for (auto& r : ReadLog(tree.path)) logged.insert(r.userName);
  for (const char* name : {"Caller Alpha", "Caller Beta", "Caller Gamma"}) EXPECT_TRUE(logged.count(name)) << name;
}

TEST_F(ServeDoor, APlainClientGetsNoColourSequences) {
  auto c = CallToBulletin("Plain Caller", "");
  EXPECT_FALSE(HasColourSequence(c->text())) << c->text();
  // Shows that the bulletin did arrive, so the missing colour is not just missing text.
  EXPECT_NE(c->text().find("NaMe"), std::string::npos);
  c->Send("\r");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ServeDoor, ACallerWhoHangsUpAtThePromptIsLoggedWithLostCarrier) {
  auto c = CallToBulletin("Dropped Caller");
  c->Close();
  ASSERT_TRUE(serve->WaitForOutput("\"Dropped Caller\"", 30000)) << serve->output();
  auto log = ReadLog(tree.path);
  ASSERT_EQ(log.size(), 13u);
  // The field is 0 for a caller who leaves with a key. The door still exits with 0 here, as a lost
  // carrier is a normal end of a call.
  EXPECT_EQ(log.back().lostCarrier, 1);
  EXPECT_NE(serve->output().find("carrier lost"), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find("s, carrier lost, door exit 0\n"), std::string::npos) << serve->output();
}

// A door that stops on a run-time error: the call's line has the error's
// text, its DOS names as the door wrote them, and the door's exit code.
TEST_F(ServeDoor, ARunTimeErrorIsWhyTheCallEndedWithItsText) {
  // This 100 is a size in bytes. The 100 in the messages below is the run-time error's number,
  // which is also the door's exit code, and has nothing to do with it.
  std::filesystem::resize_file(tree.path + "/DATA/LASTCALL.DAT", 100);  // not a whole record
  // CallToBulletin would not do here: it expects the pause prompt, and this door stops before it.
  TelnetClient c(serve->port(), "xterm");
  ASSERT_TRUE(c.WaitFor("What is your name? ")) << c.text();
  c.Send("Unlucky Caller\r\n");
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(serve->WaitForOutput("\"Unlucky Caller\"", 20000)) << serve->output();
  const std::string& out = serve->output();
  EXPECT_NE(out.find("node 2 door: Runtime error 100 (disk read error) at ..\\DATA\\LASTCALL.DAT\n"), std::string::npos) << out;
  EXPECT_NE(out.find("s, Runtime error 100 (disk read error) at ..\\DATA\\LASTCALL.DAT, door exit 100 (call not logged"), std::string::npos) << out;
}

TEST_F(ServeDoor, ABoardClosingWithNoCallsSaysSo) {
  EXPECT_EQ(serve->Stop(), 0) << serve->output();
  EXPECT_NE(serve->output().find(" closing: no new callers, no calls to wait for\n"), std::string::npos) << serve->output();
  EXPECT_EQ(serve->output().find("waiting for 0"), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find(" ago: 0 connections taken, 0 of them turned away busy; 0 refused\n"),
            std::string::npos)
      << serve->output();
  // Already stopped above; with the pointer null, TearDown does not stop it a second time.
  serve.reset();
}

TEST_F(ServeDoor, ClosingTheBoardEndsRunningDoorsInOrder) {
  auto c = CallToBulletin("Last Caller");
  // The caller has pressed nothing, so the door is still at its prompt when the board closes. Stop
  // returns once serve has ended, so the log can be read below without polling, and the closing
  // text can still be read from the caller's socket.
  EXPECT_EQ(serve->Stop(), 0) << serve->output();
  EXPECT_TRUE(c->WaitFor("The board is closing")) << c->text();
  EXPECT_TRUE(c->WaitClosed());
  auto log = ReadLog(tree.path);
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(log.back().userName, "Last Caller");
  EXPECT_NE(serve->output().find("\"Last Caller\""), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find("closing: no new callers; waiting for 1 call to end\n"), std::string::npos)
      << serve->output();
  EXPECT_NE(serve->output().find("s, the board closing (SIGTERM), door exit 0\n"), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find(" closing: since the start "), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find(" ago: 1 connection taken, 0 of them turned away busy; 0 refused\n"),
            std::string::npos)
      << serve->output();
  EXPECT_NE(serve->output().find("\"Last Caller\" 127.0.0.1:"), std::string::npos) << serve->output();
  serve.reset();
}

// Debian's telnet client in a tmux pane, as a sysop trying the board would.
TEST(ServeTelnetClient, RealTelnetUnderTmux) {
  if (system("command -v telnet >/dev/null 2>&1") != 0 || !e2e::HaveTmux())
    VTEST_SKIP() << "telnet or tmux is not installed";
  // Declared before serve and the pane, so it is destroyed last and the directory outlives the
  // processes that use it.
  TempDir tree;
  ASSERT_EQ(RunProgram({SysxBinary(), "init", tree.path, "--nodes", "2", "--force"}).code, 0);
  ServeProcess serve(tree.path, {});
  ASSERT_GT(serve.port(), 0) << serve.output();

  e2e::TmuxPane pane(100, 40);
  ASSERT_TRUE(pane.Started());
  pane.Command("telnet 127.0.0.1 " + std::to_string(serve.port()));

  ASSERT_TRUE(pane.WaitFor("What is your name?")) << pane.Screen();
  EXPECT_NE(pane.Screen().find("A New System/X Board."), std::string::npos) << pane.Screen();
  EXPECT_NE(pane.Screen().find("Welcome, caller! Pull up a chair"), std::string::npos) << pane.Screen();
  pane.Keys("'Tmux Tester' Enter");
  ASSERT_TRUE(pane.WaitFor("Space to Resume", std::chrono::seconds(30))) << pane.Screen();
  EXPECT_NE(pane.Screen().find("Qwerty Quarterm"), std::string::npos) << pane.Screen();
  pane.Keys("Enter");
  // This line comes from the telnet client itself, when the far end closes the connection.
  ASSERT_TRUE(pane.WaitFor("Connection closed", std::chrono::seconds(30))) << pane.Screen();
  ASSERT_TRUE(serve.WaitForOutput("\"Tmux Tester\"", 20000)) << serve.output();
  // The terminal's name is left out of the match, since here it comes from the pane and not from
  // the test.
  EXPECT_NE(serve.output().find(", ANSI, utf8)"), std::string::npos) << serve.output();
  auto log = ReadLog(tree.path);
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(log.back().userName, "Tmux Tester");
  EXPECT_EQ(log.back().lostCarrier, 0);
}

}  // namespace

// Drop files the sysop linked elsewhere, node 2's with a second name (a hard
// link) and node 3's a symbolic link: serve writes each for its caller and
// the door writes it back, and both keep the links as they were.
TEST_F(ServeDoor, LinkedDropFilesKeepTheirLinksThroughServeAndTheDoor) {
  EXPECT_EQ(serve->Stop(), 0) << serve->output();
  namespace fs = std::filesystem;
  std::string hard = tree.path + "/DATA/node2.also", hardDrop = tree.path + "/NODE2/SXDOOR.2";
  std::string target = tree.path + "/DATA/node3.drop", linkDrop = tree.path + "/NODE3/SXDOOR.3";
  fs::create_hard_link(hardDrop, hard);
  fs::rename(linkDrop, target);
  // A relative link is resolved from the directory it stands in, so from NODE3 this leads to
  // DATA/node3.drop, where the file was just moved.
  fs::create_symlink("../DATA/node3.drop", linkDrop);
  serve = std::make_unique<ServeProcess>(tree.path, std::vector<std::string>{});

  // The initialisers run from left to right, so Hal is at his bulletin before Sid calls. The
  // checks below count on Hal having node 2 and Sid node 3.
  auto a = CallToBulletin("Hard Link Hal"), b = CallToBulletin("Soft Link Sid");
  for (auto* c : {a.get(), b.get()}) c->Send("\r");
  for (auto* c : {a.get(), b.get()}) EXPECT_TRUE(c->WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return ReadLog(tree.path).size() == 14u; }, 20000));
  ASSERT_TRUE(serve->WaitForNoCallers(20000));

  // Writing a new file and renaming it over the drop file would leave a count of 1 and two
  // different files; over the symbolic link it would leave a regular file.
  EXPECT_EQ(fs::hard_link_count(hardDrop), 2u);
  EXPECT_TRUE(fs::equivalent(hardDrop, hard));
  EXPECT_TRUE(fs::is_symlink(linkDrop));
  EXPECT_EQ(fs::read_symlink(linkDrop), "../DATA/node3.drop");
  door::DropFileRecord rec;
  // Each record is read through the name outside the node's directory, which shows that the writes
  // reached the linked file itself.
  for (const auto& [path, name] : {std::pair{hard, "Hard Link Hal"}, std::pair{target, "Soft Link Sid"}}) {
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(rec.raw.data()), std::streamsize(rec.raw.size()))) << path;
    door::DecodeDropFile(rec);
    EXPECT_EQ(rec.callerName, name) << path;
  }
  std::set<std::string> data;
  for (const auto& e : fs::directory_iterator(tree.path + "/DATA")) data.insert(e.path().filename().string());
  EXPECT_EQ(data, (std::set<std::string>{"LASTCALL.DAT", "node2.also", "node3.drop"}));  // no copy left
}
