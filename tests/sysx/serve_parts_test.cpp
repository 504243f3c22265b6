// sysx serve's parts in-process, without a real door: the caps, the node
// table, the caller's dialog over a socket pair, and the door runner with
// small shell doors.
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <regex>
#include <future>
#include <sstream>
#include <thread>

#include "records/bbs_records.h"
#include "tests/sysx/serve_harness.h"
#include "bbs/serve/door_runner.h"
#include "bbs/serve/serve_caps.h"
#include "bbs/serve/serve_dialog.h"
#include "bbs/serve/serve_log.h"
#include "bbs/serve/serve_nodes.h"
#include "bbs/serve/serve_options.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/ways_in/transport.h"

namespace {

using sysx_test::NowMs;
using sysx_test::TempDir;

// ---- caps

TEST(ServeCaps, RefusesBeyondTheTotalAndThePerAddressCap) {
  // One row per question to the caps: the limits, the hosts already in, the host now asking, and
  // the exact refusal, where "" means let in. The rows also pin the wording, so a cap of 1 says "1
  // caller" and a cap of 2 says "2 callers", and which of the two limits is named.
  struct Case {
    int total, perAddress;
    std::vector<std::string> on;  // hosts of the callers already in
    std::string host;
    std::string refusal;
  } cases[] = {
      {32, 4, {}, "127.0.0.1", ""},
      {2, 4, {"10.0.0.1", "10.0.0.2"}, "10.0.0.3", "2 callers at once in total"},
      {1, 4, {"10.0.0.1"}, "10.0.0.2", "1 caller at once in total"},
      {32, 1, {"10.0.0.1"}, "10.0.0.1", "1 caller at once from 10.0.0.1"},
      {32, 2, {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, "10.0.0.1", "2 callers at once from 10.0.0.1"},
      {32, 2, {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, "10.0.0.2", ""},
  };
  for (const Case& c : cases) {
    sysx::CallerCaps caps(c.total, c.perAddress);
    // A caller is entered under a process id, so counting up from 100 keeps two callers from one
    // host apart.
    pid_t pid = 100;
    for (const std::string& h : c.on) caps.Add(pid++, h);
    EXPECT_EQ(caps.Refusal(c.host), c.refusal) << c.host << " with " << c.on.size() << " in";
  }
  // A caller who leaves frees the place.
  sysx::CallerCaps caps(1, 1);
  caps.Add(7, "10.0.0.1");
  EXPECT_NE(caps.Refusal("10.0.0.1"), "");
  // Removal goes by the process id alone; the caps must remember the host it came from to free
  // both the total and the address count.
  caps.Remove(7);
  EXPECT_EQ(caps.Refusal("10.0.0.1"), "");

  // The per-address cap counts hosts, so the port, which differs from call to call, has to go. In
  // "[::1]:40312" the cut must fall at the last colon, after the bracket.
  EXPECT_EQ(sysx::PeerHost("127.0.0.1:40312"), "127.0.0.1");
  EXPECT_EQ(sysx::PeerHost("[::1]:40312"), "[::1]");
}

// ---- the node table

TEST(ServeNodes, AFreeNodeIsTheFirstNoCallerIsOn) {
  // Node number 0 has two uses here: Add takes it for a process that holds no node, and FreeNode
  // returns it when none is left.
  sysx::NodeTable table({2, 3, 4});
  EXPECT_EQ(table.FreeNode(), 2);
  table.Add(100, 2);
  table.Add(101, 0);  // telling a caller the board is busy: no node
  EXPECT_EQ(table.FreeNode(), 3);
  table.Add(102, 3);
  table.Add(103, 4);
  EXPECT_EQ(table.FreeNode(), 0);
  // Process 101 was added with node 0, so it is missing from this list although the table still
  // holds it.
  EXPECT_EQ(table.OnNodes(), (std::vector<pid_t>{100, 102, 103}));
  table.Remove(100);
  // Node 2 is offered again as soon as its process is removed; the choice follows the order the
  // table was given, not the order of calls.
  EXPECT_EQ(table.FreeNode(), 2);
  table.Remove(102);
  table.Remove(103);
  EXPECT_FALSE(table.Empty());  // the one turning a caller away is still waited for
  table.Remove(101);
  EXPECT_TRUE(table.Empty());
}

// Makes a tree with init in this process and hands back its path. It uses EXPECT because gtest's
// ASSERT macros return without a value and so cannot stand in a function that returns one. There
// is no --force, so the directory must not hold a tree yet.
std::string MakeTree(const TempDir& t, int nodes) {
  std::ostringstream out, err;
  EXPECT_EQ(sysx::RunSysx({"init", t.path, "--nodes", std::to_string(nodes)}, out, err), sysx::kExitOk) << err.str();
  return t.path;
}

// Changes one field through the set command. A failed ASSERT leaves this helper and not the test
// that called it. A value the door would refuse, such as comPort=9, still succeeds here, and that
// lets the tests put a node out of order.
void SetField(const std::string& file, const std::string& assignment) {
  std::ostringstream out, err;
  ASSERT_EQ(sysx::RunSysx({"set", file, assignment}, out, err), sysx::kExitOk) << err.str();
}

TEST(ServeNodes, ANodeOutOfOrderIsNotServedAndSaysWhy) {
  TempDir t;
  std::string dir = MakeTree(t, 4);
  sysx::NodeSetup n2 = sysx::LoadNode(dir, 2);
  EXPECT_EQ(n2.comPort, 2);
  EXPECT_EQ(n2.dropFile, dir + "/NODE2/SXDOOR.2");

  SetField(dir + "/CONFIG.3", "comPort=0");
  std::ostringstream err;
  EXPECT_EQ(sysx::ServedNodes(dir, {2, 3, 4}, err), (std::vector<int>{2, 4}));
  EXPECT_NE(err.str().find("node 3 is not served: " + dir + "/CONFIG.3: comPort is 0"), std::string::npos)
      << err.str();

  ASSERT_EQ(::truncate((dir + "/CONFIG.4").c_str(), 10), 0);
  std::ostringstream err2;
  EXPECT_THROW(sysx::ServedNodes(dir, {3, 4}, err2), sysx::Failure);
  EXPECT_NE(err2.str().find("CONFIG.4 is 10 bytes, shorter than a configuration"), std::string::npos) << err2.str();
}

// A tree serve cannot write is refused at start, with the path and why:
// something else where a directory must be, and, for a user who is not
// root (the tree's owner is), directories and a log it may not write.
TEST(ServeNodes, ATreeServeCannotWriteIsRefusedAtStartWithThePathAndWhy) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> breakIt;
    bool unprivileged;
    std::string message;  // after the tree's path
  };
  const Case cases[] = {
      {"a file for DATA",
       [](const std::string& d) {
         std::filesystem::remove_all(d + "/DATA");
         std::ofstream(d + "/DATA");
       },
       false, "/DATA: Not a directory"},
      {"a file for CONSOLE",
       [](const std::string& d) {
         std::filesystem::remove_all(d + "/CONSOLE");
         std::ofstream(d + "/CONSOLE");
       },
       false,
       "/CONSOLE is not a directory of this user's alone"},
      {"a bad SYSX.CFG", [](const std::string& d) { std::ofstream(d + "/SYSX.CFG") << "max-calls = lots\n"; }, false,
       "/SYSX.CFG line 1: max-calls \"lots\""},
      {"DATA read-only", [](const std::string& d) { ::chmod((d + "/DATA").c_str(), 0555); }, true,
       "cannot write in DIR/DATA: Permission denied"},
      {"the log read-only", [](const std::string& d) { ::chmod((d + "/DATA/LASTCALL.DAT").c_str(), 0444); }, true,
       "cannot write DIR/DATA/LASTCALL.DAT: Permission denied"},
      {"a node's directory read-only", [](const std::string& d) { ::chmod((d + "/NODE3").c_str(), 0555); }, true,
       "cannot write in DIR/NODE3: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::string dir = MakeTree(t, 3);
    EXPECT_NO_THROW(sysx::CheckServedTree(dir, {2, 3}));
    std::string message = c.message;
    if (size_t at = message.find("DIR"); at != std::string::npos) message.replace(at, 3, dir);
    else message = dir + message;
    if (!c.unprivileged) {
      c.breakIt(dir);
      try {
        sysx::CheckServedTree(dir, {2, 3});
        ADD_FAILURE() << "not refused";
      } catch (const sysx::Failure& f) {
        EXPECT_NE(std::string(f.what()).find(message), std::string::npos) << f.what();
      }
      continue;
    }
    // Everything open to the other user but what the case takes away.
    ::chmod(t.path.c_str(), 0755);
    for (const char* sub : {"DATA", "NODE2", "NODE3", "LOCKS"}) ::chmod((dir + "/" + sub).c_str(), 0777);
    ::chmod((dir + "/DATA/LASTCALL.DAT").c_str(), 0666);
    ::mkdir((dir + "/CONSOLE").c_str(), 0700);  // made by the good check above
    ASSERT_EQ(::chown((dir + "/CONSOLE").c_str(), 65534, 65534), 0);
    c.breakIt(dir);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
      std::string what = "not refused";
      try {
        sysx::CheckServedTree(dir, {2, 3});
      } catch (const sysx::Failure& f) {
        what = f.what();
      }
      [[maybe_unused]] ssize_t n = ::write(pipeFds[1], what.data(), what.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(got.find(message), std::string::npos) << got;
  }
}

// ---- the door runner and the dialog: small shell doors

std::string WriteDoor(const TempDir& t, const std::string& name, const std::string& body) {
  // Writes an executable shell script. The stream is a temporary that ends with its statement, so
  // the text is flushed and the file closed before the mode is set and before a test runs it.
  std::string path = t.path + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The far end of a caller's line: what came so far, and waits for a text.
class Line {
 public:
  // Takes over the descriptor: Close or the destructor closes it, so the test must not close it as
  // well.
  explicit Line(int fd) : fd_(fd) {}
  ~Line() { Close(); }
  // Searches everything received since the start, so a text that came earlier matches at once. To
  // wait for a second prompt, a test must name text that the first one did not have, such as the
  // echo before it.
  bool WaitFor(const std::string& text, int ms) {
    long long end = NowMs() + ms;
    while (got_.find(text) == std::string::npos) {
      long long left = end - NowMs();
      // ReadSome is false on a time-out, on an error and when the other side has closed, so the
      // wait ends early if the text can no longer come.
      if (left <= 0 || !ReadSome(int(left))) return false;
    }
    return true;
  }
  // Everything until the other side closes (or ms).
  void ReadToEnd(int ms) {
    long long end = NowMs() + ms;
    while (NowMs() < end && ReadSome(int(end - NowMs()))) {
    }
  }
  // MSG_NOSIGNAL turns a write to a closed line into a failed assertion; without it SIGPIPE would
  // end the whole test program.
  void Send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the line closed, so the destructor after an explicit Close does nothing; otherwise it
    // could close a descriptor number that has been given out again.
    fd_ = -1;
  }
  const std::string& got() const { return got_; }

 private:
  // One poll and one read of up to 512 bytes, added to got_. True means that something new came,
  // so callers loop on it with the time they have left.
  bool ReadSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, size_t(n));
    return true;
  }
  int fd_;
  std::string got_;
};

// A connected pair standing for the caller's line. It closes neither end itself: the caller's end
// goes to a Line, and the board's end is the business of the test. Both are close-on-exec, so a
// door does not inherit them by accident.
struct SocketPair {
  int board = -1, caller = -1;
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    board = sv[0];
    caller = sv[1];
  }
};

// Every StopSignal in these tests points at this flag. A test that sets it must put it back to 0,
// as later tests share it. A Board's child process has its own copy from the fork, so setting it
// here after Start does not reach that dialog.
volatile std::sig_atomic_t gTestStop = 0;

// Settings for running a door in t. The DOORS directory is made here because the door is started
// in it, as the cwd check below shows.
sysx::DoorSettings DoorIn(const TempDir& t, const std::string& door) {
  ::mkdir((t.path + "/DOORS").c_str(), 0755);
  sysx::DoorSettings s;
  s.dir = t.path;
  s.door = door;
  s.system = t.path + "/";
  return s;
}

// serve's options from the tree's settings: the command line wins, a path
// is the tree's, the board's texts come in code page 437, and a value serve
// refuses names the file's line.
TEST(ServeOptions, TheTreesSettingsGiveWhatTheCommandLineDoesNot) {
  TempDir t;
  std::string dir = MakeTree(t, 3);
  std::string door = WriteDoor(t, "door.sh", "exit 0\n");
  std::ofstream(dir + "/WELCOME.ANS") << "\x1b[1mHi\x1b[0m\r\n\x1a" << "SAUCE00 credits";
  std::ofstream(dir + "/SYSX.CFG") << "# my board\n"
                                   << "board-name = Caf\xc3\xa9 #1\n"
                                   << "sysop-name = Ada\n"
                                   << "welcome-file = WELCOME.ANS\n"
                                   << "listen = 127.0.0.1:0   # telnet here\n"
                                   << "baud = 2400\n"
                                   << "time = 600\n"
                                   << "door = door.sh\n";
  std::ostringstream err;
  sysx::ServeOptions o = sysx::ParseServeOptions({dir, "--baud", "9600"}, err);
  EXPECT_EQ(o.Address(sysx::kTelnetWay), "127.0.0.1:0");
  EXPECT_EQ(o.settings.baud, 9600);
  EXPECT_EQ(o.settings.seconds, 600);
  EXPECT_EQ(o.settings.door, door);
  EXPECT_EQ(o.settings.boardName, "Caf\x82 #1");
  EXPECT_EQ(o.webOptions.boardName, "Caf\xc3\xa9 #1");
  EXPECT_EQ(o.settings.sysopName, "Ada");
  EXPECT_EQ(o.settings.welcome, "\x1b[1mHi\x1b[0m\r\n");
  EXPECT_EQ(o.given.at("baud").from, "command line");
  EXPECT_EQ(o.given.at("time").from, dir + "/SYSX.CFG line 7");
  EXPECT_EQ(o.given.count("charset"), 0u);

  struct Case {
    const char* line;
    std::string message;
  } cases[] = {
      {"baud = 99\n", dir + "/SYSX.CFG line 9: baud 99: the door's serial driver sets 110 to 115200"},
      {"charset = ebcdic\n", dir + "/SYSX.CFG line 9: charset"},
      {"welcome-file = NONE.ANS\n", dir + "/SYSX.CFG line 9: welcome-file: "},
      {"listen = 127.0.0.1:1\n", dir + "/SYSX.CFG line 9: listen is given twice (also " + dir + "/SYSX.CFG line 5)"},
      {"ssh-legacy = yes\n", dir + "/SYSX.CFG line 9: ssh-legacy goes with --ssh HOST:PORT"},
      {"ssh = 127.0.0.1:0\nssh-legacy = maybe\n", dir + "/SYSX.CFG line 10: ssh-legacy maybe: give yes or no"},
  };
  for (const Case& c : cases) {
    std::string base = "listen = 127.0.0.1:0\n";
    std::ofstream(dir + "/SYSX.CFG") << "#\n#\n#\n#\n" << base << "door = door.sh\n#\n#\n" << c.line;
    try {
      sysx::ParseServeOptions({dir}, err);
      ADD_FAILURE() << c.line << " was taken";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.line << ": " << e.what();
    }
  }
  std::ofstream(dir + "/SYSX.CFG") << "ssh = 127.0.0.1:0\nssh-legacy = yes\ndoor = door.sh\n";
  EXPECT_TRUE(sysx::ParseServeOptions({dir}, err).sshLegacy);
}

// The door writes what it sees to descriptor 3, its end of the caller's line, so the caller's text
// is the evidence for its environment. Its standard error is checked separately, through the log
// on standard output.
TEST(ServeDoorRunner, TheDoorGetsItsLineEnvironmentAndExitCodeAndItsErrorsGoToTheLog) {
  TempDir t;
  sysx::DoorSettings s = DoorIn(t, WriteDoor(t, "door.sh",
                                             "printf 'node=%s com=[%s] other=[%s] system=%s cwd=%s\\r\\n' \"$1\" "
                                             "\"$VISTORG_COM5\" \"$VISTORG_COM1$VISTORG_CONSOLE\" \"$SYSTEM\" "
                                             "\"$(pwd)\" >&3\n"
                                             "echo first line >&2\n"
                                             "printf 'second\\001' >&2\n"
                                             "exit 7\n"));
  // Node 4 on port 5: the two numbers differ so that the test can tell that the variable is named
  // after the port (VISTORG_COM5) and the first argument is the node.
  sysx::NodeSetup n{4, 5, ""};
  SocketPair line;
  Line caller(line.caller);
  ::setenv("VISTORG_COM1", "fd:9,telnet", 1);
  ::setenv("VISTORG_CONSOLE", "/elsewhere", 1);
  std::string problem;
  testing::internal::CaptureStdout();
  // The result is a wait status, to be read with WIFEXITED and WEXITSTATUS, not an exit code. The
  // string ",utf8" is joined to the descriptor, so the door finds "fd:3,utf8".
  int status = sysx::RunDoor(n, s, line.board, ",utf8", sysx::StopSignal{&gTestStop, -1}, problem);
  std::string log = testing::internal::GetCapturedStdout();
  ::unsetenv("VISTORG_COM1");
  ::unsetenv("VISTORG_CONSOLE");
  ::close(line.board);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(sysx::StatusText(status), "exit 7");
  EXPECT_EQ(problem, "");
  caller.ReadToEnd(2000);
  // The empty other=[] shows that VISTORG_COM1 and VISTORG_CONSOLE, set in this process just
  // before, were kept from the door.
  EXPECT_EQ(caller.got(), "node=4 com=[fd:3,utf8] other=[] system=" + t.path + "/ cwd=" + t.path + "/DOORS\r\n");
  EXPECT_NE(log.find(" node 4 door: first line\n"), std::string::npos) << log;
  // The last line had no line end and is still logged when the door ends, with its control byte
  // written out as \x01.
  EXPECT_NE(log.find(" node 4 door: second\\x01\n"), std::string::npos) << log;
}

// The door's event lines are asked for and become lines of their own under
// the call; its end events wait for the call's last line; anything else it
// writes is its own line.
TEST(ServeDoorRunner, TheDoorsEventLinesBecomeLogLinesAndItsEndsAreKept) {
  TempDir t;
  sysx::DoorSettings s = DoorIn(t, WriteDoor(t, "door.sh",
                                             "echo \"events=$VISTORG_EVENTS\" >&2\n"
                                             "echo 'vistorg: event: attach keyboard 42' >&2\n"
                                             "echo 'vistorg: event: chat begin' >&2\n"
                                             "echo 'vistorg: event: chat end' >&2\n"
                                             "echo 'vistorg: event: detach keyboard 42' >&2\n"
                                             "echo 'vistorg: event: something new' >&2\n"
                                             "echo 'vistorg: event: end idle' >&2\n"
                                             "echo 'vistorg: event: end error Runtime error 5 (file access denied) at "
                                             "C:\\NODE2\\SXDOOR.2' >&2\n"));
  SocketPair line;
  sysx::DoorReport report;
  report.caller = "node 2 telnet 10.1.2.3:4567";
  std::string problem;
  testing::internal::CaptureStdout();
  int status = sysx::RunDoor({2, 2, ""}, s, line.board, "", sysx::StopSignal{&gTestStop, -1}, problem, {}, &report);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sysx::StatusText(status), "exit 0");
  for (const char* want : {" node 2 door: events=1\n",
                           " node 2 telnet 10.1.2.3:4567: sysop attached with the keyboard, process 42\n",
                           " node 2 telnet 10.1.2.3:4567: sysop breaks in to chat\n",
                           " node 2 telnet 10.1.2.3:4567: chat ended\n",
                           " node 2 telnet 10.1.2.3:4567: sysop detached (keyboard, process 42)\n",
                           " node 2 door: vistorg: event: something new\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  EXPECT_EQ(log.find("end idle"), std::string::npos) << log;
  EXPECT_EQ(report.ends, (std::vector<std::string>{"idle", "error Runtime error 5 (file access denied) at C:\\NODE2\\SXDOOR.2"}));
  EXPECT_EQ(sysx::EndReasonText(report),
            "idle time-out, then Runtime error 5 (file access denied) at C:\\NODE2\\SXDOOR.2");
  report.ends = {"signal SIGTERM"};
  EXPECT_EQ(sysx::EndReasonText(report), "signal SIGTERM");
  report.stopSent = true;
  EXPECT_EQ(sysx::EndReasonText(report), "the board closing (SIGTERM)");
}

TEST(ServeLog, TextFromOutsideKeepsDosPathsReadableAndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"at ..\\DATA\\LASTCALL.DAT", "at ..\\DATA\\LASTCALL.DAT"},  // one backslash each, as DOS writes it
      {"C:\\x41", "C:\\\\x41"},                                    // would read as an escape: doubled
      {"bell\a tab\t esc\x1b del\x7f", "bell\\x07 tab\\x09 esc\\x1B del\\x7F"},
      {"\xE2\x96\xA0 Zo\xC3\xAB", "\xE2\x96\xA0 Zo\xC3\xAB"},     // well-formed UTF-8 stays
      {"\xFE cp437 \xC3 \xED\xA0\x80", "\\xFE cp437 \\xC3 \\xED\\xA0\\x80"},  // no UTF-8, or a surrogate
      {"say \"hi\"", "say \"hi\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sysx::LogText(in), out) << in;
}

// serve's log in a process of its own (the writer thread is that
// process's), written to out; body runs there, with the log started.
void InLogProcess(int out, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    sysx::StartServeLog(out);
    body();
    sysx::StopServeLog(20000);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a peer sends (an SSH subsystem name, a web path, Origin or
// subprotocol, a forwarded address, a terminal type) reaches the log as
// one line of text: no byte of it can move the sysop's cursor, command the
// terminal or start a forged line.
TEST(ServeLog, EveryLineIsTheSysopsWhateverBytesAPeerSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[2J\x1b]0;pwned\a", "\\x1B[2J\\x1B]0;pwned\\x07"},
      {"a\rb", "a\\x0Db"},
      {"went\n2027-01-01 00:00:00 FORGED; went", "went\\x0A2027-01-01 00:00:00 FORGED; went"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\xc3\x28 \xe2\x82", "\\xC3( \\xE2\\x82"},         // invalid UTF-8
      {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},                  // CSI as a C1 control
      {"Zo\xc3\xab \\x41", "Zo\xc3\xab \\x41"},           // UTF-8 and what reads as an escape stay
  };
  TempDir t;
  std::string path = t.path + "/log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  InLogProcess(fd, [&] {
    for (const auto& c : cases) sysx::ServeLog("127.0.0.1:5 (ssh): refused the subsystem " + c.first);
  });
  ::close(fd);
  std::vector<std::string> lines = LinesOf(ReadWhole(path));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "127.0.0.1:5 (ssh): refused the subsystem " + cases[i].second) << i;
}

// A burst of callers logging at once into a plain file (each a thread
// here: a process forked beside the log's writer thread would find its
// locks as the fork left them): the pipe fills, and every line still
// arrives, whole; none is dropped from a log that can be written.
TEST(ServeLog, ABurstFromManyCallersReachesAFileWholeAndComplete) {
  TempDir t;
  std::string path = t.path + "/log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int kProcesses = 40, kLines = 300;
  const std::string filler(200, 'k');
  InLogProcess(fd, [&] {
    std::vector<std::thread> writers;
    for (int p = 0; p < kProcesses; ++p)
      writers.emplace_back([p, &filler] {
        for (int l = 0; l < kLines; ++l)
          sysx::ServeLog("p" + std::to_string(p) + " l" + std::to_string(l) + " key exchange " + filler + " failed");
      });
    for (std::thread& w : writers) w.join();
  });
  ::close(fd);
  std::vector<std::string> lines = LinesOf(ReadWhole(path));
  EXPECT_EQ(lines.size(), size_t(kProcesses * kLines));
  size_t whole = 0;
  for (const std::string& l : lines)
    if (l.rfind('p', 0) == 0 && l.find(" key exchange " + filler + " failed") != std::string::npos) ++whole;
  EXPECT_EQ(whole, lines.size()) << "a line split, or a note of dropped lines";
}

// A log nobody reads (a stopped terminal): lines are dropped once its
// writer has been stuck a while, nobody waits longer, and the note says how
// many went, between whole lines.
TEST(ServeLog, ALogThatCannotBeWrittenDropsLinesAndSaysHowMany) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int done[2];
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  constexpr int kLines = 3000;
  std::string got;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    sysx::StartServeLog(p[1]);
    for (int l = 0; l < kLines; ++l) sysx::ServeLog("line " + std::to_string(l) + " " + std::string(100, 'x'));
    [[maybe_unused]] ssize_t w = ::write(done[1], "!", 1);
    sysx::StopServeLog(20000);
    ::_exit(0);
  }
  ::close(p[1]);
  ::close(done[1]);
  char c;
  ASSERT_EQ(::read(done[0], &c, 1), 1) << "every ServeLog returned, though nothing was read";
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::waitpid(pid, nullptr, 0);
  ::close(p[0]);
  ::close(done[0]);
  size_t lines = 0, dropped = 0;
  for (const std::string& l : LinesOf(got)) {
    if (l.rfind("line ", 0) == 0) {
      EXPECT_EQ(l.size(), l.find(' ', 5) + 101) << l;
      ++lines;
    } else {
      size_t at = l.find(" (");
      ASSERT_NE(at, std::string::npos) << l;
      EXPECT_NE(l.find(" log lines dropped: the log took nothing for 1 s or more)"), std::string::npos) << l;
      dropped += std::stoul(l.substr(at + 2));
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(lines + dropped, size_t(kLines));
}

// Every line serve writes on standard error is stamped as its log's are:
// a usage error that stops it, and what its libraries say.
TEST(ServeLog, EveryLineOnStandardErrorIsStamped) {
  const std::regex stamped("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} sysx: .*\n$");
  std::ostringstream out, err;
  EXPECT_NE(sysx::RunSysx({"serve", "/no/such/tree", "--listen", "127.0.0.1:0", "--nodes", "x"}, out, err),
            sysx::kExitOk);
  EXPECT_TRUE(std::regex_match(err.str(), stamped)) << err.str();

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], STDERR_FILENO);
    sysx::StampedError("sysx: web: Ran out of header data space\x1b[2J");
    ::_exit(0);
  }
  ::close(p[1]);
  ::waitpid(pid, nullptr, 0);
  char buf[512];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  std::string line(buf, size_t(std::max<ssize_t>(n, 0)));
  EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_NE(line.find("Ran out of header data space\\x1B[2J\n"), std::string::npos) << line;
}

// The door answers SIGTERM with a text and exit code 5, so both the signal and the time it was
// given to finish can be seen from outside. Its short sleeps matter, since a shell runs a trap
// after the current command has ended.
TEST(ServeDoorRunner, TheBoardClosingSendsTheDoorSigterm) {
  TempDir t;
  sysx::DoorSettings s = DoorIn(t, WriteDoor(t, "door.sh",
                                             "trap 'echo ending >&3; exit 5' TERM\n"
                                             "echo ready >&3\n"
                                             "while :; do sleep 0.05; done\n"));
  SocketPair line;
  Line caller(line.caller);
  gTestStop = 0;
  std::string problem;
  // RunDoor returns when the door has ended, so it runs in a thread of its own while this one
  // plays the caller and sets the flag.
  auto run = std::async(std::launch::async, [&] {
    return sysx::RunDoor({2, 2, ""}, s, line.board, ",telnet", sysx::StopSignal{&gTestStop, -1}, problem);
  });
  // "ready" comes after the trap is set. Stopping earlier could end the shell by the signal
  // itself, and the status would not be exit 5.
  EXPECT_TRUE(caller.WaitFor("ready", 5000));
  gTestStop = 1;
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  int status = run.get();
  gTestStop = 0;
  EXPECT_EQ(sysx::StatusText(status), "exit 5");
  EXPECT_TRUE(caller.WaitFor("ending", 2000)) << caller.got();
}

// The failure to start shows up as if the door itself had complained: the message carries the
// "node 3 door:" mark of door errors, and 127 is the code shells use for a command not found.
TEST(ServeDoorRunner, ADoorThatCannotRunIsLoggedAndEndsAt127) {
  TempDir t;
  sysx::DoorSettings s = DoorIn(t, t.path + "/no-such-door");
  SocketPair line;
  std::string problem;
  testing::internal::CaptureStdout();
  int status = sysx::RunDoor({3, 3, ""}, s, line.board, "", sysx::StopSignal{&gTestStop, -1}, problem);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sysx::StatusText(status), "exit 127");
  EXPECT_NE(log.find("node 3 door: sysx: node 3: cannot run " + t.path + "/no-such-door: No such file"),
            std::string::npos)
      << log;
  // A status of -1 stands for a door that was never started, and must not be decoded as a wait
  // status.
  EXPECT_EQ(sysx::StatusText(-1), "not run");
}

// ---- the dialog: a scripted caller on a plain stream

struct Board {
  TempDir t;
  sysx::ServeSettings s;
  SocketPair line;
  Line caller{line.caller};
  explicit Board(const std::string& doorBody) {
    MakeTree(t, 3);
    s.dir = t.path;
    s.door = WriteDoor(t, "door.sh", doorBody);
    s.system = t.path + "/";
    s.loginSeconds = 60;
    s.charset = sysx::CharsetChoice::Auto;
  }
  // Runs the dialog on node 2 in a process of its own, as serve does; its
  // exit code and the log it wrote come with Finish.
  void Start(sysx::CallerHints hints, long long deadlineMs = 0) {
    // A way the case does not name is none: the log line reads as a telnet
    // caller's.
    hints.peer = "10.1.2.3:4567";
    if (deadlineMs == 0) deadlineMs = sysx::MonotonicNowMs() + 60000;
    logPath = t.path + "/serve.log";
    std::cout.flush();
    pid = ::fork();
    if (pid == 0) {
      ::close(line.caller);  // the caller hangs up when the test closes its end
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, STDOUT_FILENO);
      sysx::SocketStream stream(pc::host::UniqueFd(line.board), telnet, hints);
      ::_exit(sysx::ServeCaller(stream, 2, s, deadlineMs, sysx::StopSignal{&gTestStop, -1}));
    }
    ::close(line.board);
  }
  // Reads what the caller gets to the end; the dialog's exit code and log.
  std::pair<int, std::string> Finish() {
    caller.ReadToEnd(10000);
    caller.Close();
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream f(logPath);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>())};
  }
  ~Board() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  std::string logPath;
  bool telnet = false;  // the caller's stream carries telnet
};

// Prints the line setting of port 2, which belongs to node 2, so a test can read which characters
// the door was told to use: "fd:3" or "fd:3,utf8".
const char kEchoDoor[] = "printf 'DOOR line=[%s]\\r\\n' \"$VISTORG_COM2\" >&3\n";

// The way a caller came names the call in the drop file and the log as a
// sysop reads it, telnet's texts as they always were; the drop file's bytes
// beyond its record (a BBS that keeps more there) stay as they were.
TEST(ServeDialog, TheWayInNamesTheCallAndTheDropFileKeepsItsTail) {
  const std::pair<const char*, const char*> cases[] = {
      {"telnet", "Telnet"}, {"web", "Web"}, {"ssh", "SSH"}, {"rlogin", "rlogin"}};
  const std::string tail(500, '\x5a');
  for (const auto& [way, word] : cases) {
    SCOPED_TRACE(way);
    Board b(kEchoDoor);
    std::string drop = b.t.path + "/NODE2/SXDOOR.2";
    std::ofstream(drop, std::ios::binary | std::ios::app) << tail;
    sysx::CallerHints hints;
    hints.way = way;
    hints.nameHint = "Way Walter";
    b.Start(hints);
    auto [code, log] = b.Finish();
    EXPECT_EQ(code, 0) << log;

    std::ifstream f(drop, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), door::kDropFileSize + tail.size());
    EXPECT_EQ(bytes.substr(door::kDropFileSize), tail);
    door::DropFileRecord rec;
    std::copy_n(bytes.begin(), door::kDropFileSize, rec.raw.begin());
    door::DecodeDropFile(rec);
    EXPECT_EQ(rec.callerName, "Way Walter");
    EXPECT_EQ(rec.callerInfo, std::string(word) + " from 10.1.2.3:4567");

    std::ifstream calls(b.t.path + "/DATA/LASTCALL.DAT", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
    ASSERT_GE(all.size(), door::kCallRecordSize);
    door::LastCallRecord last;
    std::copy_n(all.end() - long(door::kCallRecordSize), door::kCallRecordSize, last.raw.begin());
    door::DecodeCallRecord(last);
    EXPECT_EQ(last.userName, "Way Walter");
    EXPECT_EQ(last.groupLocation, word);
  }
}

TEST(ServeDialog, TheNamePromptKeepsAtSignsOutAndTheDoorGetsAPlainLine) {
  Board b(kEchoDoor);
  b.Start({});
  ASSERT_TRUE(b.caller.WaitFor("What is your name? ", 5000)) << b.caller.got();
  EXPECT_EQ(b.caller.got().find('\xff'), std::string::npos);  // no telnet negotiation on a plain stream
  b.caller.Send("  \r");
  ASSERT_TRUE(b.caller.WaitFor("What is your name?   \r\nWhat is your name? ", 5000)) << b.caller.got();
  b.caller.Send("Jo@e Q\r");
  auto [code, log] = b.Finish();
  EXPECT_EQ(code, 0);
  const std::string& got = b.caller.got();
  EXPECT_NE(got.find("What is your name? Joe Q\r\n\a"), std::string::npos) << got;  // the '@' refused with a bell
  EXPECT_NE(got.find("Welcome, Joe Q! Starting the door..."), std::string::npos) << got;
  EXPECT_NE(got.find("DOOR line=[fd:3]\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Thanks for calling!"), std::string::npos) << got;
  EXPECT_NE(log.find("Joe Q takes node 2 (terminal not given, plain text, cp437)"), std::string::npos) << log;
  EXPECT_NE(log.find("node 2 \"Joe Q\" 10.1.2.3:4567 cp437 0m0"), std::string::npos) << log;
  EXPECT_NE(log.find(" door exit 0\n"), std::string::npos) << log;
  std::vector<uint8_t> drop = sysx::ReadWholeFile(b.t.path + "/NODE2/SXDOOR.2");
  EXPECT_EQ(std::string(drop.begin() + 1, drop.begin() + 1 + drop[0]), "Joe Q");
}

// A telnet client ends the name with CR LF, and the LF may come in a
// segment of its own after serve's welcome: serve waits for it and takes
// it, so the door's first key is the caller's next one.
TEST(ServeDialog, TheLineFeedAfterATelnetCallersNameNeverReachesTheDoor) {
  Board b("printf 'READY\\r\\n' >&3; k=$(dd bs=1 count=1 <&3 2>/dev/null | od -An -tx1); printf 'KEY=%s\\r\\n' $k >&3\n");
  b.telnet = true;
  b.Start({});
  // Everything serve asks for is refused: it has no answer to wait for.
  const size_t kAsked = 7;
  ASSERT_TRUE(b.caller.WaitFor(std::string("\xff\xfd\x27"), 5000)) << b.caller.got();
  std::string refusals;
  for (size_t i = 0; i < kAsked; ++i) {
    ASSERT_EQ(b.caller.got()[3 * i], '\xff') << b.caller.got();
    unsigned char verb = static_cast<unsigned char>(b.caller.got()[3 * i + 1]);
    refusals += {'\xff', char(verb == 0xFB ? 0xFE : 0xFC), b.caller.got()[3 * i + 2]};
  }
  b.caller.Send(refusals);
  ASSERT_TRUE(b.caller.WaitFor("What is your name? ", 5000)) << b.caller.got();
  b.caller.Send("Ann\r");
  ASSERT_TRUE(b.caller.WaitFor("Starting the door...\r\n", 5000)) << b.caller.got();
  b.caller.Send("\n");
  ASSERT_TRUE(b.caller.WaitFor("READY\r\n", 5000)) << b.caller.got();
  b.caller.Send("z");
  auto [code, log] = b.Finish();
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(b.caller.got().find("KEY=7a\r\n"), std::string::npos) << b.caller.got();
}

// A caller that named no terminal and types UTF-8 gets UTF-8; a name with
// no letter code page 437 has is not kept, and the caller is asked again.
TEST(ServeDialog, ANameTypedInUtf8TurnsTheCallerToUtf8AndOneWithoutALetterKeptIsRefused) {
  Board b(kEchoDoor);
  b.Start({});
  ASSERT_TRUE(b.caller.WaitFor("What is your name? ", 5000)) << b.caller.got();
  b.caller.Send("\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e\r");  // 山田太郎
  ASSERT_TRUE(b.caller.WaitFor("Please give your name in Latin letters.\r\nWhat is your name? ", 5000))
      << b.caller.got();
  b.caller.Send("Zo\xc3\xab\r");
  auto [code, log] = b.Finish();
  EXPECT_EQ(code, 0);
  const std::string& got = b.caller.got();
  EXPECT_NE(got.find("Welcome, Zo\xc3\xab! Starting the door..."), std::string::npos) << got;
  EXPECT_NE(got.find("DOOR line=[fd:3,utf8]"), std::string::npos) << got;
  EXPECT_NE(log.find("node 2 \"Zo\xc3\xab\" 10.1.2.3:4567 utf8 "), std::string::npos) << log;
  std::vector<uint8_t> drop = sysx::ReadWholeFile(b.t.path + "/NODE2/SXDOOR.2");
  // The two UTF-8 bytes of the last letter are stored as the single code page 437 byte 89h, so the
  // record's name is 3 bytes long.
  EXPECT_EQ(std::string(drop.begin() + 1, drop.begin() + 1 + drop[0]), "Zo\x89");

  // The sysop's --charset cp437 holds: the bytes are code page 437's.
  Board fixed(kEchoDoor);
  fixed.s.charset = sysx::CharsetChoice::Cp437;
  fixed.Start({});
  ASSERT_TRUE(fixed.caller.WaitFor("What is your name? ", 5000)) << fixed.caller.got();
  fixed.caller.Send("Zo\xc3\xab\r");
  auto [fixedCode, fixedLog] = fixed.Finish();
  EXPECT_NE(fixed.caller.got().find("DOOR line=[fd:3]"), std::string::npos) << fixed.caller.got();
  // The same two bytes read as code page 437 are two characters: C3h is a box-drawing corner and
  // ABh is the half sign. The log is in UTF-8, so they appear there as three and two bytes.
  EXPECT_NE(fixedLog.find("node 2 \"Zo\xe2\x94\x9c\xc2\xbd\" 10.1.2.3:4567 cp437 "), std::string::npos) << fixedLog;
}

TEST(ServeDialog, HintsFromTheWayInSkipThePromptAndChooseTheCharacters) {
  Board b(kEchoDoor);
  sysx::CallerHints hints;
  hints.nameHint = "Sam";
  hints.terminalType = "xterm-256color";
  b.Start(hints);
  auto [code, log] = b.Finish();
  EXPECT_EQ(code, 0);
  const std::string& got = b.caller.got();
  EXPECT_NE(log.find("Sam takes node 2 (terminal xterm-256color, ANSI, utf8)"), std::string::npos) << log;
  EXPECT_EQ(got.find("What is your name?"), std::string::npos) << got;
  EXPECT_NE(got.find("Welcome, Sam! Starting the door..."), std::string::npos) << got;
  EXPECT_NE(got.find("DOOR line=[fd:3,utf8,vt]"), std::string::npos) << got;
  EXPECT_NE(log.find("node 2 \"Sam\" 10.1.2.3:4567 utf8 "), std::string::npos) << log;
}

TEST(ServeDialog, ANameHintThePromptWouldNotTakeIsAskedForInstead) {
  // Three ways to fail the prompt's rules: an at sign, 36 characters where the name field holds
  // 30, and a control character. Each hint gets a fresh Board, since a Board runs one dialog.
  for (const char* hint : {"sam@home", "a name longer than thirty characters", "tab\there"}) {
    Board b(kEchoDoor);
    sysx::CallerHints hints;
    hints.nameHint = hint;
    b.Start(hints);
    EXPECT_TRUE(b.caller.WaitFor("What is your name? ", 5000)) << hint;
    b.caller.Send("Sam\r");
    auto [code, log] = b.Finish();
    EXPECT_NE(log.find("node 2 \"Sam\" "), std::string::npos) << hint << ": " << log;
  }
}

// The board greets by its own name and welcome; the welcome's ANSI colours
// reach a caller whose terminal takes them, and its text alone the others.
TEST(ServeDialog, TheBoardGreetsByItsNameAndWelcome) {
  struct Case {
    const char* terminal;
    const char* welcomeSeen;
  } cases[] = {
      {"ansi", "\x1b[1;33mThe Grotto\r\n\x1b[0mCome in.\x1b[0m\r\n\r\nWhat is your name? "},
      {"dumb", "The Grotto\r\nCome in.\r\n\r\nWhat is your name? "},
  };
  for (const Case& c : cases) {
    Board b(kEchoDoor);
    b.s.boardName = "Caf\x82 Noir";  // code page 437, as the settings give it
    b.s.welcome = "\x1b[1;33mThe Grotto\n\x1b[0mCome in.\n";
    sysx::CallerHints hints;
    hints.terminalType = c.terminal;
    b.Start(hints);
    ASSERT_TRUE(b.caller.WaitFor("What is your name? ", 5000)) << b.caller.got();
    b.caller.Send("Ann\r");
    auto [code, log] = b.Finish();
    const std::string& got = b.caller.got();
    EXPECT_EQ(got.find("\r\nCaf\x82 Noir, node 2.\r\n"), 0u) << c.terminal << ": " << got;
    EXPECT_NE(got.find(c.welcomeSeen), std::string::npos) << c.terminal << ": " << got;
    EXPECT_EQ(got.find("Terminal:"), std::string::npos) << got;
  }
}

// The sysop's title and name, and a name with no letter in it, are not a
// caller's: asked again, and logged.
TEST(ServeDialog, NamesTheBoardRefusesAreAskedAgain) {
  struct Case {
    const char* typed;
    const char* told;
    const char* logged;
  } cases[] = {
      {"Sysop", "Sorry, that name is the sysop's.", "the sysop's title"},
      {"  sYsOp ", "Sorry, that name is the sysop's.", "the sysop's title"},
      {"night owl", "Sorry, that name is the sysop's.", "the sysop's name"},
      {"...", "Please give a name with letters in it.", "no letter in it"},
      {"- ! -", "Please give a name with letters in it.", "no letter in it"},
  };
  for (const Case& c : cases) {
    Board b(kEchoDoor);
    b.s.sysopName = "Night Owl";
    b.Start({});
    ASSERT_TRUE(b.caller.WaitFor("What is your name? ", 5000)) << b.caller.got();
    b.caller.Send(std::string(c.typed) + "\r");
    ASSERT_TRUE(b.caller.WaitFor(std::string(c.told) , 5000)) << c.typed << ": " << b.caller.got();
    ASSERT_TRUE(b.caller.WaitFor("What is your name? ", 5000)) << b.caller.got();
    b.caller.Send("Owl Fan 2\r");
    auto [code, log] = b.Finish();
    EXPECT_NE(log.find(std::string("\" refused, ") + c.logged), std::string::npos) << c.typed << ": " << log;
    EXPECT_NE(log.find("node 2 \"Owl Fan 2\" "), std::string::npos) << log;
  }
  // A way in that names the caller "Sysop" gets the prompt instead.
  Board b(kEchoDoor);
  sysx::CallerHints hints;
  hints.nameHint = "sysop";
  b.Start(hints);
  EXPECT_TRUE(b.caller.WaitFor("What is your name? ", 5000)) << b.caller.got();
  b.caller.Send("Kim\r");
  auto [code, log] = b.Finish();
  EXPECT_NE(log.find("node 2 \"Kim\" "), std::string::npos) << log;
}

TEST(ServeDialog, ACallerWhoGivesNoNameByTheDeadlineIsLetGo) {
  Board b(kEchoDoor);
  // This number is what the messages quote; the time that counts is the deadline passed to Start,
  // 400 ms away.
  b.s.loginSeconds = 1;
  long long start = NowMs();
  b.Start({}, sysx::MonotonicNowMs() + 400);
  ASSERT_TRUE(b.caller.WaitFor("What is your name? ", 5000));
  b.caller.Send("Sl");  // typing does not put the deadline off
  auto [code, log] = b.Finish();
  EXPECT_LT(NowMs() - start, 5000);
  EXPECT_EQ(code, 0);
  EXPECT_NE(b.caller.got().find("Time is up: no name within 1 seconds. Goodbye."), std::string::npos)
      << b.caller.got();
  EXPECT_EQ(b.caller.got().find("DOOR"), std::string::npos);
  EXPECT_NE(log.find("node 2 10.1.2.3:4567: login time-out, no name after 1 s"), std::string::npos) << log;
}

// The port is spoiled before Start, so it is the dialog in the child that finds the fault. The
// caller gets a plain apology while the log names the file and the value, and the exit code is 1,
// unlike the time-out's 0.
TEST(ServeDialog, ANodeOutOfOrderTellsTheCallerAndRunsNoDoor) {
  Board b(kEchoDoor);
  SetField(b.t.path + "/CONFIG.2", "comPort=9");
  b.Start({});
  auto [code, log] = b.Finish();
  EXPECT_EQ(code, 1);
  EXPECT_NE(b.caller.got().find("This node is out of order, sorry."), std::string::npos) << b.caller.got();
  EXPECT_NE(log.find("node 2 10.1.2.3:4567: node out of order: " + b.t.path + "/CONFIG.2: comPort is 9"),
            std::string::npos)
      << log;
}

TEST(ServeDialog, ACallerTurnedAwayIsToldTheBoardIsBusy) {
  SocketPair line;
  Line caller(line.caller);
  sysx::CallerHints hints;
  hints.peer = "10.1.2.3:4567";
  auto run = std::async(std::launch::async, [&] {
    sysx::SocketStream stream(pc::host::UniqueFd(line.board), false, hints);
    testing::internal::CaptureStdout();
    sysx::TurnAway(stream, "every node is taken", sysx::StopSignal{&gTestStop, -1});
    return testing::internal::GetCapturedStdout();
  });
  caller.ReadToEnd(5000);
  caller.Close();
  std::string log = run.get();
  EXPECT_EQ(caller.got(), sysx::kBusyText);
  EXPECT_NE(log.find("busy: 10.1.2.3:4567 turned away, every node is taken"), std::string::npos) << log;
}

}  // namespace
