// The sysop's console of a hosted door, from outside: `sysx serve` runs the
// built door for a telnet caller, and `sysx attach` in a tmux pane shows the
// door's screen, sends the sysop's keys and detaches, while `sysx nodes`
// says who is on which node.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "edges/console_protocol.h"
#include "tests/e2e/door_console.h"
#include "tests/e2e/tmux_pane.h"
#include "tests/support/skip.h"
#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;
namespace console = pc::host::console;
using e2e::RawAttacher;
using e2e::ShellQuote;

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The screen a console frame stream leads to, as text rows.
std::string ImageText(const pc::host::ScreenImage& image) {
  std::string text;
  for (int r = 0; r < pc::host::ScreenImage::kRows; ++r) {
    for (int c = 0; c < pc::host::ScreenImage::kColumns; ++c) text += char(image.chars[size_t(r * 80 + c)]);
    text += '\n';
  }
  return text;
}

// A program at a console socket that is not a door: it answers one
// attacher's hello with the bytes given, then waits for it to go.
class FakeConsole {
 public:
  FakeConsole(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(console::BindUnix(listen_, path));
    EXPECT_EQ(listen(listen_, 4), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeConsole() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

 private:
  // Waits for fd to be readable, or for the end of the test.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Run() {
    if (!Readable(listen_)) return;
    int fd = accept(listen_, nullptr, nullptr);
    char buf[256];
    if (Readable(fd) && recv(fd, buf, sizeof buf, 0) > 0) {
      EXPECT_EQ(send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL), ssize_t(answer_.size()));
    }
    while (Readable(fd) && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
  }
  std::string answer_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A door's hello answer and a screen with text on it.
std::string DoorScreen(const std::string& text) {
  console::Hello h;
  h.mode = console::Mode::Keyboard;
  h.columns = 80;
  h.rows = 25;
  std::string out;
  console::AppendMessage(out, console::msg::kHello, console::HelloPayload(h, true));
  pc::host::ScreenImage image;
  image.chars.fill(' ');
  image.attrs.fill(0x07);
  for (size_t i = 0; i < text.size(); ++i) image.chars[80 * 12 + i] = uint8_t(text[i]);
  std::string frame;
  console::FramePayload(image, nullptr, frame);
  console::AppendMessage(out, console::msg::kFrame, frame);
  return out;
}

// Runs argv as user nobody; its exit code and output.
RunResult RunAsNobody(const std::vector<std::string>& argv) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(98);
  }
  close(out[1]);
  RunResult r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ConsoleAttach : public ServeTreeTest {
 protected:
  void SetUp() override {
    if (!e2e::HaveTmux()) VTEST_SKIP() << "tmux is not installed";
    ServeTreeTest::SetUp();
  }
  void Serve(const std::vector<std::string>& args = {}) {
    serve = std::make_unique<ServeProcess>(tree.path, args);
    ASSERT_GT(serve->port(), 0) << serve->output();
  }
  void TearDown() override {
    callers.clear();
    if (serve) {
      EXPECT_EQ(serve->Stop(), 0) << serve->output();
    }
  }
  TelnetClient& CallToPrompt(const std::string& name) {
    callers.push_back(std::make_unique<TelnetClient>(serve->port()));
    TelnetClient& c = *callers.back();
    EXPECT_TRUE(c.WaitFor("What is your name? ")) << c.text();
    c.Send(name + "\r\n");
    EXPECT_TRUE(c.WaitFor("Space to Resume", 30000)) << c.text() << serve->output();
    return c;
  }
  // The pid of the door behind a node's console.
  pid_t DoorPid(int node) {
    RawAttacher a(Socket(node), console::Mode::Status);
    ucred door{};
    socklen_t len = sizeof door;
    if (a.fd < 0 || getsockopt(a.fd, SOL_SOCKET, SO_PEERCRED, &door, &len) != 0) return -1;
    return door.pid;
  }
  std::string Socket(int node) { return tree.path + "/CONSOLE/node" + std::to_string(node) + ".sock"; }
  // `sysx nodes`'s line for a node, "" when it lists none.
  std::string NodeLine(int node) {
    RunResult r = RunProgram({SysxBinary(), "nodes", tree.path});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(std::to_string(node) + " ", 0) == 0) return line;
    return "";
  }
  // The pane's terminal is back in its line mode, echoing, once attach ended.
  static void ExpectTerminalGivenBack(e2e::TmuxPane& pane) {
    pane.Command("clear; stty -a | tr ' ' '\\n' | grep -x -e icanon -e echo | tr '\\n' +; echo");
    EXPECT_TRUE(pane.WaitFor("icanon+echo+")) << pane.Screen();
  }
  void Attach(e2e::TmuxPane& pane, const std::string& args) {
    pane.Command("env LANG=C.UTF-8 " + ShellQuote(SysxBinary()) + " attach " + ShellQuote(tree.path) + " " + args +
                 "; echo \"attach exit=$?\"");
  }

  std::unique_ptr<ServeProcess> serve;
  std::vector<std::unique_ptr<TelnetClient>> callers;
};

TEST_F(ConsoleAttach, TheSysopAttachesDetachesComesBackAndChatsWithTheCaller) {
  Serve();
  TelnetClient& caller = CallToPrompt("Console Caller");
  std::string line = NodeLine(2);
  EXPECT_EQ(line.rfind("2 name=\"Console Caller\" since=", 0), 0u) << line;
  EXPECT_TRUE(Has(line, " sysop=none watchers=0")) << line;

  e2e::TmuxPane pane(80, 26);
  Attach(pane, "2");
  ASSERT_TRUE(pane.WaitFor("Space to Resume")) << pane.Screen();
  EXPECT_TRUE(Has(pane.Row(1), "Console Caller")) << pane.Screen();  // the status bar
  EXPECT_TRUE(Has(pane.Row(1), "SecLvl:[")) << pane.Screen();
  EXPECT_TRUE(Has(pane.Screen(), "Qwerty Quarterm")) << pane.Screen();  // the bulletin
  EXPECT_TRUE(Has(pane.Row(26), "node 2")) << pane.Screen();
  EXPECT_TRUE(Has(NodeLine(2), " sysop=keyboard ")) << NodeLine(2);

  pane.Keys("C-]");
  ASSERT_TRUE(pane.WaitFor("attach exit=0")) << pane.Screen();
  EXPECT_TRUE(Has(pane.Screen(), "Detached from node 2; the door goes on.")) << pane.Screen();
  caller.Pump(300);
  EXPECT_FALSE(caller.closedByServer());
  EXPECT_TRUE(Has(NodeLine(2), " sysop=none ")) << NodeLine(2);
  ExpectTerminalGivenBack(pane);

  // Again: the door has written nothing since, so all of it comes at once.
  pane.Command("clear");
  Attach(pane, "2");
  long long start = NowMs();
  ASSERT_TRUE(pane.WaitFor("Space to Resume")) << pane.Screen();
  EXPECT_LT(NowMs() - start, 2000);
  EXPECT_TRUE(Has(pane.Row(1), "Console Caller")) << pane.Screen();

  // The sysop breaks in; each side sees the other's typing.
  pane.Keys("F1");
  ASSERT_TRUE(caller.WaitFor("This is Sysop, How can I help you?")) << caller.text();
  caller.Send("hi from the caller");
  EXPECT_TRUE(pane.WaitFor("hi from the caller")) << pane.Screen();
  pane.Type("hello caller");
  EXPECT_TRUE(caller.WaitFor("hello caller")) << caller.text();
  pane.Keys("Escape");  // ends the chat, and with it the pause prompt and the door
  EXPECT_TRUE(caller.WaitFor("Ending Chat.")) << caller.text();
  EXPECT_TRUE(caller.WaitFor("Thanks for calling!")) << caller.text();
  ASSERT_TRUE(pane.WaitFor("attach exit=0")) << pane.Screen();
  EXPECT_TRUE(Has(pane.Screen(), "node 2: the door has ended")) << pane.Screen();
  ExpectTerminalGivenBack(pane);
  ASSERT_TRUE(serve->WaitForOutput("\"Console Caller\"", 20000)) << serve->output();
  EXPECT_FALSE(std::filesystem::exists(Socket(2)));
  EXPECT_EQ(NodeLine(2), "");
  // The log says it all, in order, under the node, the way in and the address.
  const std::string& log = serve->output();
  const std::string who = "node 2 telnet 127.0.0.1:";
  size_t at = 0;
  for (const char* what : {": sysop attached with the keyboard, process ", ": sysop detached (keyboard, process ",
                           ": sysop attached with the keyboard, process ", ": sysop breaks in to chat", ": chat ended"}) {
    size_t found = log.find(what, at);
    ASSERT_NE(found, std::string::npos) << what << "\n" << log;
    EXPECT_EQ(log.rfind(who, found), log.rfind('\n', found) + 21) << what << "\n" << log;  // after the stamp
    at = found + 1;
  }
  EXPECT_TRUE(Has(log, " 0m0")) << log;
  EXPECT_TRUE(Has(log, "s, the sysop's chat at the prompt, door exit 0\n")) << log;
}

// The sysop's Alt-X from an attached console ends the door, and the log
// says it was that.
TEST_F(ConsoleAttach, TheSysopsAltXFromAnAttachedConsoleIsWhyTheCallEnded) {
  Serve();
  TelnetClient& caller = CallToPrompt("Ended Caller");
  e2e::TmuxPane pane(80, 25);
  Attach(pane, "2");
  ASSERT_TRUE(pane.WaitFor("Space to Resume")) << pane.Screen();
  pane.Keys("M-x");
  EXPECT_TRUE(caller.WaitFor("Thanks for calling!")) << caller.text();
  ASSERT_TRUE(serve->WaitForOutput("\"Ended Caller\"", 20000)) << serve->output();
  EXPECT_TRUE(Has(serve->output(), ", the sysop's Alt-X, door exit 0\n")) << serve->output();
}

TEST_F(ConsoleAttach, OneHoldsTheKeyboardOthersWatchAndANodeWithoutADoorSaysSo) {
  Serve();
  RunResult none = RunProgram({SysxBinary(), "attach", tree.path, "3"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(Has(none.out, "node 3: no door is running there")) << none.out;

  TelnetClient& caller = CallToPrompt("Watched Caller");
  e2e::TmuxPane keyboard(80, 25), watcher(80, 25);
  Attach(keyboard, "2");
  ASSERT_TRUE(keyboard.WaitFor("Space to Resume")) << keyboard.Screen();
  RunResult second = RunProgram({SysxBinary(), "attach", tree.path, "2"});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(Has(second.out, "the keyboard is held by another console")) << second.out;

  Attach(watcher, "2 --watch");
  ASSERT_TRUE(watcher.WaitFor("Space to Resume")) << watcher.Screen();
  EXPECT_TRUE(Has(watcher.Row(1), "Watched Caller")) << watcher.Screen();
  EXPECT_TRUE(Has(NodeLine(2), " sysop=keyboard watchers=1")) << NodeLine(2);
  watcher.Keys("Space");  // a watcher's keys go nowhere: the prompt waits on
  watcher.Keys("C-]");
  ASSERT_TRUE(watcher.WaitFor("attach exit=0")) << watcher.Screen();
  caller.Pump(300);
  EXPECT_FALSE(caller.closedByServer());
  EXPECT_FALSE(Has(caller.text(), "Thanks for calling!"));

  RunResult json = RunProgram({SysxBinary(), "nodes", tree.path, "--json"});
  EXPECT_TRUE(Has(json.out, "{\"node\": 2, \"name\": \"Watched Caller\", \"since\": \"")) << json.out;
  EXPECT_TRUE(Has(json.out, "\"sysop\": \"keyboard\", \"watchers\": 0}")) << json.out;

  keyboard.Keys("Space");  // the keyboard's keys are the door's
  EXPECT_TRUE(caller.WaitFor("Thanks for calling!")) << caller.text();
  EXPECT_TRUE(keyboard.WaitFor("node 2: the door has ended")) << keyboard.Screen();
}

// The sysop's local login at a terminal, with its console served as well:
// both show the screen and both take keys.
TEST_F(ConsoleAttach, ADoorAtATerminalShowsOnBothAndTakesKeysFromBoth) {
  ASSERT_EQ(mkdir((tree.path + "/CONSOLE").c_str(), 0700), 0);
  e2e::TmuxPane local(80, 25), remote(80, 25);
  local.Command("cd " + ShellQuote(tree.path + "/DOORS") + " && env LANG=C.UTF-8 SYSTEM=" +
                ShellQuote(tree.path + "/") + " VISTORG_CONSOLE=" + ShellQuote(Socket(1)) + " " +
                ShellQuote(DoorBinary()) + " 1; echo \"door exit=$?\"");
  ASSERT_TRUE(local.WaitFor("Space to Resume")) << local.Screen();
  Attach(remote, "1");
  ASSERT_TRUE(remote.WaitFor("Space to Resume")) << remote.Screen();
  // Cell for cell, colours, blink and cursor too, as the door's own terminal shows it.
  auto look = [](e2e::TmuxPane& p) {
    return p.Run("capture-pane -p -e -t pane") + p.Run("display-message -p -t pane '#{cursor_x},#{cursor_y}'");
  };
  EXPECT_TRUE(WaitUntil([&] { return look(remote) == look(local); }, 3000)) << look(local) << look(remote);

  remote.Keys("PPage");  // five minutes more, from the attached console
  EXPECT_TRUE(WaitUntil([&] { return Has(local.Row(1), "Left: 65"); }, 5000)) << local.Screen();
  EXPECT_TRUE(WaitUntil([&] { return Has(remote.Row(1), "Left: 65"); }, 5000)) << remote.Screen();
  local.Keys("F10");  // the bar off, from the door's own terminal
  EXPECT_TRUE(WaitUntil([&] { return !Has(remote.Row(1), "Left:"); }, 5000)) << remote.Screen();
  remote.Keys("Space");
  EXPECT_TRUE(local.WaitFor("door exit=0")) << local.Screen();
  EXPECT_TRUE(remote.WaitFor("node 1: the door has ended")) << remote.Screen();
}

// A door killed outright cannot remove its socket: serve does, and the node
// is no longer listed.
TEST_F(ConsoleAttach, AKilledDoorLeavesNoConsoleBehind) {
  Serve();
  TelnetClient& caller = CallToPrompt("Killed Door Caller");
  RawAttacher a(Socket(2));
  ASSERT_GE(a.fd, 0);
  ucred door{};
  socklen_t len = sizeof door;
  ASSERT_EQ(getsockopt(a.fd, SOL_SOCKET, SO_PEERCRED, &door, &len), 0);
  ASSERT_GT(door.pid, 0);
  ASSERT_EQ(kill(door.pid, SIGKILL), 0);
  ASSERT_TRUE(serve->WaitForOutput("killed by signal 9", 20000)) << serve->output();
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Socket(2)); }, 5000));
  EXPECT_EQ(NodeLine(2), "");
  caller.WaitClosed(5000);
}

// A watcher that reads nothing while the bulletin goes out at 19200 bps: the
// caller gets it at the line's pace, and the watcher, reading again, is
// brought to the newest screen at once.
TEST_F(ConsoleAttach, AStalledWatcherDoesNotSlowTheCallersBulletin) {
  constexpr int kBaud = 19200;
  Serve({"--baud", std::to_string(kBaud)});
  TelnetClient caller(serve->port());
  ASSERT_TRUE(caller.WaitFor("What is your name? ")) << caller.text();
  size_t before = caller.raw().size();
  caller.Send("Stalled Watcher Caller\r\n");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Socket(2)); }, 10000)) << serve->output();
  long long start = NowMs();
  RawAttacher watcher(Socket(2));
  ASSERT_GE(watcher.fd, 0);
  ASSERT_TRUE(caller.WaitFor("Space to Resume", 30000)) << caller.text();
  double seconds = double(NowMs() - start) / 1000;
  double lineSeconds = double(caller.raw().size() - before) * 10 / kBaud;
  EXPECT_GT(lineSeconds, 1.0);  // long enough for the watcher to fall behind
  EXPECT_LT(seconds, lineSeconds + 0.5) << "line time " << lineSeconds << " s";

  ASSERT_TRUE(watcher.ReadUntil([&] { return Has(ImageText(watcher.image), "Space to Resume"); }, 2000))
      << ImageText(watcher.image);
  EXPECT_TRUE(Has(ImageText(watcher.image), "Stalled Watcher Caller"));
  caller.Send(" ");
  EXPECT_TRUE(caller.WaitFor("Thanks for calling!")) << caller.text();
  EXPECT_TRUE(watcher.ReadUntil([&] { return !watcher.ended.empty(); }, 5000));
  EXPECT_EQ(watcher.ended, "the door has ended");
}

// Capabilities of a process that has become another user, for connecting
// past the directory's permissions to see the door's own check.
bool KeepOnlyDacOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  return syscall(SYS_capset, &header, data) == 0;
}

// A stopped door answers nothing and, once its queue is full, takes no
// connection at all: nodes and attach say so within their deadlines, and
// never take it for an idle node.
TEST_F(ConsoleAttach, AStoppedDoorIsListedAsUnresponsiveAndAttachSaysSo) {
  Serve();
  TelnetClient& caller = CallToPrompt("Stopped Door Caller");
  pid_t door = DoorPid(2);
  ASSERT_GT(door, 0);
  ASSERT_EQ(kill(door, SIGSTOP), 0);
  std::vector<std::unique_ptr<RawAttacher>> queued;
  for (bool queueFull : {false, true}) {
    long long start = NowMs();
    RunResult r = RunProgram({SysxBinary(), "nodes", tree.path});
    EXPECT_LT(NowMs() - start, 5000) << "full " << queueFull;
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.rfind("2 status=unresponsive since=", 0), 0u) << "full " << queueFull << ": " << r.out;
    EXPECT_TRUE(Has(r.out, " why=\"the door")) << r.out;
    // Connections the stopped door never takes, up to its queue's length.
    while (queued.size() < 12) queued.push_back(std::make_unique<RawAttacher>(Socket(2)));
  }
  RunResult json = RunProgram({SysxBinary(), "nodes", tree.path, "--json"});
  EXPECT_TRUE(Has(json.out, "{\"node\": 2, \"status\": \"unresponsive\", \"since\": \"")) << json.out;
  long long start = NowMs();
  RunResult attach = RunProgram({SysxBinary(), "attach", tree.path, "2"});
  EXPECT_LT(NowMs() - start, 5000);
  EXPECT_EQ(attach.code, 1);
  EXPECT_TRUE(Has(attach.out, "node 2: the door does not answer (stopped or hung?)")) << attach.out;

  queued.clear();
  ASSERT_EQ(kill(door, SIGCONT), 0);
  EXPECT_TRUE(WaitUntil([&] { return Has(NodeLine(2), "name=\"Stopped Door Caller\""); }, 5000)) << NodeLine(2);
  caller.Pump(100);
  EXPECT_FALSE(caller.closedByServer());
}

TEST_F(ConsoleAttach, AUserWhoCannotLookIsToldSoNotGivenAnEmptyList) {
  if (geteuid() != 0) VTEST_SKIP() << "needs root to become another user";
  Serve();
  CallToPrompt("Unseen Caller");
  for (const char* json : {"", "--json"}) {
    std::vector<std::string> argv = {SysxBinary(), "nodes", tree.path};
    if (*json) argv.push_back(json);
    RunResult r = RunAsNobody(argv);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out.rfind("sysx: cannot look for the doors of " + tree.path + ": ", 0), 0u) << r.out;
    EXPECT_TRUE(Has(r.out, "Permission denied")) << r.out;
    EXPECT_FALSE(Has(r.out, "[")) << r.out;
  }
}

// attach lets only a door of its own user at the terminal, and shows what
// the door says as text, never as a command to the terminal.
TEST_F(ConsoleAttach, AttachTrustsOnlyItsOwnUserAndShowsTheEndTextEscaped) {
  std::string path = tree.path + "/fake.sock";
  std::string evil = "\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2J\xc2\x9b" "31m gone";
  {
    std::string ending;
    console::AppendEnd(ending, console::EndReason::Full, evil);
    FakeConsole fake(path, ending);
    RunResult r = RunProgram({SysxBinary(), "attach", "--socket", path});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.out, ": \\x1B]52;c;cm0gLXJmIH4=\\x07\\x1B[2J\\xC2\\x9B31m gone\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "\x1b")) << r.out;
  }
  ASSERT_EQ(unlink(path.c_str()), 0);

  // The door ends with its reason, whatever its words: exit 0.
  {
    std::string answer = DoorScreen("A door of this user");
    console::AppendEnd(answer, console::EndReason::DoorEnded, "closed for the night\x1b[2J");
    FakeConsole fake(path, answer);
    e2e::TmuxPane pane(80, 25);
    // The status comes back as 100 + the exit code, so that the line the
    // shell echoes ("exit=$((100 + $?))") is not taken for the end.
    pane.Command(ShellQuote(SysxBinary()) + " attach --socket " + ShellQuote(path) +
                 "; echo \"attach exit=$((100 + $?))\"");
    ASSERT_TRUE(pane.WaitFor("attach exit=1")) << pane.Screen();
    EXPECT_TRUE(Has(pane.Screen(), "closed for the night\\x1B[2J")) << pane.Screen();
    EXPECT_TRUE(Has(pane.Screen(), "attach exit=100")) << pane.Screen();
  }
  ASSERT_EQ(unlink(path.c_str()), 0);

  if (geteuid() != 0) return;
  // A socket of another user: no hello is even read from it.
  ASSERT_EQ(chmod(tree.path.c_str(), 0777), 0);
  pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (!console::BindUnix(fd, path) || listen(fd, 4) != 0) _exit(98);
    chmod(path.c_str(), 0777);
    pause();
    _exit(0);
  }
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(path); }, 5000));
  RunResult r = RunProgram({SysxBinary(), "attach", "--socket", path});
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  chmod(tree.path.c_str(), 0700);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.out, "is served by uid 65534, not by this user (uid 0); not attaching")) << r.out;
}

// In a terminal smaller than the door's screen the note that says so goes
// after a few seconds, though the door's screen does not change.
TEST_F(ConsoleAttach, TheSmallTerminalsNoteGoesAwayByItself) {
  std::string path = tree.path + "/fake.sock";
  FakeConsole fake(path, DoorScreen("A still screen"));
  e2e::TmuxPane pane(80, 24);
  pane.Command(ShellQuote(SysxBinary()) + " attach --socket " + ShellQuote(path));
  ASSERT_TRUE(pane.WaitFor("the door's 80x25 screen is cut off")) << pane.Screen();
  EXPECT_TRUE(Has(pane.Screen(), "A still screen")) << pane.Screen();
  EXPECT_TRUE(WaitUntil([&] { return !Has(pane.Screen(), "is cut off"); }, 10000)) << pane.Screen();
  pane.Keys("C-]");
}

TEST_F(ConsoleAttach, OnlyTheBbsUserMayAttach) {
  if (geteuid() != 0) VTEST_SKIP() << "needs root to become another user";
  Serve();
  TelnetClient& caller = CallToPrompt("Private Caller");
  struct stat st;
  ASSERT_EQ(stat((tree.path + "/CONSOLE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(Socket(2).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // As nobody: the directory keeps it out; and with the directory's
  // permissions overridden, the door itself refuses the connection.
  enum : int { kKeptOut = 10, kRefused = 11, kLetIn = 12, kSetupFailed = 13 };
  for (bool overrideDirectory : {false, true}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (overrideDirectory && prctl(PR_SET_KEEPCAPS, 1) != 0) _exit(kSetupFailed);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(kSetupFailed);
      if (overrideDirectory && !KeepOnlyDacOverride()) _exit(kSetupFailed);
      RawAttacher a(Socket(2), console::Mode::Keyboard);
      if (a.fd < 0) _exit(errno == EACCES ? kKeptOut : kSetupFailed);
      a.ReadUntil([&] { return !a.ended.empty(); }, 3000);
      _exit(Has(a.ended, "refused") ? kRefused : kLetIn);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), overrideDirectory ? kRefused : kKeptOut) << "override " << overrideDirectory;
  }
  caller.Pump(200);
  EXPECT_FALSE(caller.closedByServer());
  EXPECT_TRUE(Has(NodeLine(2), " sysop=none watchers=0")) << NodeLine(2);
}

}  // namespace
