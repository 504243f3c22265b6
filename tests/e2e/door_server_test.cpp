// sysx serve as a door server, from outside: boards send their callers by
// Debian's rlogin, PuTTY's plink and a client of the test's own; each board
// is held to its own cap, named in every line of its calls, in sysx nodes
// and in the bulletin every later caller sees; a refused board's caller
// leaves nothing in the tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tests/e2e/tmux_pane.h"
#include "tests/support/loopback.h"
#include "tests/sysx/read_until.h"
#include "tests/sysx/serve_harness.h"

namespace sysx_test {
namespace {

namespace fs = std::filesystem;
using e2e::ShellQuote;

// Drives a running sysx serve in a temporary tree and checks who gets in, under which board's
// name, and what that leaves behind. Init makes the tree, Board enters boards in it, and Serve
// starts the server and stores the port that the callers need, so a test calls them in that order,
// though boards may also be added while serve runs. Callers come through real clients in tmux
// panes or as plain sockets from CallAsBoard. The server is a separate process, so tests wait for
// a line in its output before they judge what a call left.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A client a test needs: missing, the test is skipped on a developer's
// machine and fails under CI, which installs every one.
#define NEED_PROGRAM(path, package)                                              \
  if (::access(path, X_OK) != 0) {                                               \
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")     \
      FAIL() << path << " is missing: install " << package;                      \
    GTEST_SKIP() << path << " is missing (" << package << ")";                   \
  }

int PortAfter(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + text.size());
}

// A board's rlogin client as the test's own: the opening with the two user
// fields as given, then the connection for the caller.
int CallAsBoard(int port, const std::string& clientUser, const std::string& serverUser) {
  int fd = vtest::ConnectLoopback(port);
  // The zero bytes are added as characters, since a string literal would end at the first one.
  // With "pw" and "[NOVA]ann" the opening is 26 bytes: zero, pw, zero, [NOVA]ann, zero,
  // ansi/115200, zero.
  std::string opening = std::string(1, '\0') + clientUser + '\0' + serverUser + '\0' + "ansi/115200" + '\0';
  if (fd >= 0 && ::write(fd, opening.data(), opening.size()) != ssize_t(opening.size())) {
    ::close(fd);
    // A short write counts as a failed call, so a caller gets either -1 or a socket whose whole
    // opening was handed over. That socket is the caller's to close.
    return -1;
  }
  return fd;
}

// Every file of the tree, by path, with its size and change time: what a
// call writes shows as a difference.
std::map<std::string, std::string> TreeFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  // Directories are listed too, so a file made and removed again between two snapshots still shows
  // in the change time of a subdirectory it was in.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // A symbolic link is described by its own size and time, not by its target's. An entry that
    // vanishes during the walk is left out of the map.
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    files[e.path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  }
  return files;
}

class DoorServer : public ::testing::Test {
 protected:
  void Init(int nodes) {
    RunResult r = RunProgram({SysxBinary(), "init", tree.path, "--nodes", std::to_string(nodes), "--force"});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  void Board(std::vector<std::string> args) {
    args.insert(args.begin(), {SysxBinary(), "board", "add", tree.path});
    RunResult r = RunProgram(args);
    ASSERT_EQ(r.code, 0) << r.out;
  }
  void Serve(std::vector<std::string> args = {}, const std::string& door = DoorBinary()) {
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
    // real number is known only from the server's output, which must hold it by the time the
    // constructor returns.
    args.insert(args.end(), {"--door", door, "--rlogin", "127.0.0.1:0"});
    serve = std::make_unique<ServeProcess>(tree.path, args);
    rloginPort = PortAfter(serve->output(), " rlogin on 127.0.0.1:");
    ASSERT_GT(rloginPort, 0) << serve->output();
  }
  // The lines of serve's log that hold text.
  std::vector<std::string> LogLines(const std::string& text) {
    std::vector<std::string> lines;
    // Each call works on the output as it stands at that moment, so a condition that waits for a
    // count has to call this again each time.
    std::istringstream in(serve->output());
    for (std::string line; std::getline(in, line);)
      if (Has(line, text) && !Has(line, " serving ")) lines.push_back(line);
    return lines;
  }

  // Members are destroyed in reverse order, so serve goes before the tree it works in.
  TempDir tree;
  std::unique_ptr<ServeProcess> serve;
  int rloginPort = 0;
};

TEST_F(DoorServer, ABoardsCallerByRloginIsNamedInTheLogInSysxNodesAndInTheNextCallersBulletin) {
  NEED_PROGRAM("/usr/bin/rsh-redone-rlogin", "rsh-redone-client");
  if (!e2e::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Init(3);
  Board({"HUB", "--from", "127.0.0.1", "--name", "Hub of the Net"});
  Serve();
  // One whole call: atPrompt runs while the caller still holds a node, then Space ends the door.
  // The wait for the log line keeps the next call from starting before this one is recorded.
  auto call = [&](const std::string& user, const std::function<void(e2e::TmuxPane&)>& atPrompt) {
    e2e::TmuxPane board(80, 25);
    // The user is quoted because the shell would take [HUB] as a pattern.
    board.Command("TERM=ansi rlogin -p " + std::to_string(rloginPort) + " -l " + ShellQuote("[HUB]" + user) +
                  " 127.0.0.1; echo \"rlogin exit=$?\"");
    ASSERT_TRUE(board.WaitFor("Space to Resume")) << board.Screen() << serve->output();
    atPrompt(board);
    board.Keys("Space");
    ASSERT_TRUE(board.WaitFor("rlogin exit=")) << board.Screen();
    ASSERT_TRUE(serve->WaitForOutput("\"" + user + "\" 127.0.0.1:", 10000)) << serve->output();
  };
  call("bob", [&](e2e::TmuxPane&) {
    RunResult text = RunProgram({SysxBinary(), "nodes", tree.path});
    EXPECT_TRUE(Has(text.out, "name=\"bob\"")) << text.out;
    // The line end in the expected text pins the board's name as the last field of the node's
    // line; the closing brace does the same in the JSON below.
    EXPECT_TRUE(Has(text.out, " board=HUB board-name=\"Hub of the Net\"\n")) << text.out;
    RunResult json = RunProgram({SysxBinary(), "nodes", tree.path, "--json"});
    EXPECT_TRUE(Has(json.out, "\"board\": \"HUB\", \"boardName\": \"Hub of the Net\"}")) << json.out;
    // The sysop attached to the node sees whose board it is in the status.
    e2e::TmuxPane sysop(80, 26);
    // This pane has 26 rows, one more than the caller's 25, and the status is looked for in that
    // last row.
    sysop.Command("env LANG=C.UTF-8 " + ShellQuote(SysxBinary()) + " attach " + ShellQuote(tree.path) +
                  " 2 --watch; echo \"attach exit=$?\"");
    ASSERT_TRUE(sysop.WaitFor("Space to Resume")) << sysop.Screen();
    EXPECT_TRUE(Has(sysop.Row(26), "node 2 (board HUB, Hub of the Net)")) << sysop.Screen();
    // Detaching must leave bob's call running, as his own Space is still to come after this
    // function returns.
    sysop.Keys("C-]");
    ASSERT_TRUE(sysop.WaitFor("attach exit=0")) << sysop.Screen();
  });
  // The next caller's bulletin: bob first, and beside him his board, in the
  // columns of any row.
  call("carol", [&](e2e::TmuxPane& board) {
    // Searching backwards from position 0 matches at the start of a line alone, so a "bob"
    // elsewhere on the screen is not taken for his row.
    std::istringstream screen(board.Screen());
    std::string row;
    bool found = false;
    for (std::string line; std::getline(screen, line);)
      if (line.rfind(" bob ", 0) == 0) {
        row = line;
        found = true;
        break;
      }
    ASSERT_TRUE(found) << board.Screen();
    // The name column takes 17 characters, then come the 14 of "Hub of the Net" and 6 spaces, 37
    // in all. The trailing spaces check the width of the board's column too.
    EXPECT_EQ(row.substr(0, 37), std::string(" bob             Hub of the Net      ")) << row;
  });
  RunResult log = RunProgram({SysxBinary(), "show", tree.path + "/DATA/LASTCALL.DAT"});
  EXPECT_TRUE(Has(log.out, "\"Hub of the Net\"")) << log.out;
  for (const std::string& line : LogLines(" rlogin ")) EXPECT_TRUE(Has(line, "[HUB]")) << line;
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(DoorServer, PlinkSendsTheBoardsPasswordInEitherUserField) {
  NEED_PROGRAM("/usr/bin/plink", "putty-tools");
  if (!e2e::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Init(3);
  Board({"NOVA", "--secret", "hunter22", "--name", "Nova BBS"});
  Serve();
  // A home of its own keeps plink from reading or changing the saved sessions of whoever runs the
  // test.
  TempDir home;
  fs::create_directories(home.path + "/.putty/sessions");
  struct Layout {
    // UserName and LocalUserName fill the two user fields of the rlogin opening, so the second
    // layout is the first with tag and password swapped.
    std::string name, user, localUser;
  } layouts[] = {{"first", "[NOVA]ann", "hunter22"}, {"second", "hunter22", "[NOVA]ann"}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE("password " + l.name);
    // The unnamed stream is closed at the end of the statement, so the session file is complete
    // before plink loads it.
    std::ofstream(home.path + "/.putty/sessions/" + l.name)
        << "HostName=127.0.0.1\nPortNumber=" << rloginPort << "\nProtocol=rlogin\nUserName=" << l.user
        << "\nLocalUserName=" << l.localUser << "\nTerminalType=ansi\nTerminalSpeed=38400,38400\n";
    e2e::TmuxPane board(80, 25);
    board.Command("HOME=" + ShellQuote(home.path) + " plink -load " + l.name + "; echo \"plink exit=$?\"");
    ASSERT_TRUE(board.WaitFor("Space to Resume")) << board.Screen() << serve->output();
    // The door asks for no name, so ann was taken from the field with the tag, whichever one that
    // was.
    EXPECT_FALSE(Has(board.Screen(), "What is your name?")) << board.Screen();
    // plink edits a line locally before it sends it: the Space goes with
    // the Enter.
    board.Keys("Space Enter");
    ASSERT_TRUE(board.WaitFor("plink exit=")) << board.Screen();
  }
  ASSERT_TRUE(WaitUntil([&] { return LogLines("\"ann\" 127.0.0.1:").size() == 2; }, 10000)) << serve->output();
  for (const std::string& line : LogLines("\"ann\"")) EXPECT_TRUE(Has(line, " rlogin [NOVA] ")) << line;
  // With the fields swapped, the password sits where a user name is expected; it must not reach
  // the log from there either.
  EXPECT_TRUE(LogLines("hunter22").empty()) << serve->output();
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(DoorServer, ABoardLogsInOverSshWithItsOwnKeyAndNoOtherKeyPassesForIt) {
  NEED_PROGRAM("/usr/bin/ssh", "openssh-client");
  if (!e2e::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Init(3);
  TempDir keys;
  for (const char* name : {"board", "other"})
    ASSERT_EQ(RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys.path + "/" + name}).code,
              0);
  // The board is entered with the public half alone; the client below signs with the private one.
  Board({"NOVA", "--ssh-key", keys.path + "/board.pub", "--name", "Nova BBS"});
  Serve({"--ssh", "127.0.0.1:0"});
  int sshPort = PortAfter(serve->output(), " ssh on 127.0.0.1:");
  ASSERT_GT(sshPort, 0) << serve->output();
  // The options shut out the developer's own ssh configuration and any further keys an agent
  // holds. With passwords and prompts off too, the named key alone decides, and a refusal ends ssh
  // instead of leaving it waiting for input.
  auto ssh = [&](const std::string& key) {
    return "ssh -F /dev/null -p " + std::to_string(sshPort) + " -i " + ShellQuote(keys.path + "/" + key) +
           " -o IdentitiesOnly=yes -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no"
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR '[NOVA]dave'@127.0.0.1;"
           " echo \"ssh exit=$?\"";
  };
  {
    e2e::TmuxPane board(80, 25);
    board.Command(ssh("board"));
    ASSERT_TRUE(board.WaitFor("Space to Resume")) << board.Screen() << serve->output();
    EXPECT_FALSE(Has(board.Screen(), "What is your name?")) << board.Screen();
    board.Keys("Space");
    ASSERT_TRUE(board.WaitFor("ssh exit=0")) << board.Screen();
  }
  ASSERT_TRUE(serve->WaitForOutput("\"dave\" 127.0.0.1:", 10000)) << serve->output();
  EXPECT_EQ(LogLines("\"dave\"").size(), 1u);
  EXPECT_TRUE(Has(LogLines("\"dave\"")[0], " ssh [NOVA] ")) << serve->output();
  EXPECT_TRUE(Has(RunProgram({SysxBinary(), "show", tree.path + "/DATA/LASTCALL.DAT"}).out, "\"Nova BBS\""));
  {
    e2e::TmuxPane board(80, 25);
    board.Command(ssh("other"));
    // 255 is ssh's own exit code for a connection or login that failed, as against the 0 passed on
    // from the finished call above.
    ASSERT_TRUE(board.WaitFor("ssh exit=255")) << board.Screen();
    EXPECT_TRUE(Has(board.Screen(), "Permission denied")) << board.Screen();
  }
  EXPECT_TRUE(serve->WaitForOutput("refused a board's login: a key that is not its own", 10000)) << serve->output();
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(DoorServer, ABoardWithATreeOfItsOwnHasItsCallersOnThatTreesNodesLogAndBulletin) {
  Init(3);
  TempDir own;
  ASSERT_EQ(RunProgram({SysxBinary(), "init", own.path, "--nodes", "2", "--force"}).code, 0);
  Board({"NOVA", "--secret", "pw", "--tree", own.path, "--name", "Nova BBS"});
  std::string servedLog = tree.path + "/DATA/LASTCALL.DAT", ownLog = own.path + "/DATA/LASTCALL.DAT";
  auto size = [](const std::string& path) { return fs::file_size(path); };
  // Both sizes are taken before the call, since a new tree's log need not be empty; the checks are
  // on growth.
  uintmax_t servedBefore = size(servedLog), ownBefore = size(ownLog);
  Serve();
  int fd = CallAsBoard(rloginPort, "pw", "[NOVA]ann");
  std::string got = ReadUntil(fd, "Space to Resume", 20000);
  ASSERT_TRUE(Has(got, "Space to Resume")) << got << serve->output();
  EXPECT_TRUE(Has(got, "node 2.")) << got;  // the only node for callers of its tree
  ASSERT_EQ(::write(fd, " ", 1), 1);
  ASSERT_TRUE(serve->WaitForOutput("\"ann\"", 10000)) << serve->output();
  ::close(fd);
  EXPECT_EQ(size(servedLog), servedBefore);
  // One call adds exactly 170 bytes here and none to the served tree's log, so a call written to
  // both trees, or twice to this one, fails.
  EXPECT_EQ(size(ownLog), ownBefore + 170);
  RunResult shown = RunProgram({SysxBinary(), "show", ownLog});
  EXPECT_TRUE(Has(shown.out, "\"Nova BBS\"")) << shown.out;
  EXPECT_TRUE(Has(RunProgram({SysxBinary(), "show", own.path + "/NODE2/SXDOOR.2"}).out, "\"ann\""));
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(DoorServer, AWrongPasswordAnUnknownTagAndABoardOverItsCapLeaveNothingInTheTree) {
  Init(4);
  Board({"NOVA", "--secret", "hunter22", "--max", "1"});
  Serve();
  // ann takes the board's single place and keeps it until all cases have run. The snapshot waits
  // for her prompt so that what her start writes is already in it.
  int on = CallAsBoard(rloginPort, "hunter22", "[NOVA]ann");
  ASSERT_TRUE(Has(ReadUntil(on, "Space to Resume", 20000), "Space to Resume")) << serve->output();
  std::map<std::string, std::string> before = TreeFiles(tree.path);

  // The escape ends after 01 because s is not a hexadecimal digit. Both kinds of refusal give the
  // caller the same words; the log alone tells them apart.
  const std::string refused = "\x01sysx: this server does not know that board, or its password is wrong\r\n";
  // The first case is one character short of the password, the second has the right password under
  // an unknown tag, and the third is correct but meets the cap of 1 while other nodes are still
  // free.
  struct Case {
    std::string clientUser, serverUser, answer, logged;
  } cases[] = {
      {"hunter2", "[NOVA]bob", refused, "refused [NOVA]: board NOVA gave a wrong password"},
      {"hunter22", "[STAR]bob", refused, "refused [STAR]: no board has the tag [STAR]"},
      {"hunter22", "[NOVA]bob", "\x01sysx: All nodes are busy (board NOVA has 1 caller at once, its most)",
       "[NOVA] busy, turned away: board NOVA has 1 caller at once, its most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    int fd = CallAsBoard(rloginPort, c.clientUser, c.serverUser);
    EXPECT_EQ(ReadUntil(fd, "", 5000).substr(0, c.answer.size()), c.answer);
    ::close(fd);
    EXPECT_TRUE(serve->WaitForOutput(c.logged, 5000)) << serve->output();
  }
  // Compared before ann presses Space, as the end of her call may write to the tree.
  EXPECT_EQ(TreeFiles(tree.path), before);
  ASSERT_EQ(::write(on, " ", 1), 1);
  EXPECT_TRUE(serve->WaitForOutput("\"ann\"", 10000)) << serve->output();
  ::close(on);
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(DoorServer, SysxBoardTestSaysWhetherTheServerLetsTheBoardIn) {
  Init(3);
  Board({"NOVA", "--secret", "hunter22"});
  Serve();
  std::string where = "127.0.0.1:" + std::to_string(rloginPort);
  RunResult in = RunProgram({SysxBinary(), "board", "test", tree.path, "NOVA", where, "--secret", "hunter22"});
  EXPECT_EQ(in.code, 0) << in.out;
  EXPECT_TRUE(Has(in.out, "board NOVA: let in by " + where + ": ")) << in.out;
  EXPECT_TRUE(Has(in.out, "node 2.")) << in.out;
  RunResult out = RunProgram({SysxBinary(), "board", "test", tree.path, "NOVA", where, "--secret", "hunter2"});
  EXPECT_EQ(out.code, 1) << out.out;
  // The whole output is compared: the server's refusal appears without its leading control byte,
  // and the exit code is 1 where a board let in gives 0.
  EXPECT_EQ(out.out, "board NOVA: refused by " + where +
                         ": sysx: this server does not know that board, or its password is wrong\n");
  // The test command makes a real call, which the server logs under this caller name.
  EXPECT_TRUE(serve->WaitForOutput("\"sysx board test\"", 10000)) << serve->output();
  // A board added while serve runs is served at once, one removed refused.
  Board({"STAR", "--secret", "star-pw"});
  RunProgram({SysxBinary(), "board", "remove", tree.path, "NOVA"});
  EXPECT_EQ(RunProgram({SysxBinary(), "board", "test", tree.path, "STAR", where, "--secret", "star-pw"}).code, 0);
  Board({"NOVA", "--secret", "other"});  // back, with another password
  // The password that worked at the start must now fail, which shows that the running server goes
  // by the board's new entry.
  RunResult old = RunProgram({SysxBinary(), "board", "test", tree.path, "NOVA", where, "--secret", "hunter22"});
  EXPECT_EQ(old.code, 1) << old.out;
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(DoorServer, TwentyBoardsWithFiveCallersEachAreEachHeldToTheirCap) {
  constexpr int kBoards = 20, kCallers = 5, kMax = 4;
  // 20 boards of 4 callers need 80 nodes, and the sysop's makes 81. The nodes suffice for every
  // board's cap, so a refusal comes from the cap and not from a lack of nodes.
  Init(kBoards * kMax + 1);  // node 1 is the sysop's
  for (int b = 0; b < kBoards; ++b)
    Board({"B" + std::to_string(b), "--secret", "pw" + std::to_string(b), "--max", std::to_string(kMax)});
  // A light door: eighty callers at once, each a process and a door.
  Serve({"--max-callers", "200"}, std::string(VISTORG_SOURCE_DIR) + "/tests/sysx/line_door.sh");
  std::vector<int> fds;
  for (int i = 0; i < kBoards * kCallers; ++i) {
    // Callers go round the boards in turn: board 3 gets callers 3, 23, 43, 63 and 83.
    int b = i % kBoards;
    // Half the boards send the password first, half second.
    std::string tagged = "[B" + std::to_string(b) + "]caller" + std::to_string(i), pw = "pw" + std::to_string(b);
    fds.push_back(b % 2 ? CallAsBoard(rloginPort, pw, tagged) : CallAsBoard(rloginPort, tagged, pw));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<int> in(kBoards), refused(kBoards);
  std::vector<std::string> got(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    // An accepted call starts with a zero byte and a refused one with a byte of 1; anything else
    // is counted in neither and fails the totals below. All sockets stay open meanwhile, since a
    // caller who left would free a place for the board's fifth.
    got[i] = ReadUntil(fds[i], std::string(1, '\0'), 60000);
    if (got[i].substr(0, 1) == std::string(1, '\0')) ++in[i % kBoards];
    else if (got[i].substr(0, 1) == "\x01") ++refused[i % kBoards];
  }
  for (int b = 0; b < kBoards; ++b) {
    EXPECT_EQ(in[b], kMax) << "board B" << b;
    EXPECT_EQ(refused[b], kCallers - kMax) << "board B" << b;
  }
  // Each caller on a node gets the door and ends it.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (got[i].substr(0, 1) != std::string(1, '\0')) continue;
    // The first read may already have taken in the prompt along with the zero byte; waiting for it
    // again would then run to the time limit.
    if (!Has(got[i], "Space to Resume")) got[i] += ReadUntil(fds[i], "Space to Resume", 60000);
    if (Has(got[i], "Space to Resume")) {
      EXPECT_EQ(::write(fds[i], " ", 1), 1) << "caller " << i;
    }
  }
  // The sockets are closed after all 80 doors have logged a normal exit, so each ends by its
  // caller's Space and not by a hang-up.
  ASSERT_TRUE(WaitUntil([&] { return LogLines(", door exit 0").size() == size_t(kBoards * kMax); }, 120000))
      << serve->output();
  for (int fd : fds) ::close(fd);
  // Every line of a call names its board, and the right one.
  const std::regex name("caller([0-9]+)");
  for (const std::string& line : LogLines("rlogin")) {
    std::smatch m;
    if (!std::regex_search(line, m, name)) {
      EXPECT_TRUE(Has(line, " [B")) << line;
      continue;
    }
    // caller47 must be on board 47 % 20 = 7. The closing bracket matters, as "[B1" would also
    // match B17.
    EXPECT_TRUE(Has(line, "[B" + std::to_string(std::stoi(m[1]) % kBoards) + "]")) << line;
  }
  EXPECT_EQ(LogLines("busy, turned away").size(), size_t(kBoards * (kCallers - kMax)));
  EXPECT_EQ(serve->Stop(), 0);
}

}  // namespace
}  // namespace sysx_test
