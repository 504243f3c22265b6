// sysx serve facing the internet: callers who stall, flood, abuse the
// telnet negotiation or come too many at once, a log nobody reads, and what
// a door inherits. Short time-outs through the flags keep each test quick.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <sstream>

#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;

std::string FdDoor() { return std::string(VISTORG_SOURCE_DIR) + "/tests/sysx/fd_door.sh"; }

class ServeGuard : public ServeTreeTest {
 protected:
  // All three nodes, node 1 too, for callers.
  std::unique_ptr<ServeProcess> Serve(std::vector<std::string> extra = {}, const std::string& door = FakeDoor()) {
    extra.insert(extra.begin(), {"--nodes", "3"});
    return StartServe(door, std::move(extra));
  }
};

TEST_F(ServeGuard, TheLoginTimeOutCountsFromTheConnectionNotFromTheLastByte) {
  auto serve = Serve({"--login-timeout", "1"});
  TelnetClient c(serve->port());
  ASSERT_TRUE(c.WaitFor("What is your name? ")) << c.text();
  // A telnet NOP every 200 ms, and a name begun but never ended: neither
  // holds the prompt open past the second from the connection.
  long long start = NowMs();
  c.Send("Slow");
  while (!c.closedByServer() && NowMs() - start < 5000) {
    c.SendRaw("\xff\xf1");
    c.Pump(200);
  }
  EXPECT_TRUE(c.closedByServer());
  EXPECT_LT(NowMs() - start, 3000);
  EXPECT_NE(c.text().find("Time is up: no name within 1 seconds"), std::string::npos) << c.text();
  EXPECT_TRUE(serve->WaitForOutput("login time-out, no name after 1 s", 5000)) << serve->output();
}

TEST_F(ServeGuard, ANameLongerThanTheFieldIsCutAndTheRestIgnored) {
  auto serve = Serve();
  TelnetClient c(serve->port());
  ASSERT_TRUE(c.WaitFor("What is your name? ")) << c.text();
  c.Send(std::string(200000, 'n') + "\r\n");
  ASSERT_TRUE(c.WaitFor("Press a key", 10000)) << c.text().substr(0, 300);
  EXPECT_NE(c.text().find("CALLER name=[" + std::string(30, 'n') + "]"), std::string::npos);
  // One bell for each batch refused, not one for every byte.
  EXPECT_LT(Count(c.text(), "\a"), 400u);
}

TEST_F(ServeGuard, CallersBeyondTheCapsAreToldTheBoardIsBusyAtOnce) {
  // The caps count callers who came in: two on nodes from 127.0.0.1.
  auto serve = Serve({"--max-per-address", "2", "--max-callers", "3"});
  TelnetClient a(serve->port()), b(serve->port());
  for (TelnetClient* c : {&a, &b}) {
    ASSERT_TRUE(c->WaitFor("What is your name? "));
    c->Send("Capped\r\n");
    ASSERT_TRUE(c->WaitFor("Press a key")) << c->text();
  }

  struct Case {
    const char* from;
    bool busy;
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "2 callers at once from 127.0.0.1"},
      {"127.0.0.2", false, ""},
      {"127.0.0.3", true, "3 callers at once in total"},
  };
  std::vector<std::unique_ptr<TelnetClient>> kept;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.from);
    auto c = std::make_unique<TelnetClient>(serve->port(), "xterm", true, k.from);
    long long start = NowMs();
    if (k.busy) {
      EXPECT_TRUE(c->WaitFor("All nodes are busy", 2000)) << c->text();
      EXPECT_TRUE(c->WaitClosed(2000));
      EXPECT_LT(NowMs() - start, 1000);
      EXPECT_TRUE(serve->WaitForOutput(k.why, 2000)) << serve->output();
    } else {
      EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
      c->Send("Third\r\n");
      EXPECT_TRUE(c->WaitFor("Press a key")) << c->text();
    }
    kept.push_back(std::move(c));
  }
}

TEST_F(ServeGuard, NegotiationAbuseHoldsUpNoOtherCaller) {
  auto serve = Serve({"--login-timeout", "4"});
  // Thousands of WILL and DO that each want an answer, from a caller who
  // reads nothing; an endless subnegotiation; IAC as the last byte.
  TelnetClient flood(serve->port(), "", false);
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += std::string("\xff\xfb") + char(i % 256) + "\xff\xfd" + char(i % 256);
  flood.SendRaw(burst + "Nobody\xff");
  TelnetClient sub(serve->port(), "", false);
  sub.SendRaw("\xff\xfa\x63" + std::string(100000, 'x'));

  long long start = NowMs();
  TelnetClient c(serve->port(), "xterm", true, "127.0.0.2");
  ASSERT_TRUE(c.WaitFor("What is your name? ", 5000)) << c.text();
  c.Send("Patient\r\n");
  ASSERT_TRUE(c.WaitFor("Press a key", 5000)) << c.text();
  EXPECT_LT(NowMs() - start, 3500);  // well before the abusers' time-out
  c.Send("x");
  EXPECT_TRUE(c.WaitFor("Thanks for calling!"));

  // Every abuser is let go, by the time-out at the latest.
  EXPECT_TRUE(WaitUntil([&] { return Count(serve->output(), "127.0.0.1:") >= 2; }, 10000)) << serve->output();
  EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(serve->pid()).empty(); }, 8000)) << ChildrenOf(serve->pid());
}

TEST_F(ServeGuard, ConnectAndResetTwoThousandTimesLeavesNothingBehind) {
  auto serve = Serve({"--login-timeout", "2"});
  int fdsBefore = CountFds(serve->pid());
  ASSERT_GT(fdsBefore, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(serve->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 2000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    if (i % 100 == 0) serve->output();  // keep the log flowing
  }
  // Each connection ends in one log line (turned away, or gone before a
  // name) once serve has taken it from the queue.
  EXPECT_TRUE(WaitUntil([&] { return Count(serve->output(), "127.0.0.1:") >= 2000; }, 10000))
      << Count(serve->output(), "127.0.0.1:");
  EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(serve->pid()).empty(); }, 10000)) << ChildrenOf(serve->pid());
  EXPECT_TRUE(WaitUntil([&] { return CountFds(serve->pid()) == fdsBefore; }, 5000))
      << CountFds(serve->pid()) << " descriptors, " << fdsBefore << " before";

  // And the board still answers.
  TelnetClient c(serve->port());
  EXPECT_TRUE(c.WaitFor("What is your name? ")) << c.text();
}

TEST_F(ServeGuard, ADoorGetsOnlyTheDescriptorsItNeedsAndItsErrorsGoToTheLog) {
  // A descriptor serve was started with and does not close on exec.
  std::string marker = tree.path + "/inherited-marker";
  int inherited = open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(inherited, 0);
  auto serve = Serve({}, FdDoor());
  close(inherited);
  // Another caller's socket is open in serve too; at the name prompt it
  // holds no node, so the counter gets the first, node 1.
  TelnetClient other(serve->port()), c(serve->port());
  ASSERT_TRUE(other.WaitFor("What is your name? "));
  ASSERT_TRUE(c.WaitFor("What is your name? "));
  c.Send("Counter\r\n");
  ASSERT_TRUE(c.WaitFor("DONE")) << c.text();

  size_t at = c.text().find("FDS ");
  ASSERT_NE(at, std::string::npos) << c.text();
  std::istringstream fds(c.text().substr(at + 4, c.text().find('\r', at) - at - 4));
  std::set<std::string> numbers;
  for (std::string entry; fds >> entry;) {
    numbers.insert(entry.substr(0, entry.find('=')));
    EXPECT_EQ(entry.find("inherited-marker"), std::string::npos) << entry;
  }
  // 4 is the node's lock, which the door holds for its life.
  EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2", "3", "4"})) << c.text();
  EXPECT_NE(c.text().find(" 3=socket:"), std::string::npos) << c.text();
  EXPECT_NE(c.text().find(" 4=" + tree.path + "/LOCKS/node1.lock"), std::string::npos) << c.text();
  EXPECT_NE(c.text().find(" 0=/dev/null 1=/dev/null 2=pipe:"), std::string::npos) << c.text();
  EXPECT_TRUE(serve->WaitForOutput("node 1 door: fd door: hello on standard error", 5000)) << serve->output();
}

// serve with its standard output on a pipe that is read only up to the
// first line: the log fills the pipe and stays full.
class UnreadServe {
 public:
  UnreadServe(const std::string& dir, const std::vector<std::string>& extra) : child_(Options(dir, extra)) {
    std::string first = child_.ReadLine(std::chrono::seconds(20));
    size_t at = first.find(" on 127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(first.c_str() + at + 14);
  }
  int port() const { return port_; }
  // SIGTERM; true when serve ends within ms.
  bool Stop(int ms) {
    child_.Signal(SIGTERM);
    child_.Wait(std::chrono::milliseconds(ms), vtest::ChildProcess::Reading::kNothing);
    return !child_.Running();
  }

 private:
  static vtest::ChildProcess::Options Options(const std::string& dir, const std::vector<std::string>& extra) {
    vtest::ChildProcess::Options o;
    o.argv = {SysxBinary(), "serve", dir, "--listen", "127.0.0.1:0"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.stderrPath = "-";
    o.pipeSize = 4096;
    return o;
  }
  vtest::ChildProcess child_;
  int port_ = 0;
};

TEST_F(ServeGuard, ALogNobodyReadsHoldsUpNoCallerAndNotTheShutdown) {
  UnreadServe serve(tree.path, {"--door", FakeDoor(), "--nodes", "1"});
  ASSERT_GT(serve.port(), 0);
  // Callers who leave at once, each a log line, until the small pipe is
  // long full; then callers one after another on the one node: each must
  // find the node free again.
  for (int i = 0; i < 150; ++i) {
    TelnetClient quick(serve.port());
    quick.Close();
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<TelnetClient> c;
    // The quick callers may still hold the node for a moment.
    ASSERT_TRUE(WaitUntil(
        [&] {
          c = std::make_unique<TelnetClient>(serve.port());
          return c->WaitFor("What is your name? ", 3000);
        },
        8000));
    c->Send("Caller\r\n");
    ASSERT_TRUE(c->WaitFor("Press a key", 5000)) << c->text();
    c->Send("x");
    EXPECT_TRUE(c->WaitFor("Thanks for calling!", 5000)) << c->text();
    EXPECT_TRUE(c->WaitClosed(5000));
  }
  EXPECT_TRUE(serve.Stop(5000));
}

}  // namespace
