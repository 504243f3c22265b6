// Another BBS program running Vistorg through `sysx door`, from outside:
// the test plays the board. It answers a telnet caller on loopback, writes
// DOOR32.SYS with the caller's socket as the handle and starts sysx with the
// socket inherited; or it hands the caller over on standard input and
// output with a DOOR.SYS, whose time left comes back.
#include <gtest/gtest.h>

#include <fstream>

#include "records/bbs_records.h"
#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;

void Put(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string Door32(int handle, const std::string& name, int node) {
  return "2\r\n" + std::to_string(handle) + "\r\n115200\r\nTest Board 1.0\r\n17\r\n" + name + "\r\n" + name +
         "\r\n50\r\n30\r\n1\r\n" + std::to_string(node) + "\r\n";
}

// A listening socket on a free loopback port.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

vtest::ChildProcess::Options DoorCommand(const std::vector<std::string>& args) {
  vtest::ChildProcess::Options o;
  o.argv = {SysxBinary(), "door"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

// One caller, start to end: the board accepts, writes the drop file with
// the caller's socket, runs sysx door, and speaks to the caller again once
// the door is done. The caller's whole screen.
std::string CallThroughDoor32(const std::string& tree, const std::string& name, int node) {
  int port = 0;
  int listener = ListenLoopback(port);
  EXPECT_GE(listener, 0);
  TelnetClient caller(port);
  int line = ::accept(listener, nullptr, nullptr);  // inherited by the door: no close-on-exec
  ::close(listener);
  EXPECT_GE(line, 0);
  std::string drop = tree + ".node" + std::to_string(node) + ".door32.sys";
  Put(drop, Door32(line, name, node));
  vtest::ChildProcess sysx(DoorCommand({"--drop", drop, "--tree", tree}));
  EXPECT_TRUE(caller.WaitFor("Space to Resume", 30000)) << caller.text() << sysx.Output();
  caller.Send(" ");
  EXPECT_EQ(sysx.Wait(std::chrono::seconds(30)), 0) << sysx.Output();
  // The board still has its caller.
  const char back[] = "\r\nBack at the board.\r\n";
  EXPECT_EQ(::send(line, back, sizeof back - 1, MSG_NOSIGNAL), ssize_t(sizeof back - 1));
  EXPECT_TRUE(caller.WaitFor("Back at the board.", 5000)) << caller.text();
  EXPECT_FALSE(caller.closedByServer());
  // The door sent no telnet negotiation of its own: the board had done it.
  EXPECT_TRUE(caller.events().empty()) << caller.events().front();
  ::close(line);
  return caller.text();
}

TEST(SysxDoor, ATelnetCallerOfAnotherBoardGetsTheBulletinAndStaysConnected) {
  TempDir dir;
  std::string tree = dir.path + "/board";
  std::string first = CallThroughDoor32(tree, "Ada Lovelace", 2);
  EXPECT_NE(first.find("NaMe"), std::string::npos);

  std::string second = CallThroughDoor32(tree, "Grace Hopper", 3);
  size_t row1 = second.find("Ada Lovelace");
  EXPECT_NE(row1, std::string::npos) << "the first caller is not in the second's bulletin:\n" << second;
  // The board's own callers only: no sample call of sysx init's.
  EXPECT_EQ(first.find("Qwerty Quarterm"), std::string::npos);
  EXPECT_EQ(second.find("Qwerty Quarterm"), std::string::npos);
}

// DOOR.SYS with the caller on standard input and output, as one socket or
// as two pipes: the bulletin reaches the caller, and the time left the
// door ends with is DOOR.SYS's seconds and minutes left.
TEST(SysxDoor, ACallerOnStandardInputAndOutputAndTheTimeLeftGivenBack) {
  for (bool pipes : {false, true}) {
    SCOPED_TRACE(pipes ? "two pipes" : "one socket");
    TempDir dir;
    std::string tree = dir.path + "/board";
    std::string drop = dir.path + "/DOOR.SYS";
    std::string doorSys;
    const char* lines[] = {"COM1:", "38400", "8", "4", "38400", "Y", "Y", "Y", "Y", "Ed Stdio", "Pipe Town", "",
                           "", "", "20", "3", "01/01/99", "1800", "30", "GR", "24", "N", "", "", "01/01/99", "9",
                           "Z", "0", "0", "0", "9999"};
    for (const char* l : lines) doorSys += std::string(l) + "\r\n";
    Put(drop, doorSys);

    int in[2], out[2];  // the caller writes in[1] and reads out[0]
    if (pipes) {
      ASSERT_EQ(::pipe(in), 0);
      ASSERT_EQ(::pipe(out), 0);
    } else {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      in[0] = out[1] = pair[1];
      in[1] = out[0] = ::dup(pair[0]);
      ::close(pair[0]);
    }
    vtest::ChildProcess::Options o;
    o.argv = {"/bin/sh", "-c", "exec \"$0\" door --drop \"$1\" --tree \"$2\" --stdio <&" + std::to_string(in[0]) +
                                   " >&" + std::to_string(out[1]) + " " +
                                   std::to_string(in[1]) + ">&- " + std::to_string(out[0]) + "<&-",
              SysxBinary(), drop, tree};
    vtest::ChildProcess sysx(o);
    ::close(in[0]);
    if (out[1] != in[0]) ::close(out[1]);
    std::string seen;
    long long end = NowMs() + 30000;
    while (seen.find("Space to Resume") == std::string::npos && NowMs() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
    }
    ASSERT_NE(seen.find("Space to Resume"), std::string::npos) << seen << sysx.Output();
    EXPECT_NE(seen.find("NaMe"), std::string::npos);
    ::usleep(1100 * 1000);  // a second of the caller's time goes by
    ASSERT_EQ(::write(in[1], " ", 1), 1);
    EXPECT_EQ(sysx.Wait(std::chrono::seconds(30)), 0) << sysx.Output();
    ::close(in[1]);
    if (out[0] != in[1]) ::close(out[0]);

    door::DropFileRecord node;
    std::string rec = Slurp(tree + "/NODE4/SXDOOR.4");
    ASSERT_EQ(rec.size(), door::kDropFileSize);
    std::copy(rec.begin(), rec.end(), node.raw.begin());
    door::DecodeDropFile(node);
    EXPECT_LT(node.secondsLeft, 1800);
    EXPECT_GT(node.secondsLeft, 1700);
    std::string expected;
    for (size_t i = 0; i < std::size(lines); ++i)
      expected += (i == 17   ? std::to_string(node.secondsLeft)
                   : i == 18 ? std::to_string(node.secondsLeft / 60)
                             : std::string(lines[i])) +
                  "\r\n";
    EXPECT_EQ(Slurp(drop), expected);
    EXPECT_EQ(std::to_string(node.secondsLeft / 60), "29");
  }
}

}  // namespace
