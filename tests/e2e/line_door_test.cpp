// The built door with its caller on each kind of line: an inherited socket,
// the same with telnet, a pseudo-terminal at the drop file's speed, an
// outgoing and an incoming TCP connection, and a caller who hangs up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/bbs_records.h"
#include "edges/cp437_utf8.h"
#include "tests/support/bbs_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(60);

const std::string kTitle = "Vistorg v1.0";
const std::string kPrompt = "Space to Resume";
const std::string kNewestCaller = std::string("Ann\xff") + "Marie";  // 0xFF: a non-breaking space
const std::string kSecondCaller = "Caller Eleven";

// A BBS tree for a remote caller on COM1 at a given speed, whose two newest
// calls in the log have names of ours, the newest with a 255 in it.
struct Tree {
  vtest::TempDir temp{"vistorg-line"};
  std::string root = temp.path;
  vtest::BbsTree bbs;
  explicit Tree(int32_t baud = 38400) {
    vtest::TreeOptions o;
    o.localLogin = 0;
    bbs = vtest::MakeBbsTree(root, o);
    auto drop = vtest::ReadBytes(bbs.dropFile);
    vtest::SetNumber(drop, door::DropFileLayout(), "baudRate", baud);
    vtest::WriteBytes(bbs.dropFile, drop);
    std::string logPath = root + "/DATA/LASTCALL.DAT";
    auto log = vtest::ReadBytes(logPath);
    const door::RecordLayout& ll = door::CallRecordLayout();
    auto name = [&](size_t fromEnd, const std::string& text) {
      auto at = log.end() - long(fromEnd * ll.recordSize);
      std::vector<uint8_t> rec(at, at + long(ll.recordSize));
      vtest::SetText(rec, ll, "userName", text);
      std::copy(rec.begin(), rec.end(), at);
    };
    name(1, kNewestCaller);
    name(2, kSecondCaller);
    vtest::WriteBytes(logPath, log);
    // An old time stamp, so the door's rewrite of the drop file shows.
    timespec old[2] = {{946684800, 0}, {946684800, 0}};
    ::utimensat(AT_FDCWD, bbs.dropFile.c_str(), old, 0);
  }
  bool DropFileRewritten() const {
    struct stat st {};
    return ::stat(bbs.dropFile.c_str(), &st) == 0 && st.st_mtim.tv_sec != 946684800;
  }
  int32_t SecondsLeft() const {
    auto drop = vtest::ReadBytes(bbs.dropFile);
    const door::RecordField& f = vtest::FieldOf(door::DropFileLayout(), "secondsLeft");
    return door::ReadI32(drop.data(), f.offset);
  }
  std::string StdErr() const {
    std::ifstream in(root + "/stderr.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The door as a child process with VISTORG_COM1 = line. A line's descriptor
// stays open in it when it is not close-on-exec.
struct Door {
  vtest::ChildProcess child;
  pid_t pid;
  Door(const Tree& tree, const std::string& line) : child(Options(tree, line)), pid(child.pid()) {}
  static vtest::ChildProcess::Options Options(const Tree& tree, const std::string& line) {
    vtest::ChildProcess::Options o;
    o.argv = {std::string(VISTORG_BINARY_DIR) + "/vistorg", "1"};
    o.env = {"SYSTEM=" + tree.bbs.root, "VISTORG_COM1=" + line, "PATH=/usr/bin:/bin"};
    o.onlyThisEnv = true;
    o.workDir = tree.bbs.doorsDir;
    o.stdoutPath = "/dev/null";
    o.stderrPath = tree.root + "/stderr.txt";
    return o;
  }
  bool Running() { return child.Running(); }
  // The exit code, or -1 if the door did not end in time (it is killed at
  // the end of the test).
  int Wait(std::chrono::seconds limit = kPatience) { return child.Wait(limit); }
};

// Everything the caller has received, read until `needle` is in it (or the
// door ended, or the patience ran out).
struct Caller {
  Caller() = default;
  explicit Caller(int f) : fd(f) {}
  int fd = -1;
  std::string got;
  Clock::time_point first{};
  bool ReadUntil(const std::string& needle, Door& door, std::chrono::seconds limit = kPatience) {
    auto deadline = Clock::now() + limit;
    char buf[4096];
    while (got.find(needle) == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 20);
      if (rc > 0) {
        long n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          if (got.empty()) first = Clock::now();
          got.append(buf, size_t(n));
          continue;
        }
        if (n == 0 || errno != EAGAIN) return false;  // end of the line
      }
      if (rc == 0 && !door.Running()) return got.find(needle) != std::string::npos;
    }
    return got.find(needle) != std::string::npos;
  }
  void Send(const std::string& bytes) const { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), long(bytes.size())); }
};

// The bulletin as the caller saw it, ended with Enter.
void ExpectBulletinAndEnter(Caller& caller, Door& door, Tree& tree, const std::string& enter = "\r") {
  ASSERT_TRUE(caller.ReadUntil(kPrompt, door)) << "received: " << caller.got.size() << " bytes";
  EXPECT_NE(caller.got.find(kTitle), std::string::npos);
  EXPECT_NE(caller.got.find(kSecondCaller), std::string::npos);
  caller.Send(enter);
  EXPECT_EQ(door.Wait(), 0) << tree.StdErr();
  EXPECT_TRUE(tree.DropFileRewritten());
  int32_t left = tree.SecondsLeft();
  EXPECT_LE(left, 1800);
  EXPECT_GT(left, 1800 - 120);
}

// The door with its caller at the other end of a socket pair, whose other
// end the door inherits as "fd:N" and the line's options after it.
struct DoorOnSocket {
  Door door;
  Caller caller;
  explicit DoorOnSocket(const Tree& tree, const std::string& options = "") : DoorOnSocket(tree, options, Pair()) {}
  ~DoorOnSocket() {
    if (caller.fd >= 0) ::close(caller.fd);
  }
  DoorOnSocket(const DoorOnSocket&) = delete;
  DoorOnSocket& operator=(const DoorOnSocket&) = delete;

 private:
  struct Ends {
    int door, caller;
  };
  static Ends Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    ::fcntl(sv[1], F_SETFD, FD_CLOEXEC);  // only the door's end goes to the child
    return {sv[0], sv[1]};
  }
  DoorOnSocket(const Tree& tree, const std::string& options, Ends ends)
      : door(tree, "fd:" + std::to_string(ends.door) + options), caller(ends.caller) {
    ::close(ends.door);  // handed over
  }
};

using vtest::ConnectLoopback;
using vtest::LoopbackListener;

TEST(LineDoor, InheritedSocketCarriesTheBulletin) {
  Tree tree;
  DoorOnSocket line(tree);
  auto& [door, caller] = line;
  ASSERT_GT(door.pid, 0);
  ExpectBulletinAndEnter(caller, door, tree);
  EXPECT_NE(caller.got.find(kNewestCaller), std::string::npos);
  EXPECT_EQ(caller.got.find(std::string(2, '\xff')), std::string::npos) << "no telnet escaping on a plain line";
}

TEST(LineDoor, TelnetCommandsAreRefusedAndNeverKeys) {
  Tree tree;
  DoorOnSocket line(tree, ",telnet");
  auto& [door, caller] = line;
  ASSERT_GT(door.pid, 0);
  // A client's opening: DO ECHO, WILL NAWS and a window size of 32 by 13,
  // which as keys would be Space and Enter and end the pause at once.
  caller.Send("\xff\xfd\x01\xff\xfb\x1f\xff\xfa\x1f" + std::string("\x00\x20\x00\x0d", 4) + "\xff\xf0");
  ASSERT_TRUE(caller.ReadUntil(kPrompt, door));
  // On a busy machine the test can be put off between the door's start and
  // its opening, so the door may have drawn the prompt before it read the
  // opening: its answers then come after the prompt.
  caller.ReadUntil("\xff\xfc\x01", door);
  caller.ReadUntil("\xff\xfe\x1f", door);
  EXPECT_NE(caller.got.find("\xff\xfc\x01"), std::string::npos) << "DO ECHO answered WONT ECHO";
  EXPECT_NE(caller.got.find("\xff\xfe\x1f"), std::string::npos) << "WILL NAWS answered DONT NAWS";
  EXPECT_NE(caller.got.find(std::string("Ann\xff\xff") + "Marie"), std::string::npos) << "255 sent doubled";
  // The door has had the caller's bytes since before the bulletin; had any
  // of them come through as a key it would have ended by now.
  auto until = Clock::now() + std::chrono::milliseconds(800);
  while (door.Running() && Clock::now() < until) ::poll(nullptr, 0, 10);
  ASSERT_TRUE(door.Running()) << "a telnet command reached the pause prompt as a key";
  ExpectBulletinAndEnter(caller, door, tree, std::string("\r\0", 2));  // a telnet client's Enter
}

// A caller whose terminal speaks UTF-8, over telnet: the bulletin is the
// code page 437 stream, with its telnet escaping taken off, and every byte
// 80h-FFh in its UTF-8 form; the name's 255, a no-break space, goes out as
// C2 A0, which telnet does not double.
TEST(LineDoor, AUtf8CallerOverTelnetGetsTheCp437StreamInUtf8) {
  std::string seen[2];
  const char* options[2] = {",telnet", ",utf8,telnet"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(options[i]);
    Tree tree;
    DoorOnSocket line(tree, options[i]);
    auto& [door, caller] = line;
    ASSERT_GT(door.pid, 0);
    ASSERT_TRUE(caller.ReadUntil(kPrompt, door));
    seen[i] = caller.got.substr(0, caller.got.find(kPrompt) + kPrompt.size());
    ExpectBulletinAndEnter(caller, door, tree, std::string("\r\0", 2));
  }
  std::string cp437;
  for (size_t at = 0; at < seen[0].size(); ++at) {
    cp437 += seen[0][at];
    if (seen[0][at] == '\xff') ++at;  // IAC IAC: one 255
  }
  ASSERT_NE(cp437.find(kNewestCaller), std::string::npos);
  EXPECT_EQ(seen[1], pc::host::Utf8FromCp437(cp437));
  EXPECT_NE(seen[1].find("Ann\xc2\xa0Marie"), std::string::npos);
  EXPECT_EQ(seen[1].find('\xff'), std::string::npos);
}

// 19200 bps is fast enough for a short test and still far slower than a
// pseudo-terminal would carry the bulletin unpaced.
TEST(LineDoor, PseudoTerminalRunsAtTheCallersSpeed) {
  Tree tree(19200);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  Door door(tree, "tty:" + slave);
  ASSERT_GT(door.pid, 0);
  Caller caller(master);
  ASSERT_TRUE(caller.ReadUntil(kPrompt, door, std::chrono::seconds(120)));
  auto elapsed = std::chrono::duration<double>(Clock::now() - caller.first).count();
  termios t{};
  ASSERT_EQ(::tcgetattr(master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
  // 19200 bps is 1920 characters a second; the line must not go faster.
  size_t bytes = caller.got.find(kPrompt) + kPrompt.size();
  double lineTime = double(bytes - 1) / 1920.0;
  EXPECT_GE(elapsed, 0.7 * lineTime) << bytes << " bytes in " << elapsed << " s";
  EXPECT_NE(caller.got.find(kTitle), std::string::npos);
  caller.Send("\r");
  EXPECT_EQ(door.Wait(), 0) << tree.StdErr();
  EXPECT_TRUE(tree.DropFileRewritten());
  ::close(master);
}

TEST(LineDoor, ConnectsToTheCaller) {
  Tree tree;
  int port = 0;
  int listener = LoopbackListener(port);
  ASSERT_GE(listener, 0);
  Door door(tree, "connect:127.0.0.1:" + std::to_string(port));
  ASSERT_GT(door.pid, 0);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the door did not connect";
  Caller caller(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ::close(listener);
  ASSERT_GE(caller.fd, 0);
  ExpectBulletinAndEnter(caller, door, tree);
  ::close(caller.fd);
}

TEST(LineDoor, ListensForTheCaller) {
  Tree tree;
  vtest::ReservedPort reserved;  // the door listens there too
  ASSERT_TRUE(reserved.ok());
  const int port = reserved.port();
  Door door(tree, "listen:127.0.0.1:" + std::to_string(port));
  ASSERT_GT(door.pid, 0);
  Caller caller;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (caller.fd < 0 && door.Running() && Clock::now() < deadline) {
    caller.fd = ConnectLoopback(port);
    if (caller.fd < 0) ::poll(nullptr, 0, 10);
  }
  ASSERT_GE(caller.fd, 0) << tree.StdErr();
  ExpectBulletinAndEnter(caller, door, tree);
  ::close(caller.fd);
}

TEST(LineDoor, CallerWhoHangsUpEndsTheDoor) {
  Tree tree(9600);  // slow enough that the bulletin is still going out when the caller leaves
  DoorOnSocket line(tree);
  auto& [door, caller] = line;
  ASSERT_GT(door.pid, 0);
  ASSERT_TRUE(caller.ReadUntil(kTitle, door));
  ::close(caller.fd);
  caller.fd = -1;
  EXPECT_EQ(door.Wait(), 0) << tree.StdErr();
  EXPECT_TRUE(tree.DropFileRewritten());
}

// A caller who pastes far more than the door has read and hangs up is gone
// at once: the door ends as for any lost carrier, without reading it all.
TEST(LineDoor, ACallerWhoPastesAndHangsUpEndsTheDoorAtOnce) {
  Tree tree(115200);
  DoorOnSocket line(tree);
  auto& [door, caller] = line;
  ASSERT_GT(door.pid, 0);
  ASSERT_TRUE(caller.ReadUntil(kPrompt, door));
  const std::string paste(200000, 'x');  // 17 s of line time at 115200
  std::thread pasting([fd = caller.fd, &paste] {
    for (size_t off = 0; off < paste.size();) {
      long n = ::send(fd, paste.data() + off, paste.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  auto hungUp = Clock::now();
  EXPECT_EQ(door.Wait(std::chrono::seconds(10)), 0) << tree.StdErr();
  pasting.join();
  EXPECT_LT(Clock::now() - hungUp, std::chrono::seconds(5));
  EXPECT_TRUE(tree.DropFileRewritten());
  auto drop = vtest::ReadBytes(tree.bbs.dropFile);
  EXPECT_EQ(drop[vtest::FieldOf(door::DropFileLayout(), "carrierDropped").offset], 1);
}

// A paste of 3 MB, more than the door's input queue holds (the one above
// fits in it, so the end of the connection came in with the last read):
// the caller's side sends until the door's side takes no more for half a
// second, then hangs up, and the door ends within a second, though what it
// has not read is still queued.
void PasteMoreThanTheDoorQueuesAndHangUp(Door& door, Caller& caller, Tree& tree, bool reset) {
  ASSERT_GT(door.pid, 0);
  ASSERT_TRUE(caller.ReadUntil(kPrompt, door));
  ::fcntl(caller.fd, F_SETFL, ::fcntl(caller.fd, F_GETFL) | O_NONBLOCK);
  const std::string paste(3000000, 'x');  // 270 s of line time at 115200
  size_t sent = 0;
  int unsent = 0, unsentBefore = INT32_MAX;  // what the caller's side still holds
  for (auto moved = Clock::now(); Clock::now() - moved < std::chrono::milliseconds(500);) {
    long n = sent < paste.size() ? ::send(caller.fd, paste.data() + sent, paste.size() - sent, MSG_NOSIGNAL) : 0;
    if (n > 0) sent += size_t(n);
    ASSERT_EQ(::ioctl(caller.fd, TIOCOUTQ, &unsent), 0);
    if (n > 0 || unsent < unsentBefore) moved = Clock::now();
    unsentBefore = unsent;
    if (n <= 0) ::poll(nullptr, 0, 20);
  }
  ASSERT_GT(sent, size_t(2150000)) << "more than the door's input queue of 2 MiB";
  if (reset) {
    linger abort{1, 0};
    ::setsockopt(caller.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(caller.fd);
  caller.fd = -1;
  auto hungUp = Clock::now();
  EXPECT_EQ(door.Wait(std::chrono::seconds(30)), 0) << tree.StdErr();
  EXPECT_LT(Clock::now() - hungUp, std::chrono::seconds(1));
  auto drop = vtest::ReadBytes(tree.bbs.dropFile);
  EXPECT_EQ(drop[vtest::FieldOf(door::DropFileLayout(), "carrierDropped").offset], 1);
}

TEST(LineDoor, ACallerWhoPastesMoreThanTheDoorQueuesAndHangsUpEndsTheDoorAtOnce) {
  Tree tree(115200);
  DoorOnSocket line(tree);
  PasteMoreThanTheDoorQueuesAndHangUp(line.door, line.caller, tree, false);
}

// Over TCP the end of the connection reaches the door's host only behind
// the paste (the kernel's buffers hold what the door's queue has no room
// for): the door reads and drops what does not fit, so an ordinary close
// is seen as soon as it comes, as a reset is.
TEST(LineDoor, ATcpCallerWhoPastesMoreThanTheDoorQueuesAndHangsUpEndsTheDoorAtOnce) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Tree tree(115200);
    int port = 0;
    int listener = LoopbackListener(port);
    ASSERT_GE(listener, 0);
    Door door(tree, "connect:127.0.0.1:" + std::to_string(port));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the door did not connect";
    Caller caller(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);
    ASSERT_GE(caller.fd, 0);
    PasteMoreThanTheDoorQueuesAndHangUp(door, caller, tree, reset);
  }
}

// Told to end by a signal in the middle of its bulletin at 300 bps (a
// minute of line time), the door does not wait for its line to take the
// rest: it ends, its drop file written back, within two seconds.
TEST(LineDoor, ASignalEndsTheDoorOnASlowLineAtOnce) {
  Tree tree(300);
  DoorOnSocket line(tree);
  // The door's first bytes: it runs, and has taken SIGTERM over.
  for (auto end = Clock::now() + kPatience; line.caller.got.size() < 20 && Clock::now() < end;)
    line.caller.ReadUntil(kPrompt, line.door, std::chrono::seconds(1));
  ASSERT_GE(line.caller.got.size(), 20u) << tree.StdErr();
  ASSERT_EQ(::kill(line.door.pid, SIGTERM), 0);
  auto told = Clock::now();
  EXPECT_EQ(line.door.Wait(std::chrono::seconds(30)), 0) << tree.StdErr();
  EXPECT_LT(Clock::now() - told, std::chrono::seconds(2));
  EXPECT_TRUE(tree.DropFileRewritten());
  EXPECT_GT(tree.SecondsLeft(), 1800 - 120);
  EXPECT_EQ(line.caller.got.find(kPrompt), std::string::npos) << "the rest of the bulletin was dropped";
}

TEST(LineDoor, FailedConnectIsSaidAndTheLineHasNoCarrier) {
  Tree tree;
  vtest::ReservedPort reserved;  // nobody listens there
  ASSERT_TRUE(reserved.ok());
  const int port = reserved.port();
  Door door(tree, "connect:127.0.0.1:" + std::to_string(port));
  ASSERT_GT(door.pid, 0);
  EXPECT_EQ(door.Wait(), 0);
  std::string err = tree.StdErr();
  EXPECT_NE(err.find("VISTORG_COM1"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
}

}  // namespace
