// serve's openings as the kernel sees them: while a stranger's key
// exchange, rlogin opening or web request is under way, the process that
// runs it can gain no privilege and is under a system-call filter; the
// caller's process that runs the dialog and the door is not (a telnet
// caller's, whose opening reads nothing, has no such process). Neither
// serve nor a caller's process of another way in holds the SSH host key, and a
// web call still gets its door, its pump going with its caller's process,
// and its page still comes back to a held call. Every process of a call is
// one thread: the pump takes its steps in the waits of the opening.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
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

  // The web: the opening's process carries the page's WebSocket.
  bench::WebClients clients(PortAfter(serve.output(), " web on 127.0.0.1:"));
  size_t c = clients.Connect({});
  ASSERT_TRUE(clients.WaitFor(c, "What is your name? ", 10000)) << clients.At(c).received << serve.output();
  clients.Send(c, "Wanda Web\r");
  ASSERT_TRUE(clients.WaitFor(c, "Space to Resume", 15000)) << clients.At(c).received << serve.output();
  EXPECT_EQ(CallThreads(serve.pid()), "1 1") << serve.output();
  clients.Send(c, " ");
  EXPECT_TRUE(clients.Until([&] { return clients.At(c).closed; }, 10000));
  EXPECT_EQ(clients.At(c).closeReason, "hangup");
  EXPECT_EQ(serve.Stop(), 0);
}

TEST_F(ServeSandbox, AnOpeningRunsWithoutPrivilegeUnderAFilterAndTheCallerAfterItDoesNot) {
  ServeProcess serve(tree.path, {"--door", FakeDoor(), "--nodes", "3", "--ssh", "127.0.0.1:0", "--web", "127.0.0.1:0",
                                 "--rlogin", "127.0.0.1:0", "--login-timeout", "30"});
  for (const char* way : {"ssh", "rlogin", "web"}) {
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
  EXPECT_EQ(ChildrenOf(callers[0]), "") << "a telnet caller's opening reads nothing: no process for it";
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

// The web call's sandboxed process pumps it: it goes with the caller's
// process, killed or not, and a page that drops comes back to its call,
// held and taken up by openings that may neither make nor reach the
// socket they meet at.
TEST_F(ServeSandbox, AWebCallsPumpIsSandboxedAndItsHeldCallIsTakenUpAgain) {
  ServeProcess serve(tree.path, {"--door", FakeDoor(), "--nodes", "3", "--web", "127.0.0.1:0"});
  int port = PortAfter(serve.output(), " web on 127.0.0.1:");
  ASSERT_GT(port, 0) << serve.output();
  bench::WebClients clients(port);
  // The caller's process and the one opening under it.
  auto pumpOf = [&](pid_t& caller, pid_t& pump) {
    return WaitUntil(
        [&] {
          std::vector<pid_t> callers = Pids(ChildrenOf(serve.pid()));
          std::vector<pid_t> under = callers.size() == 1 ? Pids(ChildrenOf(callers[0])) : std::vector<pid_t>{};
          if (under.size() != 1) return false;
          caller = callers[0], pump = under[0];
          return true;
        },
        10000);
  };

  // Killed, the caller's process takes the pump, and the page's
  // connection, with it.
  size_t first = clients.Connect({});
  ASSERT_TRUE(clients.WaitFor(first, "What is your name? ", 10000)) << clients.At(first).received << serve.output();
  pid_t caller = 0, pump = 0;
  ASSERT_TRUE(pumpOf(caller, pump));
  EXPECT_EQ(Confinement(pump), "NoNewPrivs 1, Seccomp 2");
  EXPECT_EQ(Confinement(caller), "NoNewPrivs 0, Seccomp 0");
  ASSERT_EQ(::kill(caller, SIGKILL), 0);
  EXPECT_TRUE(clients.Until([&] { return clients.At(first).closed; }, 10000)) << serve.output();
  EXPECT_EQ(clients.At(first).closeCode, 0) << "a killed call is dropped, not hung up in order";
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pump, 0) != 0; }, 5000)) << "the pump outlived its caller";
  ASSERT_TRUE(serve.WaitForNoCallers(10000));

  // Held: the socket the page comes back to is made by the caller's
  // process, in the console directory, and named by the pump's.
  size_t page = clients.Connect({});
  ASSERT_TRUE(clients.WaitFor(page, "What is your name? ", 10000)) << clients.At(page).received << serve.output();
  ASSERT_TRUE(clients.Until([&] { return clients.At(page).notes.find("\"resume\":\"") != std::string::npos; }, 5000))
      << clients.At(page).notes;
  ASSERT_TRUE(pumpOf(caller, pump));
  std::string notes = clients.At(page).notes;
  size_t at = notes.find("\"resume\":\"") + 10;
  std::string word = notes.substr(at, notes.find('"', at) - at);
  EXPECT_EQ(word.substr(0, word.find('.')), std::to_string(pump)) << word;
  std::string socketPath;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree.path))
    if (e.path().filename() == "web-" + std::to_string(pump) + ".sock") socketPath = e.path();
  ASSERT_FALSE(socketPath.empty()) << "no resume socket in " << tree.path;
  size_t had = clients.At(page).received.size();
  clients.Close(page);
  ASSERT_TRUE(clients.Until(
      [&] { return serve.output().find("the page's connection dropped; the call is held") != std::string::npos; },
      10000))
      << serve.output();

  bench::WebClients::Call back;
  back.path = "/call?resume=" + word + "&had=" + std::to_string(had);
  size_t again = clients.Connect(back);
  ASSERT_TRUE(clients.Until([&] { return clients.At(again).notes.find("\"resumed\":true") != std::string::npos; },
                            10000))
      << clients.At(again).notes << serve.output();
  EXPECT_TRUE(serve.WaitForOutput("the page came back after", 5000)) << serve.output();
  clients.Send(again, "Wanda");
  EXPECT_TRUE(clients.WaitFor(again, "Wanda", 10000)) << clients.At(again).received << serve.output();
  // The process that carries it back is sandboxed as well.
  std::vector<pid_t> callers = Pids(ChildrenOf(serve.pid()));
  ASSERT_EQ(callers.size(), 2u) << ChildrenOf(serve.pid());
  for (pid_t c : callers) {
    std::vector<pid_t> under = Pids(ChildrenOf(c));
    ASSERT_EQ(under.size(), 1u) << c;
    EXPECT_EQ(Confinement(under[0]), "NoNewPrivs 1, Seccomp 2") << under[0];
  }

  // The call's end, the board closing, removes the socket the caller's
  // process made.
  EXPECT_EQ(serve.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socketPath));
  EXPECT_EQ(serve.output().find("not permitted"), std::string::npos) << serve.output();
}

}  // namespace
