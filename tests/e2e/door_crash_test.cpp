// The built door stopped from outside: killed at any moment (some in the
// middle of its write-back), stopped and continued in the middle of the
// bulletin, and left by the sysop's terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "records/bbs_records.h"
#include "tests/support/bbs_tree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kDoor = std::string(VISTORG_BINARY_DIR) + "/vistorg";
const std::string kPrompt = "Space to Resume";

using TempTree = vtest::TempBbsTree;

// The door on node 1 of the tree, with standard input and output on in and
// out (standard error dropped) and env on top of SYSTEM.
pid_t StartDoor(const vtest::BbsTree& t, int in, int out, const std::vector<std::string>& env = {}) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDWR);
  if (::chdir(t.doorsDir.c_str()) != 0) _exit(120);
  ::dup2(in >= 0 ? in : null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(null, 2);
  ::setenv("SYSTEM", t.root.c_str(), 1);
  for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
  ::execl(kDoor.c_str(), kDoor.c_str(), "1", static_cast<char*>(nullptr));
  _exit(121);
}

// True once the door has taken SIGTERM over, within limit.
bool CatchesSigterm(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigCgt:", 0) == 0 && ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1))
        return true;
    ::poll(nullptr, 0, 1);
  }
  return false;
}

// The exit status once the child ends within limit, else it is killed: -1.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  int st = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return st;
    ::poll(nullptr, 0, 5);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -1;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every byte of the drop file but the time left is the old one's, and the
// time left is the old or a little less: the old record or the new, whole.
void ExpectOldOrNewWhole(const std::vector<uint8_t>& before, const std::vector<uint8_t>& now) {
  ASSERT_EQ(now.size(), door::kDropFileSize);
  const size_t at = vtest::FieldOf(door::DropFileLayout(), "secondsLeft").offset;
  for (size_t i = 0; i < now.size(); ++i) {
    if (i < at || i >= at + 4) {
      ASSERT_EQ(now[i], before[i]) << "byte " << i;
    }
  }
  int32_t was = door::ReadI32(before.data(), at), left = door::ReadI32(now.data(), at);
  EXPECT_LE(left, was);
  EXPECT_GT(left, was - 60);
}

// ---------------------------------------------------------------- SIGKILL

TEST(DoorCrash, KilledAtAnyMomentLeavesTheOldDropFileOrTheNewWhole) {
  TempTree tree;
  const std::string& drop = tree.bbs.dropFile;
  const std::vector<uint8_t> before = vtest::ReadBytes(drop);
  std::mt19937 rng(20260);
  constexpr int kRuns = 40;
  int writtenBack = 0, runsLeavingACopy = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ino_t inode = InodeOf(drop);
    pid_t pid = StartDoor(tree.bbs, -1, -1);
    ASSERT_GT(pid, 0);
    if (run % 2 == 0) {
      // Somewhere in start-up, or at the prompt.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
    } else {
      // At the prompt: SIGTERM starts the shutdown, and the kill comes
      // somewhere in it or after it.
      ASSERT_TRUE(CatchesSigterm(pid, std::chrono::seconds(10)));
      ::kill(pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    ::kill(pid, SIGKILL);
    ASSERT_NE(Reap(pid, std::chrono::seconds(10)), -1);
    ASSERT_NO_FATAL_FAILURE(ExpectOldOrNewWhole(before, vtest::ReadBytes(drop)));
    if (InodeOf(drop) != inode) ++writtenBack;
    if (fs::exists(drop + ".$$$")) ++runsLeavingACopy;
  }
  RecordProperty("writtenBack", writtenBack);
  RecordProperty("runsLeavingACopy", runsLeavingACopy);
  // A run to its end takes away what a killed write-back left beside the
  // drop file.
  pid_t pid = StartDoor(tree.bbs, -1, -1);
  ASSERT_TRUE(CatchesSigterm(pid, std::chrono::seconds(10)));
  ::kill(pid, SIGTERM);
  int st = Reap(pid, std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ExpectOldOrNewWhole(before, vtest::ReadBytes(drop));
  for (const auto& entry : fs::directory_iterator(fs::path(drop).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("$$$"), std::string::npos) << entry.path();
}

// ---------------------------------------------------------------- SIGSTOP

// What a caller on an inherited socket receives up to the pause prompt;
// halfway the door is stopped for a while when stopAfter says so.
std::string BulletinAsReceived(const TempTree& tree, size_t stopAfter) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair failed";
  int doorEnd = ::fcntl(sv[0], F_DUPFD, 10);  // without close-on-exec: the door inherits it
  ::close(sv[0]);
  pid_t pid = StartDoor(tree.bbs, -1, -1, {"VISTORG_COM1=fd:" + std::to_string(doorEnd)});
  ::close(doorEnd);
  std::string got;
  bool stopped = false;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  char buf[512];
  while (got.find(kPrompt) == std::string::npos && Clock::now() < deadline) {
    pollfd p{sv[1], POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(sv[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (stopAfter && !stopped && got.size() >= stopAfter) {
      stopped = true;
      ::kill(pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      ::kill(pid, SIGCONT);
    }
  }
  size_t prompt = got.find(kPrompt);
  if (prompt != std::string::npos) got.resize(prompt + kPrompt.size());
  if (::write(sv[1], "\r", 1) != 1) got += "[no Enter]";
  int st = Reap(pid, std::chrono::seconds(20));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) got += "[door failed]";
  ::close(sv[1]);
  return got;
}

TEST(DoorCrash, StoppedAndContinuedInTheBulletinLosesNoByte) {
  vtest::TreeOptions o;
  o.localLogin = 0;
  TempTree tree(o);
  std::vector<uint8_t> drop = vtest::ReadBytes(tree.bbs.dropFile);
  vtest::SetNumber(drop, door::DropFileLayout(), "baudRate", 115200);
  vtest::WriteBytes(tree.bbs.dropFile, drop);
  const std::string plain = BulletinAsReceived(tree, 0);
  ASSERT_NE(plain.find(kPrompt), std::string::npos) << plain.size() << " bytes";
  ASSERT_GT(plain.size(), 1000u);
  const std::string stopped = BulletinAsReceived(tree, plain.size() / 3);
  EXPECT_EQ(stopped.size(), plain.size());
  EXPECT_TRUE(stopped == plain) << "the stopped run received other bytes";
}

// ---------------------------------------------------------------- the terminal going away

// The sysop's terminal closes while the door waits at its prompt. The
// terminal is not the door's controlling terminal, so no SIGHUP comes: the
// door learns it from the terminal itself, and ends as for a hang-up, with
// the drop file written back.
TEST(DoorCrash, TheSysopsTerminalGoingAwayEndsTheDoorWithItsDropFile) {
  TempTree tree;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  ino_t inode = InodeOf(tree.bbs.dropFile);
  const std::vector<uint8_t> before = vtest::ReadBytes(tree.bbs.dropFile);
  pid_t pid = StartDoor(tree.bbs, slave, slave, {"TERM=xterm", "LANG=C.UTF-8"});
  ASSERT_GT(pid, 0);
  ::close(slave);
  // The prompt is on the sysop's screen once "Resume" has been drawn.
  std::string screen;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (screen.find("Resume") == std::string::npos && Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, size_t(n));
  }
  ASSERT_NE(screen.find("Resume"), std::string::npos) << screen.size() << " bytes drawn";
  ::close(master);
  int st = Reap(pid, std::chrono::seconds(10));
  ASSERT_NE(st, -1) << "the door went on without its terminal";
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(InodeOf(tree.bbs.dropFile), inode) << "the drop file was not written back";
  ExpectOldOrNewWhole(before, vtest::ReadBytes(tree.bbs.dropFile));
}

}  // namespace
