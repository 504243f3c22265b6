// sysx serve's front gate from outside: strangers who connect and say
// nothing on every way in, more connections than the caps allow, an
// address that hammers the board, the sysop's deny and allow lists, and a
// serve that has run out of descriptors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "bench/web_client.h"
#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;

int PortAfter(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + text.size());
}

// The CPU time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// The clock ticks a process uses over the next ms, and the ticks that pass.
std::pair<long, long> CpuOver(pid_t pid, int ms) {
  long before = CpuTicks(pid);
  long long start = NowMs();
  WaitUntil([] { return false; }, ms);
  return {CpuTicks(pid) - before, long((NowMs() - start) * sysconf(_SC_CLK_TCK) / 1000)};
}

// A bare TCP connection from a loopback address that sends what it is
// given and reads what comes.
class Bare {
 public:
  Bare(int port, const char* from = "127.0.0.1", const std::string& send = "") {
    fd_ = ConnectFrom(port, from, connected_);
    if (!send.empty()) [[maybe_unused]] ssize_t n = ::send(fd_, send.data(), send.size(), MSG_NOSIGNAL);
  }
  ~Bare() { close(fd_); }
  bool connected() const { return connected_; }
  // Reads until the far end closes or ms pass; true when it closed.
  bool ReadToClose(int ms) {
    long long end = NowMs() + ms;
    for (;;) {
      long long left = end - NowMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, size_t(n));
    }
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

class ServeGate : public ServeTreeTest {
 protected:
  // Every way in, the fake door; extra options after.
  void Serve(std::vector<std::string> extra = {}, const std::string& door = FakeDoor()) {
    std::vector<std::string> args{"--ssh", "127.0.0.1:0", "--rlogin", "127.0.0.1:0", "--web", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    serve = StartServe(door, args);
    const std::string& out = serve->output();
    ssh = PortAfter(out, " ssh on 127.0.0.1:");
    rlogin = PortAfter(out, " rlogin on 127.0.0.1:");
    web = PortAfter(out, " web on 127.0.0.1:");
    ASSERT_TRUE(ssh > 0 && rlogin > 0 && web > 0) << out;
  }
  // Strangers who connect and say nothing (or not enough) on every way in.
  std::vector<std::unique_ptr<Bare>> Strangers(int each, const char* from = "127.0.0.1") {
    std::vector<std::unique_ptr<Bare>> s;
    for (int i = 0; i < each; ++i) {
      s.push_back(std::make_unique<Bare>(ssh, from));
      s.push_back(std::make_unique<Bare>(rlogin, from));
      s.push_back(std::make_unique<Bare>(web, from));
      s.push_back(std::make_unique<Bare>(web, from, "GET / HTTP/1.1\r\nHost: bbs"));  // half a request
    }
    return s;
  }
  std::unique_ptr<TelnetClient> Call(const std::string& name, const char* from = nullptr) {
    auto c = std::make_unique<TelnetClient>(serve->port(), "xterm", true, from);
    EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
    c->Send(name + "\r\n");
    EXPECT_TRUE(c->WaitFor("Press a key")) << c->text();
    return c;
  }
  RunResult Bans(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {SysxBinary(), "bans", tree.path});
    return RunProgram(args);
  }
  std::unique_ptr<ServeProcess> serve;
  int ssh = 0, rlogin = 0, web = 0;
};

TEST_F(ServeGate, StrangersStillOpeningHoldNoNodeOnAOneNodeBoard) {
  Serve({"--nodes", "2-2"});
  auto strangers = Strangers(2, "127.0.0.3");
  TelnetClient silent(serve->port()), quiet(serve->port());  // at the name prompt, typing nothing
  ASSERT_TRUE(silent.WaitFor("What is your name? ")) << silent.text();
  ASSERT_TRUE(quiet.WaitFor("What is your name? ")) << quiet.text();
  EXPECT_EQ(silent.text().find("node"), std::string::npos) << silent.text();

  auto ray = Call("Real Ray");
  EXPECT_NE(ray->text().find("Starting the door, node 2..."), std::string::npos) << ray->text();
  EXPECT_NE(ray->text().find("FAKE DOOR node=2"), std::string::npos) << ray->text();
  EXPECT_EQ(serve->output().find("busy"), std::string::npos) << serve->output();

  // With the one node taken, the next caller is told so at once.
  TelnetClient next(serve->port());
  EXPECT_TRUE(next.WaitFor("All nodes are busy")) << next.text();
  EXPECT_EQ(next.text().find("What is your name?"), std::string::npos) << next.text();
  ray->Send("x");
  EXPECT_TRUE(ray->WaitClosed());
}

TEST_F(ServeGate, TheBoardClosesAtOnceWhateverIsStillOpening) {
  Serve();
  auto strangers = Strangers(2, "127.0.0.3");
  TelnetClient silent(serve->port());
  ASSERT_TRUE(silent.WaitFor("What is your name? ")) << silent.text();
  // Every stranger's connection is taken and opening (the kernel's list
  // of children ends each with a space).
  ASSERT_TRUE(WaitUntil([&] { return Count(ChildrenOf(serve->pid()), " ") >= 9; }, 10000))
      << ChildrenOf(serve->pid());
  long long start = NowMs();
  serve->Signal(SIGTERM);
  ASSERT_TRUE(serve->WaitForOutput(" closed\n", 2000)) << serve->output();
  EXPECT_LT(NowMs() - start, 2000);
  const std::string& out = serve->output();
  for (const char* way : {"(ssh)", "(rlogin)", "(web)", "(telnet)"}) {
    SCOPED_TRACE(way);
    EXPECT_NE(out.find(std::string(way) + ": opening ended, the board is closing"), std::string::npos) << out;
  }
  EXPECT_EQ(Count(out, "opening ended, the board is closing"), 9u) << out;
  EXPECT_TRUE(silent.WaitFor("The board is closing")) << silent.text();
}

TEST_F(ServeGate, ConnectionsBeyondTheCapsCostNoProcessAndOneLogLine) {
  Serve({"--max-per-address", "1", "--ban-after", "off"});
  auto held = Call("Held Harry", "127.0.0.2");
  std::string children = ChildrenOf(serve->pid());
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    TelnetClient telnet(serve->port(), "xterm", true, "127.0.0.2");
    EXPECT_TRUE(telnet.WaitFor("All nodes are busy", 2000)) << telnet.text();
    Bare page(web, "127.0.0.2", "GET /call HTTP/1.1\r\n\r\n"), key(ssh, "127.0.0.2");
    EXPECT_TRUE(page.ReadToClose(2000));
    EXPECT_EQ(page.got().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << page.got();
    EXPECT_NE(page.got().find("All nodes are busy"), std::string::npos) << page.got();
    EXPECT_TRUE(key.ReadToClose(2000));
    EXPECT_EQ(ChildrenOf(serve->pid()), children);
  }
  // The log's writer may be a moment behind the callers.
  EXPECT_TRUE(serve->WaitForOutput("turned away, 1 caller at once from 127.0.0.2", 2000)) << serve->output();
  EXPECT_EQ(Count(serve->output(), "busy: "), 1u) << serve->output();

  held->Send("x");
  EXPECT_TRUE(held->WaitClosed());
  EXPECT_TRUE(serve->WaitForOutput("busy: 127.0.0.2 let in again; 29 more connections from it were turned away", 5000))
      << serve->output();
}

// Behind the web proxy every connection comes from the proxy's address:
// the caps and the bans go by the caller's, as the proxy forwards it.
TEST_F(ServeGate, BehindTheWebProxyTheCapsAndBansGoByTheForwardedAddress) {
  // A door that takes any line, the web's too.
  Serve({"--nodes", "3", "--web-proxy", "127.0.0.1", "--max-per-address", "1", "--ban-after", "3/60"},
        std::string(VISTORG_SOURCE_DIR) + "/tests/sysx/line_door.sh");
  bench::WebClients clients(web);
  auto from = [&](const std::string& address) {
    bench::WebClients::Call call;
    call.headers = "X-Forwarded-For: " + address + "\r\n";
    return clients.Connect(call);
  };
  auto ended = [&](size_t c) { return clients.At(c).closed || clients.At(c).failed; };
  // One caller of 198.51.100.7 comes in; the next one of that address is
  // told the board is busy, one of another address is not.
  size_t first = from("198.51.100.7");
  ASSERT_TRUE(clients.WaitFor(first, "What is your name? ", 10000)) << clients.At(first).received;
  clients.Send(first, "Proxied Pat\r");
  ASSERT_TRUE(clients.WaitFor(first, "Space to Resume", 10000)) << clients.At(first).received;
  size_t second = from("198.51.100.7"), other = from("198.51.100.8");
  EXPECT_TRUE(clients.WaitFor(second, "All nodes are busy", 10000)) << clients.At(second).received;
  EXPECT_TRUE(clients.WaitFor(other, "What is your name? ", 10000)) << clients.At(other).received;
  EXPECT_TRUE(serve->WaitForOutput("turned away, 1 caller at once from 198.51.100.7", 5000)) << serve->output();

  // The third connection of 198.51.100.7 starts its ban: it is let go
  // without a word; the proxy itself is never banned.
  size_t third = from("198.51.100.7");
  ASSERT_TRUE(clients.Until([&] { return ended(third); }, 10000));
  EXPECT_EQ(clients.At(third).received.find("What is your name?"), std::string::npos) << clients.At(third).received;
  EXPECT_TRUE(serve->WaitForOutput("ban: 198.51.100.7 banned for ", 5000)) << serve->output();
  size_t more = from("198.51.100.9");
  EXPECT_TRUE(clients.WaitFor(more, "What is your name? ", 10000)) << clients.At(more).received;
  EXPECT_EQ(serve->output().find("ban: 127.0.0.1"), std::string::npos) << serve->output();
}

TEST_F(ServeGate, AnAddressThatHammersIsBannedForAWhileAndLongerWhenItComesBack) {
  // Bans long enough for the look at them below on a loaded machine.
  Serve({"--ban-after", "3/60", "--ban-for", "4"});
  auto hammer = [&] {
    for (int i = 0; i < 2; ++i) {
      TelnetClient c(serve->port(), "xterm", true, "127.0.0.5");
      EXPECT_TRUE(c.WaitFor("What is your name? ")) << c.text();
    }
    // The third is closed before a byte is read or sent.
    Bare third(serve->port(), "127.0.0.5");
    EXPECT_TRUE(third.ReadToClose(2000));
    EXPECT_EQ(third.got(), "");
  };
  hammer();
  ASSERT_TRUE(serve->WaitForOutput("ban: 127.0.0.5 banned for 0m04s after 3 connections in 60 s", 2000))
      << serve->output();
  RunResult listed = Bans();
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out.rfind("127.0.0.5  until ", 0), 0u) << listed.out;
  // On every way in, while the ban lasts.
  std::string children = ChildrenOf(serve->pid());
  for (int port : {serve->port(), ssh, rlogin, web}) {
    Bare b(port, "127.0.0.5");
    EXPECT_TRUE(b.ReadToClose(2000)) << port;
    EXPECT_EQ(b.got(), "");
  }
  EXPECT_EQ(ChildrenOf(serve->pid()), children);
  ASSERT_TRUE(serve->WaitForOutput("ban: 127.0.0.5 ended; it may call again", 10000)) << serve->output();
  EXPECT_EQ(Bans().out, "No address is banned.\n");

  hammer();
  ASSERT_TRUE(serve->WaitForOutput("ban: 127.0.0.5 banned for 0m08s after 3 connections in 60 s (ban 2)", 2000))
      << serve->output();
  RunResult lifted = Bans({"--lift", "127.0.0.5"});
  EXPECT_EQ(lifted.out, "127.0.0.5's ban is lifted.\n") << lifted.out;
  EXPECT_TRUE(serve->WaitForOutput("ban: 127.0.0.5 lifted by the sysop (sysx bans)", 2000)) << serve->output();
  TelnetClient again(serve->port(), "xterm", true, "127.0.0.5");
  EXPECT_TRUE(again.WaitFor("What is your name? ")) << again.text();
}

TEST_F(ServeGate, TheSysopsListsDenyAndAllowAndAreReadAgainWhenTheyChange) {
  {
    std::ofstream allow(tree.path + "/ALLOW");
    allow << "# the sysop's own\n127.0.0.6\n";
  }
  Serve({"--ban-after", "2/60"});
  EXPECT_TRUE(serve->WaitForOutput(tree.path + "/ALLOW read: 1 entry", 2000)) << serve->output();
  for (int i = 0; i < 4; ++i) {
    TelnetClient c(serve->port(), "xterm", true, "127.0.0.6");
    EXPECT_TRUE(c.WaitFor("What is your name? ")) << c.text();
  }
  EXPECT_EQ(serve->output().find("ban: "), std::string::npos) << serve->output();

  {
    std::ofstream deny(tree.path + "/DENY");
    deny << "127.0.0.7  # one address\n127.0.9.0/24\nnot-an-address\n2001:db8::/32\n";
  }
  ASSERT_TRUE(serve->WaitForOutput(tree.path + "/DENY read: 3 entries", 5000)) << serve->output();
  EXPECT_TRUE(serve->WaitForOutput(tree.path + "/DENY line 3: not-an-address is not an address", 100))
      << serve->output();
  std::string children = ChildrenOf(serve->pid());
  for (const char* from : {"127.0.0.7", "127.0.9.200"})
    for (int port : {serve->port(), ssh, rlogin, web}) {
      SCOPED_TRACE(std::string(from) + " " + std::to_string(port));
      Bare b(port, from);
      EXPECT_TRUE(b.ReadToClose(2000));
      EXPECT_EQ(b.got(), "");
    }
  EXPECT_EQ(ChildrenOf(serve->pid()), children);
  // The log's writer may be a moment behind the refusals: the last one's
  // line says the others' are in.
  EXPECT_TRUE(serve->WaitForOutput("refused: 127.0.9.200:", 2000)) << serve->output();
  EXPECT_EQ(Count(serve->output(), "refused: 127.0.0.7:"), 1u) << serve->output();
  EXPECT_NE(serve->output().find("on the deny list " + tree.path + "/DENY"), std::string::npos) << serve->output();

  std::filesystem::remove(tree.path + "/DENY");
  ASSERT_TRUE(serve->WaitForOutput(tree.path + "/DENY is gone: no entries", 5000)) << serve->output();
  TelnetClient back(serve->port(), "xterm", true, "127.0.0.7");
  EXPECT_TRUE(back.WaitFor("What is your name? ")) << back.text();
}

// Whatever becomes of a connection (a call on a node, turned away busy,
// refused before a byte is read, an opening dropped as the oldest, a
// stranger who leaves in the opening), what serve opened for it goes with
// it: once every caller has gone, serve holds what it held idle.
TEST_F(ServeGate, EveryConnectionLeavesNoDescriptorOfItsOwnInServe) {
  { std::ofstream(tree.path + "/DENY") << "127.0.0.7\n"; }
  Serve({"--max-per-address", "1", "--max-openings-per-address", "2", "--ban-after", "off"});
  ASSERT_TRUE(serve->WaitForOutput(tree.path + "/DENY read: 1 entry", 5000)) << serve->output();
  const int idle = CountFds(serve->pid());
  ASSERT_GT(idle, 0);
  {
    auto held = Call("Held Harry", "127.0.0.2");
    TelnetClient busy(serve->port(), "xterm", true, "127.0.0.2");
    EXPECT_TRUE(busy.WaitFor("All nodes are busy", 2000)) << busy.text();
    Bare denied(ssh, "127.0.0.7");
    EXPECT_TRUE(denied.ReadToClose(2000));
    auto strangers = Strangers(1, "127.0.0.3");
    ASSERT_TRUE(serve->WaitForOutput("opening dropped, the oldest of 2 openings at once from 127.0.0.3", 5000))
        << serve->output();
    held->Send("x");
    EXPECT_TRUE(held->WaitClosed());
  }
  ASSERT_TRUE(serve->WaitForNoCallers(10000)) << ChildrenOf(serve->pid());
  // At most: the idle count may have caught a list being read again.
  EXPECT_TRUE(WaitUntil([&] { return CountFds(serve->pid()) <= idle; }, 5000))
      << CountFds(serve->pid()) << " descriptors, " << idle << " when idle";
}

TEST_F(ServeGate, OutOfDescriptorsServePausesInsteadOfSpinningAndRecovers) {
  Serve({"--ban-after", "off", "--max-openings", "1000", "--max-openings-per-address", "1000"});
  // A few descriptors to spare: each stranger still opening holds one of
  // serve's.
  rlimit low{rlim_t(CountFds(serve->pid()) + 4), rlim_t(CountFds(serve->pid()) + 4)};
  ASSERT_EQ(prlimit(serve->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
  std::vector<std::unique_ptr<Bare>> strangers;
  for (int i = 0; i < 12; ++i) strangers.push_back(std::make_unique<Bare>(ssh));
  ASSERT_TRUE(serve->WaitForOutput("cannot take connections: Too many open files", 5000)) << serve->output();
  auto [used, elapsedTicks] = CpuOver(serve->pid(), 1000);
  EXPECT_LT(used, elapsedTicks / 5) << used << " ticks of " << elapsedTicks;
  EXPECT_EQ(Count(serve->output(), "cannot take connections"), 1u) << serve->output();

  strangers.clear();
  ASSERT_TRUE(serve->WaitForOutput("taking connections again after ", 10000)) << serve->output();
  TelnetClient c(serve->port());
  EXPECT_TRUE(c.WaitFor("What is your name? ")) << c.text();
}

// poll itself refuses more descriptors than the process may have open:
// with the limit below the sockets serve waits on, every wait fails, and
// serve pauses between tries instead of spinning, says so once, and says
// so again when it waits as ever.
TEST_F(ServeGate, AWaitThatFailsPausesOnceLoggedAndRecovers) {
  Serve({"--ban-after", "off"});
  rlimit old{};
  ASSERT_EQ(prlimit(serve->pid(), RLIMIT_NOFILE, nullptr, &old), 0) << strerror(errno);
  // The wake pipe and four listening sockets: five to wait on.
  rlimit low{3, old.rlim_max};
  ASSERT_EQ(prlimit(serve->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(serve->WaitForOutput("cannot wait for connections: Invalid argument; pausing", 5000))
      << serve->output();
  auto [used, elapsedTicks] = CpuOver(serve->pid(), 2500);
  EXPECT_LT(used, elapsedTicks / 5) << used << " ticks of " << elapsedTicks;
  EXPECT_EQ(Count(serve->output(), "cannot wait for connections"), 1u) << serve->output();

  ASSERT_EQ(prlimit(serve->pid(), RLIMIT_NOFILE, &old, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(serve->WaitForOutput("waiting for connections again", 5000)) << serve->output();
  TelnetClient c(serve->port());
  EXPECT_TRUE(c.WaitFor("What is your name? ")) << c.text();
  EXPECT_EQ(Count(serve->output(), "cannot wait for connections"), 1u) << serve->output();
}

}  // namespace
