// The built door on a real terminal: build/vistorg runs in a tmux pane of
// 80x25 on a temporary BBS tree, the sysop's keys are sent through tmux, and
// the pane, the drop file and the screen dump show what happened.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/bbs_records.h"
#include "tests/e2e/tmux_pane.h"
#include "tests/support/bbs_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/host_clock.h"
#include "tests/support/loopback.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(VISTORG_BINARY_DIR) + "/vistorg";
constexpr auto kTimeout = 30s;

using e2e::CommandOutput;
using e2e::HaveTmux;
using e2e::ShellQuote;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
  return vtest::WaitUntil(done, timeout, 50ms);
}

door::DropFileRecord ReadDropFile(const std::string& path) {
  door::DropFileRecord rec;
  std::vector<uint8_t> bytes = vtest::ReadBytes(path);
  std::copy_n(bytes.begin(), std::min(bytes.size(), rec.raw.size()), rec.raw.begin());
  door::DecodeDropFile(rec);
  return rec;
}

class TerminalSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) VTEST_SKIP() << "tmux is not installed";
    temp_ = std::make_unique<vtest::TempDir>("vistorg-term");
    root_ = temp_->path;
  }
  void TearDown() override { temp_.reset(); }

  // Starts the door in the pane and waits for its pause prompt.
  void StartDoor(const vtest::TreeOptions& options = {}, const std::string& extraEnv = "",
                 const std::string& args = "1") {
    tree_ = vtest::MakeBbsTree(root_, options);
    Launch(extraEnv, args);
  }
  void Launch(const std::string& extraEnv = "", const std::string& args = "1") {
    ASSERT_EQ(Lines(tmux_.Size()).at(0), "80x25");
    tmux_.Type("cd " + ShellQuote(tree_.doorsDir) + " && env SYSTEM=" + ShellQuote(tree_.root) +
               " LANG=C.UTF-8 VISTORG_SCREEN=" + ShellQuote(root_ + "/screen.txt") + " " + extraEnv +
               " " + ShellQuote(kBinary) + " " + args + "; echo \"door exit=$?\"");
    tmux_.Keys("Enter");
  }
  void WaitForPrompt() { ASSERT_TRUE(tmux_.WaitFor("Space to Resume")) << tmux_.Screen(); }

  // The door has ended with this code and the shell is usable again.
  void ExpectEndedWith(int code) {
    ASSERT_TRUE(tmux_.WaitFor("door exit=" + std::to_string(code))) << tmux_.Screen();
    tmux_.Type("echo o''k");
    tmux_.Keys("Enter");
    EXPECT_TRUE(WaitUntil([&] {
      for (const std::string& line : Lines(tmux_.Screen()))
        if (line == "ok") return true;
      return false;
    })) << tmux_.Screen();
  }

  std::unique_ptr<vtest::TempDir> temp_;
  std::string root_;
  vtest::BbsTree tree_;
  e2e::TmuxPane tmux_{80, 25, kTimeout};
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// What the README tells a sysop to type first: the demo script makes the demo
// tree and runs the door in it. Its installing and building are left out: the
// test command has just done both, and other tests run from the same build.
TEST_F(TerminalSession, TheReadmeDemoCommandShowsTheBulletinAndEndsOnEnter) {
  ASSERT_EQ(Lines(tmux_.Size()).at(0), "80x25");
  tmux_.Type("env LANG=C.UTF-8 VISTORG_DEMO_BUILT=1 VISTORG_BUILD_DIR=" + ShellQuote(VISTORG_BINARY_DIR) +
             " VISTORG_DEMO_DIR=" + ShellQuote(root_ + "/demo") + " bash " +
             ShellQuote(std::string(VISTORG_SOURCE_DIR) + "/scripts/demo.sh") + "; echo \"door exit=$?\"");
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("Space to Resume", 30s)) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Row(1), "SecLvl:[")) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Row(9), "Vistorg v1.0")) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Row(10), "NaMe            GRouP / LoCaTioN")) << tmux_.Screen();
  tmux_.Keys("Enter");
  ExpectEndedWith(0);
  EXPECT_TRUE(fs::exists(root_ + "/demo/DATA/LASTCALL.DAT"));
}

// Whatever a demo run leaves (its time used up by PgDn, capture switched on),
// the next run starts from a fresh caller and shows the same screen.
TEST_F(TerminalSession, TheDemoTwiceInARowShowsTheSameScreen) {
  const std::string demo = root_ + "/demo";
  auto runDemo = [&] {
    tmux_.Type("clear; env LANG=C.UTF-8 VISTORG_DEMO_BUILT=1 VISTORG_BUILD_DIR=" + ShellQuote(VISTORG_BINARY_DIR) +
               " VISTORG_DEMO_DIR=" + ShellQuote(demo) + " bash " +
               ShellQuote(std::string(VISTORG_SOURCE_DIR) + "/scripts/demo.sh") + "; echo \"door exit=$?\"");
    tmux_.Keys("Enter");
  };
  runDemo();
  ASSERT_TRUE(tmux_.WaitFor("Space to Resume")) << tmux_.Screen();
  const std::string first = tmux_.Screen();
  tmux_.Keys("M-q");  // capture on
  ASSERT_TRUE(tmux_.WaitForRow(1, [](const std::string& r) { return Has(r, "Q"); })) << tmux_.Screen();
  // Five minutes less at each PgDn, one at a time until the time is gone.
  // Each press is seen taken (at least four minutes fewer on the bar) before
  // the next, and none follows the press that took the last minute: that one
  // would reach the shell after the door has ended and spoil its next line.
  auto minutesLeft = [&] {
    const std::string bar = tmux_.Row(1);
    size_t at = bar.find("Left: ");
    return at == std::string::npos ? INT_MIN : std::atoi(bar.c_str() + at + 6);
  };
  for (int i = 0; i < 15 && !Has(tmux_.Screen(), "door exit="); ++i) {
    const int before = minutesLeft();
    if (before <= 0) break;  // no time left (or the bar already gone): the door is ending
    tmux_.Keys("NPage");
    ASSERT_TRUE(WaitUntil([&] {
      const int now = minutesLeft();
      return (now != INT_MIN && now <= before - 4) || Has(tmux_.Screen(), "door exit=");
    })) << tmux_.Screen();
  }
  ExpectEndedWith(0);
  ASSERT_TRUE(fs::exists(demo + "/CAPTURE/SXCAP1.CAP"));

  // The first run's last screen stays on the terminal, prompt and all: gone
  // first, so that the prompt waited for is the second run's.
  tmux_.Type("clear");
  tmux_.Keys("Enter");
  ASSERT_TRUE(WaitUntil([&] { return !Has(tmux_.Screen(), "Space to Resume"); })) << tmux_.Screen();
  runDemo();
  ASSERT_TRUE(tmux_.WaitFor("Space to Resume")) << tmux_.Screen();
  // The same screen, up to the clock: the minutes left may be read a tick
  // either side of a whole minute.
  auto withoutClock = [](std::string pane) {
    size_t at = pane.find("Left: ");
    if (at != std::string::npos) pane.replace(at + 6, 2, "..");
    return pane;
  };
  EXPECT_EQ(withoutClock(tmux_.Screen()), withoutClock(first));
  EXPECT_TRUE(Has(first, "Left: 59") || Has(first, "Left: 60")) << first;
  EXPECT_FALSE(fs::exists(demo + "/CAPTURE/SXCAP1.CAP"));  // the last run's capture is gone, none begun
  tmux_.Keys("Enter");
  ExpectEndedWith(0);
}

TEST_F(TerminalSession, BulletinUnderTheStatusBarAndTheBarKeys) {
  StartDoor();
  WaitForPrompt();
  EXPECT_TRUE(Has(tmux_.Row(1), "Mira Castellane")) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Row(1), "Left: 30")) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Row(1), "Flags:[Ascqf-]")) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Screen(), "NaMe")) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Screen(), "Group 12")) << tmux_.Screen();

  tmux_.Keys("F10");  // bar off: its rows go blank, the bulletin stays
  EXPECT_TRUE(tmux_.WaitForRow(1, [](const std::string& r) { return !Has(r, "Left:"); })) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Screen(), "Group 12"));
  tmux_.Keys("F10");  // and on again
  EXPECT_TRUE(tmux_.WaitForRow(1, [](const std::string& r) { return Has(r, "Left: 30"); })) << tmux_.Screen();

  tmux_.Keys("PPage");  // five minutes more
  EXPECT_TRUE(tmux_.WaitForRow(1, [](const std::string& r) { return Has(r, "Left: 35"); })) << tmux_.Screen();

  tmux_.Keys("M-q");  // capture on
  EXPECT_TRUE(tmux_.WaitForRow(1, [](const std::string& r) { return Has(r, "Flags:[AscQf-]"); }))
      << tmux_.Screen();

  tmux_.Keys("M-h");  // the sysop ends the door
  ExpectEndedWith(0);
  door::DropFileRecord drop = ReadDropFile(tree_.dropFile);
  EXPECT_EQ(vtest::ReadBytes(tree_.dropFile).size(), door::kDropFileSize);
  EXPECT_EQ(drop.captureOn, 1);
  EXPECT_GT(drop.secondsLeft, 1800);  // the five minutes given are in it
  EXPECT_LE(drop.secondsLeft, 2100);
  EXPECT_TRUE(fs::exists(tree_.captureFile));
  // The dump is the screen as it was at the end.
  std::ifstream dump(root_ + "/screen.txt");
  std::string first;
  std::getline(dump, first);
  EXPECT_TRUE(Has(first, "Mira Castellane")) << first;
}

TEST_F(TerminalSession, ChatTypedLocallyShowsAndEscEndsIt) {
  StartDoor();
  WaitForPrompt();
  tmux_.Keys("F1");
  ASSERT_TRUE(tmux_.WaitFor("This is Sysop, How can I help you?")) << tmux_.Screen();
  tmux_.Type("hello from the console");
  tmux_.Keys("Enter");
  EXPECT_TRUE(tmux_.WaitFor("hello from the console")) << tmux_.Screen();
  tmux_.Keys("Escape");  // ends the chat, and with it the pause prompt and the door
  ExpectEndedWith(0);
  EXPECT_EQ(ReadDropFile(tree_.dropFile).sysopChatted, 1);
}

TEST_F(TerminalSession, ShiftF1SendsTheFirstMacroWhateverTermSays) {
  // "screen" knows no Shift-F1: the door still takes tmux's xterm sequence.
  StartDoor({}, "TERM=screen");
  WaitForPrompt();
  tmux_.Keys("S-F1");
  EXPECT_TRUE(tmux_.WaitFor("Macro one says hello")) << tmux_.Screen();
  ExpectEndedWith(0);  // the macro ended the pause prompt
}

TEST_F(TerminalSession, SigtermEndsTheDoorAsAltXDoes) {
  StartDoor();
  WaitForPrompt();
  int shell = tmux_.ShellPid();
  ASSERT_GT(shell, 0);
  int door = std::atoi(CommandOutput("pgrep -P " + std::to_string(shell) + " -x vistorg").c_str());
  ASSERT_GT(door, 0);
  ASSERT_EQ(kill(door, SIGTERM), 0);
  ExpectEndedWith(0);
  door::DropFileRecord drop = ReadDropFile(tree_.dropFile);
  EXPECT_GT(drop.secondsLeft, 1700);
  EXPECT_LE(drop.secondsLeft, 1800);
}

TEST_F(TerminalSession, FatalSignalStillGivesTheTerminalBack) {
  StartDoor();
  WaitForPrompt();
  int door = std::atoi(CommandOutput("pgrep -P " + std::to_string(tmux_.ShellPid()) + " -x vistorg").c_str());
  ASSERT_GT(door, 0);
  ASSERT_EQ(kill(door, SIGSEGV), 0);
  ExpectEndedWith(128 + SIGSEGV);
  tmux_.Type("stty -a | tr ' ' '\\n' | grep -x -e icanon -e echo | tr '\\n' +");
  tmux_.Keys("Enter");
  EXPECT_TRUE(tmux_.WaitFor("icanon+echo+")) << tmux_.Screen();
}

TEST_F(TerminalSession, SmallTerminalSaysSoAndTheDoorRuns) {
  tmux_.Resize(60, 20);
  tree_ = vtest::MakeBbsTree(root_);
  tmux_.Type("cd " + ShellQuote(tree_.doorsDir) + " && env SYSTEM=" + ShellQuote(tree_.root) +
             " LANG=C.UTF-8 " + ShellQuote(kBinary) + " 1; echo \"door exit=$?\"");
  tmux_.Keys("Enter");
  EXPECT_TRUE(tmux_.WaitFor("80x25 screen is cut off")) << tmux_.Screen();
  EXPECT_TRUE(tmux_.WaitFor("NaMe")) << tmux_.Screen();
  tmux_.Keys("Enter");  // answers the pause prompt below the terminal's last row
  ExpectEndedWith(0);
}

// Warnings that would go under the door's screen at once show on it, one
// after the other, and stay readable after the end: standard error has them
// again below the screen the door leaves.
TEST_F(TerminalSession, WarningsShowOnTheScreenAndAgainAfterTheEnd) {
  StartDoor({}, "VISTORG_COM2=bogus:x VISTORG_CONSOLE=" + ShellQuote(root_ + "/no/such/dir/sock"));
  const std::string line = "VISTORG_COM2=bogus:x: unknown line";
  const std::string console = "VISTORG_CONSOLE=" + root_ + "/no/such/dir/sock: ";
  ASSERT_TRUE(tmux_.WaitFor(line)) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Screen(), "NaMe")) << tmux_.Screen();  // over the door's screen, not instead of it
  // The cursor is at the prompt on the last row: the warning takes the first.
  EXPECT_TRUE(Has(tmux_.Row(1), line)) << tmux_.Screen();
  EXPECT_NE(tmux_.Row(2).find_first_not_of(' '), std::string::npos) << tmux_.Screen();  // a full row clears no other
  ASSERT_TRUE(tmux_.WaitFor(console)) << tmux_.Screen();  // the next one, a few seconds later
  EXPECT_FALSE(Has(tmux_.Screen(), line)) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Row(25), "Space to Resume")) << tmux_.Screen();
  ASSERT_TRUE(WaitUntil([&] { return !Has(tmux_.Screen(), console); }, std::chrono::seconds(8))) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Row(1), "Left:")) << tmux_.Screen();  // the status bar is back
  tmux_.Keys("Enter");
  ExpectEndedWith(0);
  const std::string after = tmux_.Screen();
  size_t prompt = after.rfind("Lost Carrier");  // the last row of the screen left behind
  ASSERT_NE(prompt, std::string::npos) << after;
  EXPECT_NE(after.find("vistorg: " + line, prompt), std::string::npos) << after;
  EXPECT_NE(after.find("vistorg: " + console, prompt), std::string::npos) << after;
}

// Output to a terminal, input from elsewhere: the door says it runs
// headless and how it ends, and Ctrl-C there ends it.
TEST_F(TerminalSession, InputNotATerminalSaysItRunsHeadless) {
  tree_ = vtest::MakeBbsTree(root_);
  tmux_.Type("cd " + ShellQuote(tree_.doorsDir) + " && env SYSTEM=" + ShellQuote(tree_.root) + " " +
             ShellQuote(kBinary) + " 1 </dev/null; echo \"door exit=$?\"");
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("standard input is not a terminal: running headless")) << tmux_.Screen();
  EXPECT_TRUE(tmux_.WaitFor("(Ctrl-C here)")) << tmux_.Screen();
  tmux_.Keys("C-c");
  ExpectEndedWith(0);
}

// A terminal that cannot place the cursor gets a note and a headless door,
// not the screen smeared along one line; SIGINT from its Ctrl-C ends it.
TEST_F(TerminalSession, DumbTerminalRunsHeadlessWithANote) {
  StartDoor({}, "TERM=dumb");
  EXPECT_TRUE(tmux_.WaitFor("cannot place the cursor (TERM=dumb); running without the"))
      << tmux_.Screen();
  EXPECT_FALSE(Has(tmux_.Screen(), "NaMe")) << tmux_.Screen();
  tmux_.Keys("C-c");
  ExpectEndedWith(0);
  EXPECT_EQ(ReadDropFile(tree_.dropFile).carrierDropped, 0);
}

// 80x24, the most common size, one row short: the view follows the cursor,
// so the pause prompt on the PC's row 25 is the terminal's last row, and the
// chat's line stays in sight as it is typed.
TEST_F(TerminalSession, At80x24ThePromptRowAndTheChatLineAreShown) {
  tmux_.Resize(80, 24);
  ASSERT_EQ(Lines(tmux_.Size()).at(0), "80x24");
  tree_ = vtest::MakeBbsTree(root_);
  tmux_.Type("cd " + ShellQuote(tree_.doorsDir) + " && env SYSTEM=" + ShellQuote(tree_.root) + " LANG=C.UTF-8 " +
             ShellQuote(kBinary) + " 1; echo \"door exit=$?\"");
  tmux_.Keys("Enter");
  EXPECT_TRUE(tmux_.WaitForRow(24, [](const std::string& r) { return Has(r, "(Pause)...Space to Resume:"); }))
      << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Row(1), "80x24") || Has(tmux_.Row(1), "CnfAxs:")) << tmux_.Screen();
  tmux_.Keys("F1");
  ASSERT_TRUE(tmux_.WaitFor("How can I help you?")) << tmux_.Screen();
  tmux_.Type("typed at the bottom");
  EXPECT_TRUE(tmux_.WaitFor("typed at the bottom")) << tmux_.Screen();
  tmux_.Keys("Escape");
  ExpectEndedWith(0);
}

TEST_F(TerminalSession, WithoutArgumentsTheUsageScreenStaysAfterTheEnd) {
  StartDoor({}, "", "");
  ExpectEndedWith(0);
  EXPECT_TRUE(Has(tmux_.Screen(), "Usage  : DOORNAME <Node Number>")) << tmux_.Screen();
}

TEST_F(TerminalSession, RunTimeErrorGivesTheTerminalBackWithTheErrorShown) {
  tree_ = vtest::MakeBbsTree(root_);
  fs::remove(root_ + "/DATA/LASTCALL.DAT");
  Launch("VISTORG_COM2=nonsense");  // a line that cannot be opened is only reported
  // The header is written, then opening the log stops the program.
  ExpectEndedWith(2);
  EXPECT_TRUE(Has(tmux_.Screen(), "Runtime error 2")) << tmux_.Screen();
  EXPECT_TRUE(Has(tmux_.Screen(), "VISTORG_COM2=nonsense")) << tmux_.Screen();
  std::ifstream dump(root_ + "/screen.txt");
  std::string all((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Has(all, "Runtime error 2")) << all;
}

TEST_F(TerminalSession, RunsInTheTreeThatSysxMakes) {
  int status = -1;
  CommandOutput(ShellQuote(std::string(VISTORG_BINARY_DIR) + "/sysx") + " init " + ShellQuote(root_) + " >/dev/null 2>&1",
         &status);
  ASSERT_EQ(status, 0);
  tree_.root = root_ + "/";
  tree_.doorsDir = root_ + "/DOORS";
  Launch();
  WaitForPrompt();
  tmux_.Keys("Space");
  ExpectEndedWith(0);
}

// A caller whose terminal speaks UTF-8, on a telnet connection the door
// makes to it: what the sysop types beyond ASCII on the sysop's terminal
// reaches the door as code page 437 and the caller in UTF-8, and the
// caller's letters show on the sysop's screen.
TEST_F(TerminalSession, ChatWithAUtf8CallerBothWays) {
  int port = 0;
  int listener = vtest::LoopbackListener(port);
  ASSERT_GE(listener, 0);
  vtest::TreeOptions remote;
  remote.localLogin = 0;
  StartDoor(remote, "VISTORG_COM1=connect:127.0.0.1:" + std::to_string(port) + ",telnet,utf8");
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << tmux_.Screen();
  int caller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(caller, 0);
  std::string got;
  auto readUntil = [&](const std::string& needle) {
    return WaitUntil([&] {
      char buf[4096];
      pollfd q{caller, POLLIN, 0};
      while (::poll(&q, 1, 0) > 0) {
        long n = ::read(caller, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      return Has(got, needle);
    });
  };
  auto send = [&](const std::string& bytes) {
    ASSERT_EQ(::write(caller, bytes.data(), bytes.size()), long(bytes.size()));
  };
  ASSERT_TRUE(readUntil("Space to Resume")) << got;
  tmux_.Keys("F1");
  ASSERT_TRUE(readUntil("How can I help you?")) << got;
  send("h\xc3\xa9llo \xc3\xbc\r");  // héllo ü
  EXPECT_TRUE(tmux_.WaitFor("héllo ü")) << tmux_.Screen();
  EXPECT_TRUE(readUntil("h\xc3\xa9llo \xc3\xbc\r\n")) << "the caller's echo, whole: " << got;
  tmux_.Type("ça va, ½ ─┼");
  tmux_.Keys("Enter");
  EXPECT_TRUE(readUntil("\xc3\xa7" "a va, \xc2\xbd \xe2\x94\x80\xe2\x94\xbc\r\n")) << got;
  EXPECT_TRUE(tmux_.WaitFor("ça va, ½ ─┼")) << tmux_.Screen();
  send("exit\r");
  ExpectEndedWith(0);
  EXPECT_EQ(ReadDropFile(tree_.dropFile).sysopChatted, 1);
  ::close(caller);
}

// Debian's telnet client on a line the door listens on itself, as the README
// shows it: the door offers to echo and to suppress go-ahead, so the client
// sends each key as it is typed and echoes none itself.
class TelnetClientSession : public TerminalSession {
 protected:
  void SetUp() override {
    TerminalSession::SetUp();
    if (IsSkipped()) return;
    if (std::system("command -v telnet >/dev/null 2>&1") != 0) VTEST_SKIP() << "telnet is not installed";
    ASSERT_TRUE(reserved_.ok());
    vtest::TreeOptions remote;
    remote.localLogin = 0;
    StartDoor(remote, "VISTORG_COM1=listen:127.0.0.1:" + std::to_string(reserved_.port()) + ",telnet");
    ASSERT_TRUE(WaitUntil([&] { return Listening(reserved_.port()); })) << tmux_.Screen();
    ASSERT_TRUE(caller_.Started());
    caller_.Command("telnet 127.0.0.1 " + std::to_string(reserved_.port()));
    ASSERT_TRUE(caller_.WaitFor("Space to Resume")) << caller_.Screen();
    WaitForPrompt();
  }
  // Whether a socket listens on 127.0.0.1:port (the door's, once it is up).
  static bool Listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream fields(line);
      std::string slot, address, remote, state;
      fields >> slot >> address >> remote >> state;
      if (address == local && state == "0A") return true;
    }
    return false;
  }
  vtest::ReservedPort reserved_;  // the door's listener takes it over
  e2e::TmuxPane caller_{80, 25, kTimeout};
};

TEST_F(TelnetClientSession, SpaceAloneEndsThePausePrompt) {
  caller_.Keys("Space");  // no Enter after it
  ExpectEndedWith(0);
  EXPECT_TRUE(caller_.WaitFor("Connection closed")) << caller_.Screen();
  EXPECT_EQ(ReadDropFile(tree_.dropFile).carrierDropped, 0);
}

TEST_F(TelnetClientSession, InAChatEachKeyReachesTheSysopAsTyped) {
  tmux_.Keys("F1");
  ASSERT_TRUE(caller_.WaitFor("How can I help you?")) << caller_.Screen();
  ASSERT_TRUE(tmux_.WaitFor("How can I help you?")) << tmux_.Screen();
  // Each key shows on the sysop's screen before the next is typed, with no
  // Enter: the client is in character mode.
  const std::string typed = "zqxj wvk";
  for (size_t i = 1; i <= typed.size(); ++i) {
    caller_.Type(typed.substr(i - 1, 1));
    std::string shown = typed.substr(0, i);
    shown.erase(shown.find_last_not_of(' ') + 1);  // tmux leaves a row's trailing blanks out
    ASSERT_TRUE(WaitUntil([&] { return Has(tmux_.Screen(), "you?\n" + shown); }))
        << "after " << i << " keys: " << tmux_.Screen();
  }
  // The door echoes the caller's keys, the client does not: each shows once.
  EXPECT_TRUE(Has(caller_.Screen(), typed)) << caller_.Screen();
  EXPECT_FALSE(Has(caller_.Screen(), "zzqq")) << caller_.Screen();
  tmux_.Keys("Escape");
  ExpectEndedWith(0);
  EXPECT_EQ(ReadDropFile(tree_.dropFile).sysopChatted, 1);
}

// ---- without a terminal

TEST(Program, HelpNamesEverySetting) {
  int status = -1;
  std::string help = CommandOutput(ShellQuote(kBinary) + " --help", &status);
  EXPECT_EQ(status, 0);
  for (const char* word : {"SYSTEM", "working directory", "VISTORG_COM1", "VISTORG_COM8", "fd:N",
                           "connect:HOST:PORT", "listen:HOST:PORT", "tty:/dev/", ",telnet", ",utf8", ",vt",
                           "VISTORG_DRIVE_X", "VISTORG_SCREEN", "VISTORG_CONSOLE", "VISTORG_EVENTS"})
    EXPECT_TRUE(Has(help, word)) << word;
  EXPECT_EQ(CommandOutput(ShellQuote(kBinary) + " -h"), help);
}

// Without a terminal nobody sees the local screen: a start-up failure also
// goes to standard error, word for word, and the exit code stays the door's.
// A file not found is followed by a line on what the host has there.
TEST(Program, HeadlessStartUpFailuresGoToStandardError) {
  vtest::TempDir temp("vistorg-startfail");
  const std::string root = temp.path;
  vtest::BbsTree tree = vtest::MakeBbsTree(root);
  fs::remove_all(root + "/NODE2");
  fs::copy_file(root + "/CONFIG.1", root + "/CONFIG.2");  // its drop file is missing
  struct Case {
    const char* what;
    std::string env, args, message, hint;
  };
  const std::string system = "SYSTEM=" + ShellQuote(root);
  const std::string upper = [&] {
    std::string u = root;
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const Case cases[] = {
      {"no node", system, "", "Usage  : DOORNAME <Node Number>", ""},
      {"node 0", system, "0", "\u25A0 Invalid Node Number!", ""},
      {"SYSTEM unset", "", "1", "\u25A0 You Must have enviroment SYSTEM set to point to your bbs path!\n\u25A0 Example: SET SYSTEM=C:\\BBS\\", ""},
      {"no configuration", system, "3", "\u25A0 File Not Found: " + upper + "\\CONFIG.3",
       "vistorg: looked for " + root + "/CONFIG.3: " + root + " has no \"CONFIG.3\" in any case; it has CONFIG.1, CONFIG.2\n"},
      {"no drop file", system, "2", "\u25A0 File Not Found: " + upper + "/NODE1\\SXDOOR.2",
       "vistorg: looked for " + root + "/NODE1/SXDOOR.2: " + root + "/NODE1 has no \"SXDOOR.2\" in any case; it has SXDOOR.1\n"},
      {"no BBS directory", system + "/Nowhere/", "1", "\u25A0 File Not Found: " + upper + "/NOWHERE/\\CONFIG.1",
       "vistorg: looked for " + root + "/Nowhere/CONFIG.1: " + root + " has no directory \"Nowhere\" in any case\n"},
      {"BBS directory a file", system + "/CONFIG.1/", "1", "\u25A0 File Not Found: " + upper + "/CONFIG.1/\\CONFIG.1",
       "vistorg: looked for " + root + "/CONFIG.1/CONFIG.1: " + root + "/CONFIG.1 is not a directory\n"},
      {"an unmapped drive", "SYSTEM='Q:\\BBS'", "1", "\u25A0 File Not Found: Q:\\BBS\\CONFIG.1",
       "vistorg: drive Q: stands for no host directory: VISTORG_DRIVE_Q is not set\n"},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string err = CommandOutput("cd " + ShellQuote(tree.doorsDir) + " && env -i " + c.env + " " + ShellQuote(kBinary) + " " +
                                 c.args + " 2>&1 >/dev/null </dev/null",
                             &status);
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_EQ(err, c.message + "\n" + c.hint) << c.what;
  }
}

// A remote caller on a COM port without a line: the door says which port and
// which variable, then goes on as before (no carrier: the door ends).
TEST(Program, RemoteLoginOnAPortWithoutALineSaysSo) {
  vtest::TempDir temp("vistorg-noline");
  const std::string root = temp.path;
  vtest::TreeOptions options;
  options.localLogin = 0;  // the tree's configuration says COM1
  vtest::BbsTree tree = vtest::MakeBbsTree(root, options);
  int status = -1;
  std::string err = CommandOutput("cd " + ShellQuote(tree.doorsDir) + " && env -i SYSTEM=" + ShellQuote(root + "/") + " " +
                               ShellQuote(kBinary) + " 1 2>&1 >/dev/null </dev/null",
                           &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Has(err, "COM1")) << err;
  EXPECT_TRUE(Has(err, "VISTORG_COM1 is not set")) << err;
  EXPECT_EQ(Lines(err).size(), 1u) << err;
  EXPECT_EQ(ReadDropFile(tree.dropFile).carrierDropped, 1);
  // A local login opens no port and hears nothing of it.
  vtest::MakeBbsTree(root);
  std::string local = CommandOutput("cd " + ShellQuote(tree.doorsDir) + " && env -i SYSTEM=" + ShellQuote(root + "/") +
                             " timeout -s TERM 2 " + ShellQuote(kBinary) + " 1 2>&1 >/dev/null </dev/null");
  EXPECT_EQ(local, "");
}

// A door on listen: says where it waits before it starts, and the caller
// who comes is its line;
// with the events asked for, the caller hanging up is why it ended.
TEST(Program, ADoorOnListenSaysWhereItWaits) {
  vtest::TempDir temp("vistorg-listen");
  vtest::TreeOptions options;
  options.localLogin = 0;
  vtest::BbsTree tree = vtest::MakeBbsTree(temp.path, options);
  int free = 0;
  ::close(vtest::LoopbackListener(free));  // a port nobody listens on now
  vtest::ChildProcess::Options o;
  o.argv = {kBinary, "1"};
  o.env = {"SYSTEM=" + temp.path + "/", "VISTORG_COM1=listen:127.0.0.1:" + std::to_string(free), "VISTORG_EVENTS=1"};
  o.onlyThisEnv = true;
  o.workDir = tree.doorsDir;
  vtest::ChildProcess door(o);  // standard error with standard output, which stays empty
  const std::string waiting = "vistorg: waiting for a caller on 127.0.0.1:";
  ASSERT_TRUE(door.WaitForOutput(" before the door starts\n", std::chrono::seconds(10))) << door.Output();
  size_t at = door.Output().find(waiting);
  ASSERT_EQ(at, 0u) << door.Output();
  EXPECT_EQ(std::atoi(door.Output().c_str() + waiting.size()), free) << door.Output();
  int caller = vtest::ConnectLoopback(free);
  ASSERT_GE(caller, 0);
  char buf[256];
  ASSERT_GT(::read(caller, buf, sizeof buf), 0);  // the bulletin begins
  ::close(caller);
  EXPECT_EQ(door.Wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(Has(door.Output(), "vistorg: event: end carrier\n")) << door.Output();
  EXPECT_EQ(ReadDropFile(tree.dropFile).carrierDropped, 1);
}

// A tree that sysx init made, moved elsewhere: the door finds its own drop
// file there (no "File Not Found" for the old place) and writes it back.
TEST(Program, ATreeSysxMadeStillRunsAfterItIsMoved) {
  vtest::TempDir temp("vistorg-moved");
  const std::string root = temp.path;
  fs::create_directories(root);
  int status = -1;
  CommandOutput(ShellQuote(std::string(VISTORG_BINARY_DIR) + "/sysx") + " init " + ShellQuote(root + "/made") + " >/dev/null 2>&1",
         &status);
  ASSERT_EQ(status, 0);
  fs::rename(root + "/made", root + "/moved");
  const std::string drop = root + "/moved/NODE1/SXDOOR.1";
  const auto before = fs::last_write_time(drop) - std::chrono::hours(1);
  fs::last_write_time(drop, before);
  std::string err = CommandOutput("cd " + ShellQuote(root + "/moved/DOORS") + " && env -i SYSTEM=" + ShellQuote(root + "/moved/") +
                               " timeout --preserve-status -s TERM 1 " + ShellQuote(kBinary) +
                               " 1 2>&1 >/dev/null </dev/null",
                           &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  EXPECT_GT(fs::last_write_time(drop), before);  // written back by the door
  EXPECT_GT(ReadDropFile(drop).secondsLeft, 3500);
}

TEST(Program, HeadlessDoorEndsOnSigtermWithItsDropFileAndScreen) {
  vtest::TempDir temp("vistorg-headless");
  const std::string root = temp.path;
  vtest::BbsTree tree = vtest::MakeBbsTree(root);
  std::string screen = root + "/screen.txt";
  vtest::ChildProcess door({.argv = {kBinary, "1"},
                            .env = {"SYSTEM=" + tree.root, "VISTORG_SCREEN=" + screen},
                            .workDir = tree.doorsDir,
                            .stdoutPath = root + "/out.txt",
                            .stderrPath = "-"});
  ASSERT_TRUE(door.Started());
  const pid_t pid = door.pid();
  // Signal once the door has taken SIGTERM over (before that it would just die).
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigCgt:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    return false;
  }));
  door.Signal(SIGTERM);
  ASSERT_EQ(door.Wait(std::chrono::seconds(30)), 0);  // an exit, with code 0
  std::vector<std::string> rows = Lines(CommandOutput("cat " + ShellQuote(screen)));
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_TRUE(Has(rows[0], "Left:")) << rows[0];
  EXPECT_TRUE(Has(CommandOutput("cat " + ShellQuote(screen)), "Group 12"));
  EXPECT_EQ(Lines(CommandOutput("cat " + ShellQuote(screen + ".attr"))).size(), 25u);
  EXPECT_EQ(vtest::ReadBytes(tree.dropFile).size(), door::kDropFileSize);
  EXPECT_NE(ReadDropFile(tree.dropFile).secondsLeft, 0);
}

}  // namespace
