// serve's openings as the kernel sees them: while a stranger's key
// exchange or rlogin opening is under way, the process that runs it can
// gain no privilege and is under a system-call filter; the caller's
// process that runs the dialog and the door is not. Neither serve nor a
// caller's process of another way in holds the SSH host key, and a web
// call still gets its door. Every process of a call is one thread: the
// pump takes its steps in the waits of the dialog, the door runner and
// the opening.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/web_client.h"
#include "tests/support/loopback.h"
#include "tests/sysx/read_until.h"
#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;

int PortAfter(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + text.size());
}

std::vector<pid_t> Pids(const std::string& list) {
  std::vector<pid_t> pids;
  std::istringstream in(list);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// "NoNewPrivs N, Seccomp N" of a process.
std::string Confinement(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string noNewPrivs = "?", seccomp = "?";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("NoNewPrivs:", 0) == 0) noNewPrivs = line.substr(line.find_first_not_of(" \t", 11));
    if (line.rfind("Seccomp:", 0) == 0) seccomp = line.substr(line.find_first_not_of(" \t", 8));
  }
  return "NoNewPrivs " + noNewPrivs + ", Seccomp " + seccomp;
}

// True when the process's writable memory holds needle.
bool MemoryHolds(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
      continue;
    // A sanitizer's shadow memory is terabytes reserved, mostly never
    // touched: no key is read into it, and it cannot be read whole.
    if (to - from > (1ul << 30)) continue;
    std::string region(to - from, '\0');
    mem.clear();
    mem.seekg(std::streamoff(from));
    if (!mem.read(region.data(), std::streamsize(region.size()))) continue;
    if (region.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The "Threads:" of a process's status, 0 when it is gone.
int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// A call's processes of sysx under serve (the caller's and, for a way in
// with an opening of its own, the opening's), with how many threads each
// has: "1 1"; the door is not among them.
std::string CallThreads(pid_t serve) {
  std::string text;
  for (pid_t caller : Pids(ChildrenOf(serve))) {
    text += std::to_string(Threads(caller));
    for (pid_t child : Pids(ChildrenOf(caller))) {
      std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
      std::string program;
      std::getline(cmdline, program, '\0');
      if (program == SysxBinary()) text += " " + std::to_string(Threads(child));
    }
  }
  return text;
}

class ServeSandbox : public ServeTreeTest {};

TEST_F(ServeSandbox, EveryProcessOfACallIsOneThreadWhileTheDoorRuns) {
  ServeProcess serve(tree.path, {"--door", DoorBinary(), "--nodes", "3", "--web", "127.0.0.1:0", "--rlogin",
                                 "127.0.0.1:0", "--login-timeout", "30"});
  // rlogin: the caller's process runs the dialog and the door; the opening's
  // process carries the line.
  int rlogin = vtest::ConnectLoopback(PortAfter(serve.output(), " rlogin on 127.0.0.1:"));
  ASSERT_GE(rlogin, 0) << serve.output();
  const std::string opening("\0alice\0alice\0ansi/38400\0", 24);
  ASSERT_EQ(::write(rlogin, opening.data(), opening.size()), ssize_t(opening.size()));
  std::string seen = ReadUntil(rlogin, "Space to Resume", 15000);
  ASSERT_NE(seen.find("Space to Resume"), std::string::npos) << seen << serve.output();
  EXPECT_EQ(CallThreads(serve.pid()), "1 1") << serve.output();
  ::close(rlogin);
  ASSERT_TRUE(serve.WaitForNoCallers(10000)) << ChildrenOf(serve.pid());

  // The web: the caller's process carries the page's WebSocket itself.
  bench::WebClients clients(PortAfter(serve.output(), " web on 127.0.0.1:"));
  size_t c = clients.Connect({});
  ASSERT_TRUE(clients.WaitFor(c, "What is your name? ", 10000)) << clients.At(c).received << serve.output();
  clients.Send(c, "Wanda Web\r");
  ASSERT_TRUE(clients.WaitFor(c, "Space to Resume", 15000)) << clients.At(c).received << serve.output();
  EXPECT_EQ(CallThreads(serve.pid()), "1") << serve.output();
  clients.Send(c, " ");
  EXPECT_TRUE(clients.Until([&] { return clients.At(c).closed; }, 10000));
  EXPECT_EQ(clients.At(c).closeReason, "hangup");
  EXPECT_EQ(serve.Stop(), 0);
}

TEST_F(ServeSandbox, AnOpeningRunsWithoutPrivilegeUnderAFilterAndTheCallerAfterItDoesNot) {
  ServeProcess serve(tree.path, {"--door", FakeDoor(), "--nodes", "3", "--ssh", "127.0.0.1:0", "--web", "127.0.0.1:0",
                                 "--rlogin", "127.0.0.1:0", "--login-timeout", "30"});
  for (const char* way : {"ssh", "rlogin"}) {
    SCOPED_TRACE(way);
    int port = PortAfter(serve.output(), std::string(" ") + way + " on 127.0.0.1:");
    ASSERT_GT(port, 0) << serve.output();
    int silent = vtest::ConnectLoopback(port);
    ASSERT_GE(silent, 0);
    pid_t caller = 0, opening = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (pid_t c : Pids(ChildrenOf(serve.pid())))
            if (std::vector<pid_t> o = Pids(ChildrenOf(c)); !o.empty()) caller = c, opening = o[0];
          return opening != 0;
        },
        10000));
    // Confined from just after its fork, before it reads a byte.
    EXPECT_TRUE(WaitUntil([&] { return Confinement(opening) == "NoNewPrivs 1, Seccomp 2"; }, 5000))
        << Confinement(opening);
    EXPECT_EQ(Confinement(caller), "NoNewPrivs 0, Seccomp 0") << caller << " " << ChildrenOf(serve.pid());
    ::close(silent);
    ASSERT_TRUE(serve.WaitForNoCallers(10000));
  }

  // The host key is read only where an SSH caller's opening needs it:
  // neither serve nor a caller's process of another way in holds it.
  std::ifstream keyFile(tree.path + "/SSH/ssh_host_ed25519_key");
  std::string keyLine;
  std::getline(keyFile, keyLine);
  std::getline(keyFile, keyLine);
  ASSERT_GE(keyLine.size(), 40u);
  std::string needle = keyLine.substr(0, 40);
  TelnetClient telnet(serve.port());
  ASSERT_TRUE(telnet.WaitFor("What is your name? ")) << telnet.text();
  std::vector<pid_t> callers = Pids(ChildrenOf(serve.pid()));
  ASSERT_EQ(callers.size(), 1u);
  ASSERT_TRUE(MemoryHolds(::getpid(), needle)) << "the search finds what is there";
  EXPECT_FALSE(MemoryHolds(serve.pid(), needle)) << "serve checks the key in a process of its own";
  EXPECT_FALSE(MemoryHolds(callers[0], needle));
  telnet.Close();
  ASSERT_TRUE(serve.WaitForNoCallers(10000));

  // A call over the web, beside them.
  bench::WebClients clients(PortAfter(serve.output(), " web on 127.0.0.1:"));
  bench::WebClients::Call call;
  call.protocol = "telnet";  // the line the stand-in door takes
  size_t c = clients.Connect(call);
  ASSERT_TRUE(clients.WaitFor(c, "What is your name? ", 10000)) << clients.At(c).received << serve.output();
  clients.Send(c, "Wanda Web\r");
  EXPECT_TRUE(clients.WaitFor(c, "FAKE DOOR", 10000)) << clients.At(c).received << serve.output();
  clients.Close(c);
  clients.Until([&] { return clients.At(c).closed; }, 5000);
  EXPECT_EQ(serve.output().find("not permitted"), std::string::npos) << serve.output();
  EXPECT_EQ(serve.Stop(), 0);
}

}  // namespace
